#include "lumora/lumora_lists.h"

#include "base/log.h"
#include "base/throw.h"
#include "lumora/lumora.h"
#include "lumora/lumora_file.h"
#include "net/http_client.h"

Json LumoraPageReply(HttpClient& client, const char* failureLog) {
    const std::string& body = client.GetStringResponse();
    if (body.empty() && client.GetHttpCode() != 200) {
        if (*failureLog) LogPrintf("%s", failureLog);
        const std::string text = "Get http Code " + std::to_string(client.GetHttpCode()) + ".";
        THROW_LOGGED(HttpException(static_cast<CURLcode>(0), text), "Throw HttpException %s\n",
                     text.c_str());
    }
    Json reply = Json::ParseString(body);
    Lumora::ParseResponseError(reply);
    return reply;
}

LumoraFileList::LumoraFileList(Lumora& driver, std::string uid, int start)
    : driver(driver), strFolderID(std::move(uid)), iStart(start) {
    GetNewList();
}

void LumoraFileList::GetNewList() {
    LogPrintf("Getting New List\n");
    HttpClient client = driver.list_folder(strFolderID, iStart);
    Json reply = LumoraPageReply(client);
    Json items = reply.Get("data");
    const bool hasMore = reply.Get("has_more").ToBoolean();
    // Read before anything changes, so that a reply without "next" leaves the list as it was.
    const int next = hasMore ? reply.Get("next").ToInt() : iStart;
    jsonItems = items;
    iIndex = 0;
    bHasMore = hasMore;
    iStart = next;
}

bool LumoraFileList::HasNext() {
    return iIndex < jsonItems.GetArraySize();
}

bool LumoraFileList::HasMore() {
    if (HasNext()) return true;
    if (bHasMore) GetNewList();
    return HasNext();
}

std::unique_ptr<FileInfo> LumoraFileList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    auto entry = std::make_unique<LumoraFile>(jsonItems[iIndex]);
    ++iIndex;
    return entry;
}

LumoraChangeList::LumoraChangeList(Lumora& driver, long next_page)
    : driver(driver), i64NextPage(next_page) {}

void LumoraChangeList::GetNewList() {
    HttpClient client = driver.list_change(i64NextPage);
    Json reply = LumoraPageReply(client, "GetNewList failed\n");
    Json changes = reply.Get("changes");
    const int64_t next = reply.Get("next_page").ToInt64();
    jsonItems = changes;
    iIndex = 0;
    i64NextPage = next;
}

bool LumoraChangeList::HasNext() {
    return iIndex < jsonItems.GetArraySize();
}

bool LumoraChangeList::HasMore() {
    if (HasNext()) return true;
    GetNewList();
    return HasNext();
}

std::unique_ptr<FileChange> LumoraChangeList::Next() {
    LogPrintf("Next\n");
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    Json entry = jsonItems[iIndex];
    LogPrintf("Change %s\n", entry.ToJsonString(true).c_str());
    auto change = std::make_unique<LumoraChange>(entry);
    ++iIndex;
    return change;
}

#include <charconv>
#include <system_error>

#include "baidu/baidu_drive.h"
#include "baidu/baidu_file.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/settings.h"
#include "base/throw.h"

namespace {

// Tries of one page: the first and five retries.
constexpr int kLastTry = 5;

bool IsFolderMissing(const std::runtime_error& error) {
    const auto* systemError = dynamic_cast<const std::system_error*>(&error);
    return systemError && systemError->code() == std::error_code(2, std::system_category());
}

}  // namespace

std::unique_ptr<FileList> BaiduDrive::ListFolder(std::string id) {
    return std::make_unique<BaiduFileList>(*this, std::move(id), "");
}

std::unique_ptr<FileList> BaiduDrive::ListFolder(std::string id, std::string cursor) {
    return std::make_unique<BaiduFileList>(*this, std::move(id), std::move(cursor));
}

std::unique_ptr<ChangeList> BaiduDrive::ListChange() {
    return nullptr;
}

std::unique_ptr<ChangeList> BaiduDrive::ListChange(std::string) {
    return nullptr;
}

BaiduFileList::BaiduFileList(BaiduDrive& drive, std::string path, std::string cursor)
    : drive(drive), strPath(std::move(path)), strCursor(std::move(cursor)) {
    GetNewList();
}

void BaiduFileList::FetchPage() {
    HttpClient client = drive.files_list(strPath, strCursor);
    Json reply = client.GetJsonResponse();
    Json page = reply.Get("list");
    page.GetArraySize();
    const bool bMore = reply.Get("has_more").ToInt() != 0;
    Json next = reply["cursor"];
    const int64_t cursor = next ? next.ToInt64() : 0;
    // A page with more to come must move the offset on, empty or not: taking an empty one
    // for the end would leave the folder's remaining entries unlisted, and the engine would
    // take them for deleted; asking again from the same offset would never end.
    const std::string start = strCursor.empty() ? "0" : strCursor;
    int64_t startOffset = 0;
    const char* startEnd = start.data() + start.size();
    const auto parsed = std::from_chars(start.data(), startEnd, startOffset);
    const bool bStartKnown = parsed.ec == std::errc() && parsed.ptr == startEnd;
    if (bMore && (!next || (bStartKnown && cursor <= startOffset))) {
        THROW_RUNTIME_ERROR("files_list: a page with more to come left the offset at " + start +
                            ".");
    }
    jsonPage = page;
    iIndex = 0;
    strCursor = next ? std::to_string(cursor) : strCursor;
    bHasMore = bMore;
}

void BaiduFileList::GetNewList() {
    for (int iTry = 0;; ++iTry) {
        try {
            FetchPage();
            return;
        } catch (const std::runtime_error& error) {
            if (IsFolderMissing(error) || BaiduDrive::IsFinal(error) || iTry >= kLastTry ||
                g_bExitProgram.load()) {
                throw;
            }
            LogPrintf("files_list %s try %d failed: %s\n", Redact_Secrets(strPath).c_str(),
                      iTry + 1, Redact_Secrets(error.what()).c_str());
            for (int second = 0; second < (1 << iTry); ++second) {
                if (g_bExitProgram.load()) throw;
                ClockSleepSeconds(1);
            }
        }
    }
}

bool BaiduFileList::HasNext() {
    return iIndex < jsonPage.GetArraySize();
}

bool BaiduFileList::HasMore() {
    while (!HasNext() && !strCursor.empty() && bHasMore) {
        if (drive.IsExiting()) THROW_RUNTIME_ERROR("Listing stopped before its end.");
        GetNewList();
    }
    return HasNext();
}

std::unique_ptr<FileInfo> BaiduFileList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    Json entry = jsonPage.GetArrayIndex(iIndex);
    ++iIndex;
    return std::make_unique<BaiduFile>(entry);
}

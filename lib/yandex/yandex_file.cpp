#include "yandex/yandex_file.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "base/timetext.h"
#include "net/http_client.h"
#include "yandex/yandex.h"

namespace {

constexpr const char* kDiskPrefix = "disk:";
constexpr const char* kPageFields =
    "_embedded.total,_embedded.items.name,_embedded.items.size,_embedded.items.type,"
    "_embedded.items.path,_embedded.items.modified,_embedded.items.created,"
    "_embedded.items.revision,_embedded.items.md5";

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

YandexFile::YandexFile(Json resource) {
    strName = resource.Get("name").ToString();
    strID = resource.Get("path").ToString();
    if (strID.rfind(kDiskPrefix, 0) == 0) strID.erase(0, 5);
    const std::string type = resource.Get("type").ToString();
    if (type == "dir") {
        iFileType = FileInfo::Folder;
    } else if (type == "file") {
        iFileType = FileInfo::File;
    } else if (type == "deleted") {
        iFileType = FileInfo::File;
        bDeleted = true;
    } else {
        // A kind the service may add later: neither downloaded nor mistaken for a folder.
        iFileType = FileInfo::Other;
    }
    if (resource.Has("resource_id")) strResourceID = resource.Get("resource_id").ToString();
    if (iFileType == FileInfo::File && !bDeleted) {
        strMD5 = Upper(resource.Get("md5").ToString());
        strRev = std::to_string(resource.Get("revision").ToInt64());
        i64Size = resource.Get("size").ToInt64();
        const std::string modified = resource.Get("modified").ToString();
        i64ModifiedTime = StringtoTime(modified);
        strVersion = strMD5 + "@" + modified;
        i64CreatedTime = StringtoTime(resource.Get("created").ToString());
        if (resource.Has("file")) strFileLink = resource.Get("file").ToString();
    }
    if (strID != "/") setParents.insert(Dirname(strID));
}

std::string YandexFile::GetHashValue(std::string type) {
    if (iFileType == FileInfo::Folder) return "";
    if (type != GetHashType()) THROW_RUNTIME_ERROR("Hash type error\n");
    return strMD5;
}

YandexFileList::YandexFileList(Yandex& yandex, std::string strFolderID, std::string strCursor)
    : yandex(yandex), strFolderID(std::move(strFolderID)) {
    if (!strCursor.empty()) iOffset = std::stoi(strCursor);
    GetNewList();
}

bool YandexFileList::HasNext() {
    return iIndex < jsonItems.GetArraySize();
}

bool YandexFileList::HasMore() {
    if (HasNext()) return true;
    if (bHasMorePage) GetNewList();
    return HasNext();
}

std::unique_ptr<FileInfo> YandexFileList::Next() {
    if (!HasNext() && !HasMore()) THROW_RUNTIME_ERROR("Out of list range.");
    auto entry = std::make_unique<YandexFile>(jsonItems.GetArrayIndex(iIndex));
    ++iIndex;
    return entry;
}

void YandexFileList::GetNewList() {
    LogPrintf("Getting New List\n");
    HttpClient client = yandex.SendApi([&](const std::string& token) {
        HttpClient request = yandex.apiRequest("/resources", token);
        request.AddQueryString("path", strFolderID);
        request.AddQueryString("fields", kPageFields);
        request.AddQueryString("offset", std::to_string(iOffset));
        request.AddQueryString("limit", std::to_string(kPageLimit));
        request.SetTimeOut(kPageTimeLimit);
        request.Perform();
        return request;
    });
    const int status = client.GetHttpCode();
    const std::string& body = client.GetStringResponse();
    if (status != 200) {
        const std::string message =
            Yandex::GetErrorMsgFromResponse(body, "List files failed. " + std::to_string(status));
        if (status == 404) THROW_SYSTEM_ERROR_MSG(2, "list 404 '" + strFolderID + "'." + message);
        THROW_RUNTIME_ERROR(message);
    }
    Json page = Json::ParseString(body);
    Json embedded = page.Get("_embedded");
    Json items = embedded.Get("items");
    const int total = embedded.Get("total").ToInt();
    const int count = items.GetArraySize();
    // A page that brings nothing while the service still counts entries beyond it would end
    // the listing early, and the entries left out would look deleted.
    if (count == 0 && iOffset < total) {
        THROW_RUNTIME_ERROR("List files failed. An empty page at offset " +
                            std::to_string(iOffset) + " of " + std::to_string(total) + ".");
    }
    jsonItems = items;
    iIndex = 0;
    iTotal = total;
    bHasMorePage = iOffset + count < iTotal;
    iOffset += count;
}

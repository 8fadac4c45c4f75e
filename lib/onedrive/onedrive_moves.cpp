// Renames, moves and deletions of the OneDrive driver. A deletion sends the item to the
// drive's recycle bin; nothing is removed for good. A deletion given the version it read
// sends it as "If-Match" (a folder has none: the engine lists it before it deletes it).

#include <system_error>

#include "base/log.h"
#include "base/throw.h"
#include "base/timetext.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"

std::unique_ptr<FileInfo> OneDrive::MoveFile(std::string id, std::string newName,
                                             std::string newParentID) {
    LogPrintf("MoveFile %s %s %s\n", id.c_str(), newName.c_str(), newParentID.c_str());
    // The move sets the times it is given, so they are read past the cache: a time cached
    // before another client's edit would take that edit's time back, and the engine, which
    // finds changes by size and time, could then miss the edit and overwrite it.
    std::unique_ptr<FileInfo> entry = GetFileInfoUncached(id);
    Json times;
    times.AddObject("createdDateTime", Json(TimeToString(entry->GetCreatedTime())));
    times.AddObject("lastModifiedDateTime", Json(TimeToString(entry->GetModifiedTime())));
    Json move;
    move.AddObject("fileSystemInfo", times);
    if (!newParentID.empty()) {
        Json parent;
        parent.AddObject("id", Json(newParentID));
        move.AddObject("parentReference", parent);
    }
    move.AddObject("name", Json(newName));
    move.AddObject("@microsoft.graph.conflictBehavior", Json("fail"));
    const std::string body = move.ToJsonString(false);
    const std::string url = get_url_of_id(id);
    HttpClient client = PerformAndRetry([&](HttpClient& request) {
        Prepare(request, url);
        request.AddHeader("Content-Type", "application/json");
        request.SetHttpMethod("PATCH");
        request.SetPostData(body);
        request.Perform();
    });
    const int status = client.GetHttpCode();
    if (status == 200) return CacheWritten(Json().Parse(client.GetStringResponse()));
    if (status == 409) THROW_SYSTEM_ERROR_MSG(17, "Move target exists.");
    THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(client.GetStringResponse(),
                                                "Move file failed. " + std::to_string(status)));
}

std::unique_ptr<FileInfo> OneDrive::Delete(std::string id, std::string seenVersion) {
    const std::string url = get_url_of_id(id);
    HttpClient client = PerformAndRetry([&](HttpClient& request) {
        Prepare(request, url);
        if (!seenVersion.empty()) request.AddHeader("If-Match", seenVersion);
        request.SetHttpMethod("DELETE");
        request.Perform();
    });
    const int status = client.GetHttpCode();
    if (status == 412 && !seenVersion.empty()) {
        // Another client wrote the item since it was read: it stays, as it now is.
        fileInfoCache.RemoveFileInfo(id);
        THROW_SYSTEM_ERROR_MSG(
            kChangedSinceRead,
            GetErrorMsgFromResponse(client.GetStringResponse(), "The item has changed."));
    }
    // An item deleted earlier, or never there, is gone as asked.
    if (status != 204 && GetErrorCodeFromResponse(client.GetStringResponse()) != "itemNotFound") {
        THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
            client.GetStringResponse(), "Delete file/folder failed. " + std::to_string(status)));
    }
    fileInfoCache.RemoveFileInfo(id);
    Json times;
    times.AddObject("lastModifiedDateTime", Json(0));
    times.AddObject("createdDateTime", Json(0));
    Json record;
    record.AddObject("file", Json());
    record.AddObject("name", Json(""));
    record.AddObject("id", Json(id));
    record.AddObject("size", Json(0));
    record.AddObject("deleted", Json());
    record.AddObject("fileSystemInfo", times);
    return std::make_unique<OneDriveFile>(record);
}

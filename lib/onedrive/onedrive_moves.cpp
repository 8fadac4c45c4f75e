// Renames, moves and deletions of the OneDrive driver. A deletion sends the item to the
// drive's recycle bin; nothing is removed for good. A move or a deletion given the version it
// read sends it as "If-Match" (a folder has none: the engine lists it before it deletes it).

#include <set>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/throw.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"
#include "storage/text_name.h"

std::unique_ptr<FileInfo> OneDrive::MoveFile(std::string id, std::string newName,
                                             std::string newParentID) {
    return MoveFileIfUnchanged(std::move(id), std::move(newName), std::move(newParentID), "");
}

std::unique_ptr<FileInfo> OneDrive::MoveFileIfUnchanged(std::string id, std::string newName,
                                                        std::string newParentID,
                                                        std::string seenVersion) {
    LogPrintf("MoveFile %s %s %s\n", id.c_str(), newName.c_str(), newParentID.c_str());
    RequireTextName(newName);
    // The move names the place only. Times read beforehand and sent along would take the time
    // of an edit made between the read and the move back to the older one, and the engine,
    // which finds changes by size and time, could then miss the edit and overwrite it.
    Json move;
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
        if (!seenVersion.empty()) request.AddHeader("If-Match", seenVersion);
        request.SetHttpMethod("PATCH");
        request.SetPostData(body);
        request.Perform();
    });
    const int status = client.GetHttpCode();
    if (status == 200) return CacheWritten(Json().Parse(client.GetStringResponse()));
    if (status == 412 && !seenVersion.empty()) {
        // Another client wrote the item since it was read: it stays where and as it now is.
        fileInfoCache.RemoveFileInfo(id);
        THROW_SYSTEM_ERROR_MSG(
            kChangedSinceRead,
            GetErrorMsgFromResponse(client.GetStringResponse(), "The item has changed."));
    }
    // The entry or its new parent is gone: "not found", and a fresh read of the entry tells
    // which.
    if (status == 404 && GetErrorCodeFromResponse(client.GetStringResponse()) == "itemNotFound") {
        fileInfoCache.RemoveFileInfo(id);
        THROW_SYSTEM_ERROR_MSG(2, id);
    }
    // Only a folder can be among its new parent's ancestors.
    if (status == 400 && !newParentID.empty() && LiesWithin(newParentID, id)) {
        THROW_SYSTEM_ERROR_MSG(kMoveIntoItself, "the folder cannot be moved into itself");
    }
    RaiseWriteError(client, "Move file failed.");
}

bool OneDrive::LiesWithin(const std::string& folderID, const std::string& ancestorID) {
    // The service gives no code of its own for this refusal: the new parent's chain of
    // parents, read afresh, tells it apart from the other invalid requests.
    std::string at = folderID;
    for (int depth = 0; depth < kMaxFolderDepth && !at.empty(); ++depth) {
        if (at == ancestorID) return true;
        std::unique_ptr<FileInfo> folder;
        try {
            folder = GetFileInfoUncached(at);
        } catch (const std::exception&) {
            return false;
        }
        const std::set<std::string> parents = folder->GetParents();
        if (parents.empty()) return false;
        at = *parents.begin();
    }
    return false;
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
        if (!seenVersion.empty()) fileInfoCache.RemoveFileInfo(id);
        RaiseWriteError(client, "Delete file/folder failed.", !seenVersion.empty());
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

// Renames, moves and deletions of the Google Drive driver: metadata updates of the entry. A
// deletion always moves the entry to the trash; nothing is removed for good.

#include "base/log.h"
#include "base/throw.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_file.h"
#include "storage/text_name.h"

std::unique_ptr<FileInfo> GoogleDrive::MoveFile(std::string id, std::string newName,
                                                std::string newParentID) {
    RequireTextName(newName);
    LogPrintf("MoveFile %s %s %s\n", id.c_str(), newName.c_str(), newParentID.c_str());
    // Read past the cache: a cached parent that the entry has left cannot be removed. The
    // update names the place only: a time read here and sent back would take the time of an
    // edit made between this read and the update back to the older one.
    std::unique_ptr<FileInfo> entry = GetFileInfoUncached(id);
    Json metadata;
    metadata.AddObject("name", Json(newName));
    const std::string body = metadata.ToJsonString(false);
    std::map<std::string, std::string> query;
    if (!newParentID.empty()) {
        std::string parents;
        for (const std::string& parent : entry->GetParents()) {
            if (!parents.empty()) parents += ",";
            parents += parent;
        }
        if (parents != newParentID) {
            query["removeParents"] = parents;
            query["addParents"] = newParentID;
        }
    }
    HttpClient client = files_update(id, body, query);
    if (client.GetHttpCode() == 200) return CacheWritten(client.GetJsonResponse());
    LogPrintf("http.GetStringResponse %s\n", client.GetStringResponse().c_str());
    LogPrintf("%s strPost %s\n", id.c_str(), body.c_str());
    LogPrintf("Error response\n");
    if (client.GetHttpCode() == 404) fileInfoCache.RemoveFileInfo(id);
    THROW_RUNTIME_ERROR(ParseErrorResponse(client, ""));
}

std::unique_ptr<FileInfo> GoogleDrive::Delete(std::string id, std::string seenVersion) {
    if (!seenVersion.empty()) RequireVersion(id, seenVersion);
    Json metadata;
    metadata.AddObject("trashed", Json(true));
    HttpClient client = files_update(id, metadata.ToJsonString(false), {});
    const int status = client.GetHttpCode();
    if (status == 200) return CacheWritten(client.GetJsonResponse());
    if (status == 404) {
        fileInfoCache.RemoveFileInfo(id);
        return std::make_unique<GoogleFile>(std::string(id));
    }
    LogPrintf("Deleting %s failed\n", id.c_str());
    LogPrintf("Error response\n");
    THROW_RUNTIME_ERROR(ParseErrorResponse(client, ""));
}

// Look-ups, new folders, moves and deletions of the Dropbox driver. The service answers a
// failed write with 409 and a typed error; the engine tells its causes apart only by their
// codes: 2 for a missing path, 17 for a taken name (it lists again), kNameRefused, kNoSpace
// and kMoveIntoItself for refusals that no listing explains, and kChangedSinceRead for a
// delete refused because another client wrote the file.

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "base/throw.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_file.h"
#include "storage/text_name.h"

namespace {

constexpr const char* kNotFound = "path/not_found";
constexpr const char* kConflict = "path/conflict";
constexpr const char* kSourceNotFound = "from_lookup/not_found";
constexpr const char* kTargetTaken = "to/conflict";
// The account, or the team's, has no room for what the move brings.
constexpr const char* kNoQuota = "insufficient_quota";
constexpr const char* kIntoItself = "cant_move_folder_into_itself";
// A delete given "parent_rev" whose file is of another rev by now.
constexpr const char* kDeleteConflict = "path_write/conflict";
// A delete given "parent_rev" whose path holds a folder by now.
constexpr const char* kNotFile = "path_lookup/not_file";
// Nothing at the path a delete names.
constexpr const char* kDeleteNotFound = "path_lookup/not_found";

// The service compares paths by a lower case of their composed form: two paths of one key
// name one entry.
std::string PathKey(const std::string& path) {
    return Casefold_UTF8(Normalize_To_NFC(path));
}

// A name in the entry's folder that no other entry has, for the step between two spellings
// of one name.
std::string TemporaryName() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
        THROW_SYSTEM_ERROR(errno != 0 ? errno : EIO);
    }
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, value);
    return std::string(".tarnwell-rename-") + text;
}

}  // namespace

std::unique_ptr<FileInfo> Dropbox::GetFileInfo(std::string id) {
    if (id == "/") return GetRootInfo();
    HttpClient client = get_metadata(id);
    const int status = client.GetHttpCode();
    const std::string& reply = client.GetStringResponse();
    if (status == 200) {
        Json entry;
        entry.Parse(reply);
        return std::make_unique<DropboxFile>(entry);
    }
    const std::string message =
        GetErrorMsgFromResponse(reply, "Get file info failed. " + std::to_string(status));
    if (status == 404 || (status == 409 && HasErrorTag(reply, kNotFound))) {
        THROW_SYSTEM_ERROR_MSG(2, id);
    }
    THROW_RUNTIME_ERROR(message + " " + id);
}

std::unique_ptr<FileInfo> Dropbox::CreatFolder(std::string name, std::string parentID) {
    RequireTextName(name);
    Json body;
    body.AddObject("path", Json(Path_Join(parentID, name)));
    body.AddObject("autorename", Json(false));
    credential.GetAPIQueries();
    HttpClient client = api_request("files/create_folder_v2", body);
    const int status = client.GetHttpCode();
    const std::string& reply = client.GetStringResponse();
    if (status == 200) {
        Json folder = Json().Parse(reply).Get("metadata");
        folder.AddObject(".tag", Json("folder"));
        return std::make_unique<DropboxFile>(folder);
    }
    const std::string message =
        GetErrorMsgFromResponse(reply, "Create folder failed. " + std::to_string(status));
    if (status == 409) {
        if (HasErrorTag(reply, kConflict)) THROW_SYSTEM_ERROR_MSG(17, message);
        ThrowRefusedWrite(ErrorTags(reply), "path");
    }
    THROW_RUNTIME_ERROR(message);
}

std::unique_ptr<FileInfo> Dropbox::MoveFile(std::string id, std::string newName,
                                            std::string newParentID) {
    RequireTextName(newName);
    const std::string folder = newParentID.empty() ? Dirname(id) : newParentID;
    if (PathKey(Path_Join(folder, newName)) == PathKey(id)) {
        return MoveThroughTemporaryName(id, newName, folder);
    }
    Json body;
    body.AddObject("from_path", Json(id));
    body.AddObject("to_path", Json(Path_Join(folder, newName)));
    body.AddObject("autorename", Json(false));
    credential.GetAPIQueries();
    HttpClient client = api_request("files/move_v2", body);
    const int status = client.GetHttpCode();
    const std::string& reply = client.GetStringResponse();
    if (status == 200) {
        return std::make_unique<DropboxFile>(Json::ParseString(reply).Get("metadata"));
    }
    const std::string message =
        GetErrorMsgFromResponse(reply, "Move file failed. " + std::to_string(status));
    if (status == 409) {
        // Only a taken target is 17: for any other cause the engine would list again for a
        // clash that is not there and send the same move on every pass.
        if (HasErrorTag(reply, kSourceNotFound)) THROW_SYSTEM_ERROR_MSG(2, message);
        if (HasErrorTag(reply, kTargetTaken)) THROW_SYSTEM_ERROR_MSG(17, "Move target exists.");
        ThrowRefusedWrite(ErrorTags(reply), "to");
        if (HasErrorTag(reply, kNoQuota)) THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space");
        if (HasErrorTag(reply, kIntoItself)) {
            THROW_SYSTEM_ERROR_MSG(kMoveIntoItself, "the folder cannot be moved into itself");
        }
    }
    THROW_RUNTIME_ERROR(message);
}

std::unique_ptr<FileInfo> Dropbox::MoveThroughTemporaryName(const std::string& id,
                                                            const std::string& newName,
                                                            const std::string& folder) {
    const std::string oldName = GetFileInfo(id)->GetName();
    std::unique_ptr<FileInfo> aside = MoveFile(id, TemporaryName(), folder);
    LogPrintf("Rename of %s in case only goes through %s\n", id.c_str(), aside->GetID().c_str());
    try {
        return MoveFile(aside->GetID(), newName, folder);
    } catch (const std::exception& e) {
        // The entry goes back to its own name, so that no temporary name reaches the index.
        LogPrintf("Rename of %s to %s failed: %s\n", id.c_str(), newName.c_str(), e.what());
        try {
            MoveFile(aside->GetID(), oldName, folder);
        } catch (const std::exception& back) {
            LogPrintf("%s stays at %s: %s\n", id.c_str(), aside->GetID().c_str(), back.what());
        }
        throw;
    }
}

std::unique_ptr<FileInfo> Dropbox::Delete(std::string id, std::string seenVersion) {
    Json body;
    body.AddObject("path", Json(id));
    // Only a file has a rev, and "parent_rev" deletes only the file of that rev: a write of
    // another client's that lands after the caller's read is refused, not deleted with it.
    const bool bConditional = !seenVersion.empty();
    if (bConditional) body.AddObject("parent_rev", Json(seenVersion));
    credential.GetAPIQueries();
    HttpClient client = api_request("files/delete_v2", body);
    const int status = client.GetHttpCode();
    const std::string& reply = client.GetStringResponse();
    if (status == 200) {
        Json entry = Json::ParseString(reply).Get("metadata");
        entry.AddObject(".tag", Json("deleted"));
        return std::make_unique<DropboxFile>(entry);
    }
    if (status == 409 && bConditional &&
        (HasErrorTag(reply, kDeleteConflict) || HasErrorTag(reply, kNotFile))) {
        THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, GetErrorMsgFromResponse(reply, id));
    }
    // Whatever the status: nothing is there to delete. A reply that is not JSON (a proxy's
    // 503 with no body) names no tags and is reported by its status below.
    if (HasErrorTag(reply, kDeleteNotFound)) {
        LogPrintf("Delete %s: already gone\n", id.c_str());
        Json gone;
        gone.AddObject(".tag", Json("deleted"));
        gone.AddObject("path_lower", Json(id));
        gone.AddObject("name", Json(Basename(id)));
        gone.AddObject("id", Json(id));
        return std::make_unique<DropboxFile>(gone);
    }
    THROW_RUNTIME_ERROR(
        GetErrorMsgFromResponse(reply, "files/delete_v2 failed. " + std::to_string(status)));
}

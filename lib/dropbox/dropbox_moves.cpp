// Look-ups, new folders, moves and deletions of the Dropbox driver. The service answers a
// missing path or a taken name with 409 and a tagged "error_summary"; the engine tells those
// two apart only by the codes 2 and 17, so the tags become those codes here; a delete refused
// because another client wrote the file becomes kChangedSinceRead.

#include <string>

#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_file.h"

namespace {

constexpr const char* kNotFound = "path/not_found/";
constexpr const char* kConflict = "path/conflict/";
constexpr const char* kSourceNotFound = "from_lookup/not_found/";
// A delete given "parent_rev" whose file is of another rev by now.
constexpr const char* kDeleteConflict = "path_write/conflict";
// A delete given "parent_rev" whose path holds a folder by now.
constexpr const char* kNotFile = "path_lookup/not_file";

// Whether a failed reply's "error" / "path_lookup" / ".tag" is "not_found". Never raises on a
// reply of another shape.
bool LookupNotFound(Json& reply) {
    Json lookup = reply["error"]["path_lookup"];
    if (!lookup || lookup.GetType() != Json::Object) return false;
    Json tag = lookup[".tag"];
    return tag && tag.GetType() == Json::String && tag.ToString() == "not_found";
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
    if (status == 409 && HasErrorTag(reply, kConflict)) THROW_SYSTEM_ERROR_MSG(17, message);
    THROW_RUNTIME_ERROR(message);
}

std::unique_ptr<FileInfo> Dropbox::MoveFile(std::string id, std::string newName,
                                            std::string newParentID) {
    const std::string folder = newParentID.empty() ? Dirname(id) : newParentID;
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
        // A source that is gone is not a taken target: the engine would wait for a target
        // that never frees up instead of reading the source afresh.
        if (HasErrorTag(reply, kSourceNotFound)) THROW_SYSTEM_ERROR_MSG(2, message);
        THROW_SYSTEM_ERROR_MSG(17, "Move target exists.");
    }
    THROW_RUNTIME_ERROR(message);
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
        (HasErrorTags(reply, kDeleteConflict) || HasErrorTags(reply, kNotFile))) {
        THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, GetErrorMsgFromResponse(reply, id));
    }
    Json failure = Json::ParseString(reply);
    if (LookupNotFound(failure)) {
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

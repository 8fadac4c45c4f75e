// Finding one entry by its path, and the operations on entries: folders made, entries renamed
// or moved, entries deleted. The service's search reads an index that lags behind the drive,
// so what it does not find is looked for in a listing of the parent folder before it is
// called absent: the engine deletes the local copy of what the side reports deleted.

#include <cerrno>
#include <memory>

#include "baidu/baidu_drive.h"
#include "baidu/baidu_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "storage/text_name.h"

namespace {

constexpr int kSearchRefused = 2;
constexpr int kAlreadyExists = -8;
constexpr int kNotExists = -9;

[[noreturn]] void ThrowNotFound(const std::string& operation, const std::string& path) {
    THROW_RUNTIME_ERROR(operation + ": " + path + " is not found after it was written.");
}

// The reply's own "errno", or the first failed element's of its "info" list: a batch that
// failed for its one entry answers at either place.
int FilemanagerErrno(const Json& reply) {
    const int error = reply.Get("errno").ToInt();
    if (error == kAlreadyExists || !reply.Has("info")) return error;
    Json info = reply["info"];
    if (!info || info.GetType() != Json::Array) return error;
    for (int i = 0; i < info.GetArraySize(); ++i) {
        Json element = info.GetArrayIndex(i);
        if (element.GetType() != Json::Object || !element.Has("errno")) continue;
        const int failed = element["errno"].ToInt();
        if (failed != 0) return failed;
    }
    return error;
}

}  // namespace

std::unique_ptr<FileInfo> BaiduDrive::CreateDeleteFileInfo(std::string path) {
    Json entry;
    entry.AddObject("isdir", Json(0));
    entry.AddObject("path", Json(path));
    entry.AddObject("size", Json(0));
    entry.AddObject("removed", Json(true));
    return std::make_unique<BaiduFile>(entry);
}

std::unique_ptr<FileInfo> BaiduDrive::GetRootInfo() {
    return GetFileInfo(strRootID);
}

std::unique_ptr<FileInfo> BaiduDrive::GetFileInfo(std::string id) {
    if (id == strRootID) {
        Json root;
        root.AddObject("isdir", Json(1));
        root.AddObject("fs_id", Json(strRootID));
        root.AddObject("path", Json(strRootID));
        return std::make_unique<BaiduFile>(root);
    }
    const std::string name = Basename(id);
    const std::string parent = Dirname(id);
    for (int page = 1;; ++page) {
        Json reply = files_search(parent, name, page);
        const int error = reply.Get("errno").ToInt();
        if (error == kSearchRefused) break;
        if (error != 0) {
            LogPrintf("GetFileInfo %s\n", Redact_Secrets(reply.ToJsonString(false)).c_str());
            THROW_RUNTIME_ERROR("GetFileInfo: " + ParseErrorResponse(reply));
        }
        Json list = reply.Get("list");
        for (int i = 0; i < list.GetArraySize(); ++i) {
            auto entry = std::make_unique<BaiduFile>(list.GetArrayIndex(i));
            if (entry->GetID() == id) return entry;
        }
        if (reply.Get("has_more").ToInt() != 1) break;
    }
    // Not found by the search, which may not know the entry yet: only the folder itself
    // tells that it is gone.
    std::unique_ptr<FileList> listing = ListFolder(parent);
    while (listing->HasMore()) {
        std::unique_ptr<FileInfo> entry = listing->Next();
        if (entry->GetID() == id) return entry;
    }
    return CreateDeleteFileInfo(id);
}

std::unique_ptr<FileInfo> BaiduDrive::GetFileInfoUncached(std::string id) {
    if (id == strRootID) return GetFileInfo(id);
    std::unique_ptr<FileList> listing = ListFolder(Dirname(id));
    while (listing->HasMore()) {
        std::unique_ptr<FileInfo> entry = listing->Next();
        if (entry->GetID() == id) return entry;
    }
    return CreateDeleteFileInfo(id);
}

void BaiduDrive::CheckUnchanged(const std::string& id, const std::string& seenVersion,
                                const std::string& operation) {
    std::unique_ptr<FileInfo> now = GetFileInfoUncached(id);
    const std::string version = now->IsDeleted() ? "" : now->GetVersion();
    if (version == seenVersion) return;
    LogPrintf("%s of %s refused: version %s, read as %s\n", operation.c_str(),
              Redact_Secrets(id).c_str(), version.c_str(), seenVersion.c_str());
    THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, operation + ": " + id + " changed since read.");
}

std::unique_ptr<FileInfo> BaiduDrive::CreatFolder(std::string name, std::string parentID) {
    RequireTextName(name);
    const std::string path = Path_Join(parentID, name);
    HttpClient client = Send("CreatFolder", [&](const std::string& token) {
        HttpClient request(str_base_url);
        Authorize(request, token);
        request.AddQueryString("method", "create");
        request.AddPostFormString("path", path);
        request.AddPostFormString("size", "0");
        request.AddPostFormString("isdir", "1");
        request.AddPostFormString("rtype", "0");
        request.Perform();
        return request;
    });
    Json reply = JsonOf(client, "CreatFolder");
    if (reply.Get("errno").ToInt() != 0) {
        LogPrintf("CreatFolder %s\n", Redact_Secrets(reply.ToJsonString(false)).c_str());
        CheckQueriesLimit(reply, "CreatFolder");
        THROW_RUNTIME_ERROR("CreatFolder: " + ParseErrorResponse(reply));
    }
    // The search may not list the folder yet: the reply itself describes it.
    return EntryFromCreateReply(reply, Json(nullptr));
}

std::unique_ptr<FileInfo> BaiduDrive::EntryFromCreateReply(const Json& reply, const Json& times) {
    Json entry;
    for (const char* key : {"path", "fs_id", "isdir", "size"}) {
        if (reply.Has(key)) entry.AddObject(key, reply[key]);
    }
    if (times) {
        entry.AddObject("local_mtime", times["local_mtime"]);
        entry.AddObject("local_ctime", times["local_ctime"]);
    }
    return std::make_unique<BaiduFile>(entry);
}

std::unique_ptr<FileInfo> BaiduDrive::MoveFile(std::string id, std::string newName,
                                               std::string newParentID) {
    RequireTextName(newName);
    Json item;
    item.AddObject("path", Json(id));
    // Never "overwrite": a name that another client has just taken would be destroyed.
    item.AddObject("ondup", Json("fail"));
    // Paths name the entries: a folder that would go below itself is known without asking,
    // and the service's answer to it (-7) would read as a refused name.
    if (!newParentID.empty() &&
        (newParentID == id || newParentID.compare(0, id.size() + 1, id + "/") == 0)) {
        THROW_SYSTEM_ERROR_MSG(
            kMoveIntoItself,
            "MoveFile: the folder cannot be moved into itself: " + Redact_Secrets(id));
    }
    std::string operation = "rename";
    if (newParentID.empty()) {
        newParentID = Dirname(id);
    } else if (Dirname(id) != newParentID) {
        operation = "move";
        item.AddObject("dest", Json(newParentID));
    }
    if (Basename(id) != newName) item.AddObject("newname", Json(newName));
    Json filelist(Json::Array);
    filelist.ArrayAdd(item);

    HttpClient client = Send("", [&](const std::string& token) {
        HttpClient request(str_base_url);
        Authorize(request, token);
        request.SetTimeOut(0);
        request.AddQueryString("method", "filemanager");
        request.AddQueryString("opera", operation);
        request.AddPostFormString("async", "0");
        request.AddPostFormString("filelist", filelist.ToJsonString(false));
        request.Perform();
        return request;
    });
    Json reply = JsonOf(client, "MoveFile");
    const int error = FilemanagerErrno(reply);
    if (error != 0) {
        LogPrintf("MoveFile %s\n", Redact_Secrets(reply.ToJsonString(false)).c_str());
        if (error == kAlreadyExists) THROW_SYSTEM_ERROR_MSG(17, "Move target exists.");
        Json failed = reply;
        failed.AddObject("errno", Json(error));
        THROW_RUNTIME_ERROR("MoveFile: " + ParseErrorResponse(failed));
    }
    const std::string target = Path_Join(newParentID, newName);
    std::unique_ptr<FileInfo> moved = GetFileInfo(target);
    if (moved->IsDeleted()) ThrowNotFound("MoveFile", target);
    return moved;
}

std::unique_ptr<FileInfo> BaiduDrive::Delete(std::string id, std::string seenVersion) {
    if (!seenVersion.empty()) CheckUnchanged(id, seenVersion, "Delete");
    Json filelist(Json::Array);
    filelist.ArrayAdd(Json(id));
    HttpClient client = Send("Delete", [&](const std::string& token) {
        HttpClient request(str_base_url);
        Authorize(request, token);
        request.SetTimeOut(0);
        request.AddQueryString("method", "filemanager");
        request.AddQueryString("opera", "delete");
        request.AddPostFormString("async", "0");
        request.AddPostFormString("filelist", filelist.ToJsonString(false));
        request.Perform();
        return request;
    });
    Json reply = JsonOf(client, "Delete");
    CheckQueriesLimit(reply, "Delete");
    if (reply.Get("errno").ToInt() != 0) {
        LogPrintf("Delete %s\n", Redact_Secrets(reply.ToJsonString(false)).c_str());
        // Gone already (another client was first): the engine takes code 2 for that, where
        // any other failure would be tried again on every pass.
        if (FilemanagerErrno(reply) == kNotExists) {
            THROW_SYSTEM_ERROR_MSG(2, "Delete: " + id + " does not exist.");
        }
        THROW_RUNTIME_ERROR("Delete: " + ParseErrorResponse(reply));
    }
    return CreateDeleteFileInfo(id);
}

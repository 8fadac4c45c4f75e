#include "cgi/folder_commands.h"

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/as_user.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/throw.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"
#include "net/oauth.h"
#include "platform/cgi.h"
#include "storage/local_fs.h"

namespace {

// Folder names to ids on each side; the set holds every name once, in byte order.
struct Listing {
    std::map<std::string, std::string> mapLocal;
    std::map<std::string, std::string> mapRemote;
    std::set<std::string> setNames;
};

// The driver of a connection, or of the pending sign-in for id 0. The driver refers to the
// credential, so it is declared after it and goes first.
struct RemoteSide {
    std::unique_ptr<OAuth> upOauth;
    std::unique_ptr<FileSystem> upDriver;
};

RemoteSide OpenRemote(const std::string& user, int connection_id) {
    RemoteSide side;
    side.upOauth = GetOauthFromConnectionID(user, connection_id);
    side.upDriver = GetRemoteFileSystem(side.upOauth.get(), "./", -1);
    return side;
}

std::optional<std::string> OptionalParam(const char* name) {
    const char* value = Trevik_Cgi_Get_Param(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string DisplayPath(const std::optional<std::string>& path, const std::string& name) {
    return path ? Path_Join(*path, name) : name;
}

// A local folder that is not there is a wrong parameter: the reply for a missing file tells
// the web client that its sign-in is gone.
[[noreturn]] void RaiseMissingAsInvalid(const std::system_error& error) {
    if (error.code() != std::error_code(ENOENT, std::system_category())) throw;
    THROW_SYSTEM_ERROR_MSG(EINVAL, "local_id");
}

void ListLocal(const std::string& user, const std::string& local_id, Listing& listing) {
    // The platform's settings are the program's to read; the folder is read as the web user,
    // so a folder that the user may not read is not listed for the user.
    std::string root;
    try {
        root = GetPathFromVirtualPath(local_id, user);
    } catch (const std::system_error& error) {
        RaiseMissingAsInvalid(error);
    }
    AsUser asUser(user);
    // The list reads through the folder object, which so lives as long as the list.
    std::unique_ptr<LocalFS> local;
    std::unique_ptr<FileList> list;
    try {
        local = std::make_unique<LocalFS>(root);
        list = local->ListFolder("/");
    } catch (const std::system_error& error) {
        RaiseMissingAsInvalid(error);
    }
    while (list->HasMore()) {
        std::unique_ptr<FileInfo> entry = list->Next();
        if (entry->GetFileType() != FileInfo::Folder) continue;
        const std::string name = entry->GetName();
        listing.mapLocal[name] = local_id + entry->GetID();
        listing.setNames.insert(name);
    }
}

void ListRemote(const std::string& user, int connection_id, const std::string& remote_id,
                Listing& listing) {
    RemoteSide remote = OpenRemote(user, connection_id);
    if (remote_id.empty()) {
        std::unique_ptr<FileInfo> root = remote.upDriver->GetRootInfo();
        const std::string name = root->GetName();
        listing.mapRemote[name] = root->GetID();
        listing.setNames.insert(name);
        return;
    }
    std::unique_ptr<FileList> list = remote.upDriver->ListFolder(remote_id);
    while (list->HasMore()) {
        std::unique_ptr<FileInfo> entry = list->Next();
        if (entry->GetFileType() != FileInfo::Folder) continue;
        const std::string name = entry->GetName();
        listing.mapRemote[name] = entry->GetID();
        listing.setNames.insert(name);
    }
}

}  // namespace

void Cgi_List_Folder() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    const std::optional<std::string> local_id = OptionalParam("local_id");
    const std::optional<std::string> remote_id = OptionalParam("remote_id");
    const std::optional<std::string> path = OptionalParam("path");
    if (!local_id && !remote_id) THROW_SYSTEM_ERROR_MSG(EINVAL, "local_id or remote_id");

    Listing listing;
    if (local_id) ListLocal(user, *local_id, listing);
    if (remote_id) ListRemote(user, connection_id, *remote_id, listing);

    Json list(Json::Array);
    for (const std::string& name : listing.setNames) {
        Json entry;
        entry.AddObject("name", Json(name));
        if (auto it = listing.mapLocal.find(name); it != listing.mapLocal.end()) {
            entry.AddObject("local_id", Json(it->second));
        }
        if (auto it = listing.mapRemote.find(name); it != listing.mapRemote.end()) {
            entry.AddObject("remote_id", Json(it->second));
        }
        entry.AddObject("path", Json(DisplayPath(path, name)));
        list.ArrayAdd(entry);
    }
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("list", list);
    Print_Reply(reply);
}

void Cgi_Make_Dir() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    const std::string remote_id = Required_Param("remote_id");
    const std::string name = Required_Param("name");
    const std::optional<std::string> path = OptionalParam("path");

    RemoteSide remote = OpenRemote(user, connection_id);
    // The service's own rules decide which names it takes.
    std::unique_ptr<FileInfo> folder = remote.upDriver->CreatFolder(name, remote_id);
    const std::string created = folder->GetName();
    Json entry;
    entry.AddObject("name", Json(created));
    entry.AddObject("remote_id", Json(folder->GetID()));
    entry.AddObject("path", Json(DisplayPath(path, created)));
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("folder", entry);
    Print_Reply(reply);
}

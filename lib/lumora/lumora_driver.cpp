// The Lumora driver's storage operations over the request layer: the account figures, entry
// lookups, folders, moves, deletes, listings and the change feed. Acts that answer with an
// entry have their "success" false replies mapped first, so that an expired session, a taken
// name or a lost volume reaches the engine as what it is, not as a reply without "type".

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "lumora/lumora_file.h"
#include "lumora/lumora_lists.h"
#include "net/file_media.h"

Lumora::Lumora(LumoraAuth& auth, std::string tempPath, int workDirFD)
    : auth(auth), strTempPath(std::move(tempPath)) {
    if (workDirFD >= 0) {
        this->workDirFD.fd = fcntl(workDirFD, F_DUPFD_CLOEXEC, 0);
        if (this->workDirFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    }
    UpdateUserinfo();
    strUserName = auth.GetHostname() + "/" + auth.GetAccount();
}

void Lumora::UpdateUserinfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    if (ClockTime() - tUserInfoTime <= kUserInfoLifetime) return;
    HttpClient client = get_user_info();
    Json reply = LumoraPageReply(client);
    const int64_t total = reply.Get("quota").ToInt64();
    const int64_t free = reply.Get("free").ToInt64();
    const int64_t used = reply.Get("used").ToInt64();
    i64TotalSpace = total;
    i64FreeSpace = free;
    i64UsedSpace = used;
    tUserInfoTime = ClockTime();
}

int64_t Lumora::GetTotalSpace() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    UpdateUserinfo();
    return i64TotalSpace;
}

int64_t Lumora::GetFreeSpace() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    UpdateUserinfo();
    return i64FreeSpace;
}

int64_t Lumora::GetUsedSpace() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    UpdateUserinfo();
    return i64UsedSpace;
}

void Lumora::CheckFailure(Json reply) {
    if (reply.GetType() == Json::Object && reply.Has("success")) ParseResponseError(reply);
}

Json Lumora::EntryReply(HttpClient& client) {
    Json reply = Json::ParseString(client.GetStringResponse());
    CheckFailure(reply);
    return reply;
}

std::unique_ptr<FileInfo> Lumora::GetFileInfo(std::string id) {
    HttpClient client = get_file_metadata(id);
    Json reply = EntryReply(client);
    if (id == kRootID && reply.Has("name")) reply.AddObject("name", Json(kRootName));
    return std::make_unique<LumoraFile>(reply);
}

std::unique_ptr<FileInfo> Lumora::GetRootInfo() {
    return GetFileInfo(kRootID);
}

std::unique_ptr<FileInfo> Lumora::CreatFolder(std::string name, std::string parentID) {
    HttpClient client = create_folder(parentID, name);
    return std::make_unique<LumoraFile>(EntryReply(client));
}

std::unique_ptr<FileInfo> Lumora::PutFile(File_Media& media, std::string name,
                                          std::string parentID) {
    Json commit;
    commit.AddObject("type", Json("add"));
    commit.AddObject("parent", Json(parentID));
    // A taken name is refused (17) rather than stored under another name nobody chose.
    commit.AddObject("auto_rename", Json(false));
    commit.AddObject("name", Json(name));
    commit.AddObject("modifiedtime", Json(static_cast<long>(media.GetModifiedTime())));
    return Upload(media, commit);
}

void Lumora::CheckUnchanged(FileInfo& entry, const std::string& seenVersion,
                            const std::string& operation) {
    if (seenVersion.empty() || entry.GetVersion() == seenVersion) return;
    LogPrintf("%s of %s refused: version %s, read as %s\n", operation.c_str(),
              entry.GetID().c_str(), entry.GetVersion().c_str(), seenVersion.c_str());
    THROW_SYSTEM_ERROR_MSG(kChangedSinceRead,
                           operation + " " + entry.GetID() + ": changed since read.");
}

std::unique_ptr<FileInfo> Lumora::UpdateFile(File_Media& media, std::string id,
                                             std::string seenVersion) {
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    CheckUnchanged(*entry, seenVersion, "UpdateFile");
    Json commit;
    commit.AddObject("type", Json("update"));
    commit.AddObject("uid", Json(id));
    // The device refuses the commit (5011) when another client wrote the file during the
    // upload: this number is the precondition.
    commit.AddObject("version", Json(static_cast<LumoraFile&>(*entry).GetRevision()));
    // The entry's own name: an update never renames.
    commit.AddObject("name", Json(entry->GetName()));
    commit.AddObject("modifiedtime", Json(static_cast<long>(media.GetModifiedTime())));
    return Upload(media, commit);
}

std::unique_ptr<FileInfo> Lumora::MoveFile(std::string id, std::string newName,
                                           std::string newParentID) {
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    if (newParentID.empty()) {
        const std::set<std::string> parents = entry->GetParents();
        if (!parents.empty()) newParentID = *parents.begin();
    }
    Json file;
    file.AddObject("version", Json(static_cast<LumoraFile&>(*entry).GetRevision()));
    file.AddObject("uid", Json(id));
    file.AddObject("name", Json(newName));
    file.AddObject("parent", Json(newParentID));
    // A move keeps the entry's time.
    file.AddObject("modifiedtime", Json(static_cast<long>(entry->GetModifiedTime())));
    Json values;
    values.AddObject("file", file);
    HttpClient client = update_matadata(values, "none");
    return std::make_unique<LumoraFile>(EntryReply(client).Get("file"));
}

std::unique_ptr<FileInfo> Lumora::Delete(std::string id, std::string seenVersion) {
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    CheckUnchanged(*entry, seenVersion, "Delete");
    HttpClient client = delete_file(id, static_cast<LumoraFile&>(*entry).GetRevision());
    return std::make_unique<LumoraFile>(EntryReply(client).Get("file"));
}

std::unique_ptr<FileList> Lumora::ListFolder(std::string id) {
    return std::make_unique<LumoraFileList>(*this, std::move(id), 0);
}

std::unique_ptr<FileList> Lumora::ListFolder(std::string id, std::string cursor) {
    const int start = std::stoi(cursor);
    return std::make_unique<LumoraFileList>(*this, std::move(id), start);
}

std::unique_ptr<ChangeList> Lumora::ListChange() {
    HttpClient client = list_log(1, 1);
    Json data = EntryReply(client).Get("data");
    const long version = data.GetArraySize() > 0 ? data[0].Get("task_version").ToInt64() : 0;
    return std::make_unique<LumoraChangeList>(*this, version);
}

std::unique_ptr<ChangeList> Lumora::ListChange(std::string cursor) {
    const long version = std::stol(cursor);
    return std::make_unique<LumoraChangeList>(*this, version);
}

// The local folder's operations: space figures, capability answers, and reading, writing,
// moving and deleting entries. Names that come from the other side never leave the root,
// and no write, move or delete follows a symbolic link out of it.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "net/file_media.h"
#include "storage/local_fs.h"
#include "storage/recycle_bin.h"

namespace {

constexpr const char* kForbiddenCharacters = "<>:\"/\\|?*";

// "", ".", "..", or a name with a separator or NUL would reach outside the parent folder.
bool IsUnsafeName(const std::string& name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos;
}

bool HasForbiddenCharacter(const std::string& name) {
    return name.find_first_of(kForbiddenCharacters) != std::string::npos;
}

[[noreturn]] void RefuseName(const std::string& name) {
    LogPrintf("Folder name '%s' isn't supported.\n", name.c_str());
    THROW_SYSTEM_ERROR_MSG(EINVAL, "Unsupported file name.");
}

struct statvfs QueryVolume(const std::string& root) {
    struct statvfs volume;
    if (statvfs(root.c_str(), &volume) != 0) THROW_SYSTEM_ERROR(errno);
    return volume;
}

// A move that never replaces what is at `target`. Where the file system refuses the flag,
// a hard link claims the name (folders claim it with an empty folder that the rename then
// replaces); returns 0 or an errno.
int RenameNoReplace(const std::string& source, const std::string& target) {
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    struct stat status;
    if (lstat(source.c_str(), &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) {
        if (mkdir(target.c_str(), 0700) != 0) return errno;
        if (rename(source.c_str(), target.c_str()) != 0) {
            int code = errno;
            rmdir(target.c_str());
            return code;
        }
        return 0;
    }
    if (link(source.c_str(), target.c_str()) != 0) return errno;
    if (unlink(source.c_str()) != 0) return errno;
    return 0;
}

}  // namespace

std::string LocalFS::ContainedPath(const std::string& id) {
    if (id.empty() || id == "/") return strRoot;
    std::string name = Basename(id);
    if (name == "." || name == "..") THROW_SYSTEM_ERROR_MSG(EINVAL, "Unsupported file name.");
    std::string parent = Realpath(Path_Join(strRoot, Dirname(id)));
    if (parent != strRoot && parent.rfind(strRoot + "/", 0) != 0) {
        LogPrintf("%s leads out of the root\n", id.c_str());
        THROW_SYSTEM_ERROR(EACCES);
    }
    return Path_Join(parent, name);
}

int64_t LocalFS::GetTotalSpace() {
    struct statvfs volume = QueryVolume(strRoot);
    return static_cast<int64_t>(volume.f_blocks) * static_cast<int64_t>(volume.f_frsize);
}

int64_t LocalFS::GetFreeSpace() {
    struct statvfs volume = QueryVolume(strRoot);
    return static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
}

int64_t LocalFS::GetUsedSpace() {
    struct statvfs volume = QueryVolume(strRoot);
    return static_cast<int64_t>(volume.f_blocks - volume.f_bfree) *
           static_cast<int64_t>(volume.f_frsize);
}

std::string LocalFS::GetUserName() {
    return Get_Current_User();
}

bool LocalFS::SupportHash(std::string /*type*/) {
    return true;
}

std::string LocalFS::DefaultHashType() {
    return "all";
}

bool LocalFS::SupportChange() {
    return true;
}

std::unique_ptr<FileInfo> LocalFS::CreatFolder(std::string name, std::string parentID) {
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    if (HasForbiddenCharacter(name) || IsUnsafeName(name)) RefuseName(name);
    std::string id = Path_Join(parentID, name);
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    if (entry->IsDeleted()) {
        if (mkdir(ContainedPath(id).c_str(), 0770) != 0) THROW_SYSTEM_ERROR(errno);
        return std::make_unique<LocalFile>(id, strRoot);
    }
    if (entry->GetFileType() == FileInfo::Folder) return entry;
    THROW_SYSTEM_ERROR(EEXIST);
}

std::unique_ptr<FileInfo> LocalFS::GetFileInfo(std::string id) {
    return std::make_unique<LocalFile>(id, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::GetRootInfo() {
    return GetFileInfo("/");
}

std::unique_ptr<FileInfo> LocalFS::GetFile(File_Media& media, std::string id) {
    auto entry = std::make_unique<LocalFile>(id, strRoot);
    if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(ENOENT, id + " is deleted. ");
    media.SetPath(Path_Join(strRoot, id), File_Media::Read);
    return entry;
}

std::unique_ptr<FileInfo> LocalFS::UpdateFile(File_Media& media, std::string id) {
    media.MoveTo(ContainedPath(id));
    return std::make_unique<LocalFile>(id, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::PutFile(File_Media& media, std::string name,
                                           std::string parentID) {
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    std::string id = Path_Join(parentID, name);
    LogPrintf("Put %s\n", id.c_str());
    if (HasForbiddenCharacter(name) || IsUnsafeName(name)) RefuseName(name);
    if (IsExist(id)) THROW_SYSTEM_ERROR(EEXIST);
    // An entry that appears after the test above is not replaced either.
    media.MoveToNoReplace(ContainedPath(id));
    return std::make_unique<LocalFile>(id, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::MoveFile(std::string id, std::string newName,
                                            std::string newParentID) {
    if (IsUnsafeName(newName)) RefuseName(newName);
    auto entry = std::make_unique<LocalFile>(id, strRoot);
    if (entry->IsDeleted()) THROW_SYSTEM_ERROR(ENOENT);
    if (newParentID.empty()) newParentID = Dirname(id);
    std::string target = Path_Join(newParentID, newName);
    if (!LocalFile(target, strRoot).IsDeleted()) THROW_SYSTEM_ERROR(EEXIST);
    std::string source = ContainedPath(id);
    std::string destination;
    try {
        destination = ContainedPath(target);
    } catch (const std::system_error& error) {
        // A new parent that is missing fails the move as the rename itself would.
        if (error.code().value() != ENOENT) throw;
        LogPrintf("rename fail %s\n", strerror(ENOENT));
        throw;
    }
    int code = RenameNoReplace(source, destination);
    if (code != 0) {
        LogPrintf("rename fail %s\n", strerror(code));
        THROW_SYSTEM_ERROR(code);
    }
    LogPrintf("rename success \n");
    return std::make_unique<LocalFile>(target, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::Delete(std::string id) {
    LogPrintf("Deleting %s\n", id.c_str());
    auto entry = std::make_unique<LocalFile>(id, strRoot);
    LogPrintf("Get Deleting fileinfo \n");
    if (entry->IsDeleted()) return entry;
    std::string path = ContainedPath(id);
    struct stat status;
    bool isLink = lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    if (isLink || entry->GetFileType() == FileInfo::File) {
        // A link goes as itself, never what it points to.
        int result = Unlink_File(path.c_str());
        if (result != 0) {
            LogPrintf("Unlink_File fail %d\n", result);
            THROW_SYSTEM_ERROR(std::abs(result));
        }
    } else if (entry->GetFileType() == FileInfo::Folder) {
        int result = Unlink_Folder(path.c_str());
        if (result != 0) {
            LogPrintf("Unlink_Folder %d\n", result);
            THROW_SYSTEM_ERROR(std::abs(result));
        }
    } else if (remove(path.c_str()) != 0) {
        int code = errno;
        LogPrintf("remove fail %s\n", strerror(code));
        THROW_SYSTEM_ERROR(code);
    }
    LogPrintf("remove success \n");
    entry->SetDeleted(true);
    return entry;
}

std::string LocalFS::GetNewName(std::string name, std::string parentID) {
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    if (IsUnsafeName(name)) RefuseName(name);
    for (long n = 0;; ++n) {
        std::string candidate = name;
        if (n > 0) {
            std::string suffix = " (" + std::to_string(n) + ")";
            size_t dot = name.rfind('.');
            candidate = dot == std::string::npos ? name + suffix
                                                 : name.substr(0, dot) + suffix + name.substr(dot);
        }
        if (!IsExist(Path_Join(parentID, candidate))) return candidate;
    }
}

bool LocalFS::IsExist(std::string id) {
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    return access(Path_Join(strRoot, id).c_str(), F_OK) == 0;
}

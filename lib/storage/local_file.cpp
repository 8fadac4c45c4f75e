#include "storage/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/hashes.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"

namespace {

// The class-wide hash type is shared by the threads of a sync task.
std::mutex& HashTypeMutex() {
    static std::mutex mutexHashType;
    return mutexHashType;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string LocalFile::str_hash_type;

bool IsSkippedName(const std::string& name) {
    return StartsWith(name, ".@") || StartsWith(name, "~$") || StartsWith(name, "tmp_file") ||
           name == "#Recycle" || name == ".tarnwell";
}

int OpenBeneathRoot(int rootFD, const std::string& root, const std::string& id, int flags) {
    const int fd = OpenFileBeneath(rootFD, id, flags);
    if (fd >= 0 || errno != EXDEV) return fd;
    // Refused for an absolute link or a way out: where it leads is read from the descriptor
    // that following it gives, never from a name resolved again.
    AutoFD followed(open(Path_Join(root, id).c_str(), flags | O_CLOEXEC));
    if (followed.fd < 0) {
        errno = EXDEV;
        return -1;
    }
    char target[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(followed.fd);
    const ssize_t length = readlink(proc.c_str(), target, sizeof(target) - 1);
    const std::string reached = length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
    if (reached == root || reached.rfind(root + "/", 0) == 0) return followed.Release();
    errno = EXDEV;
    return -1;
}

// The root as a path would reach it: a root swapped for a link is the root's own concern.
int OpenRootFolder(const std::string& root) {
    return open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

LocalFile::LocalFile(std::string id, std::string root)
    : strID(std::move(id)), strRoot(std::move(root)) {
    AutoFD rootFD(OpenRootFolder(strRoot));
    Read(rootFD.fd);
}

LocalFile::LocalFile(int rootFD, std::string id, std::string root)
    : strID(std::move(id)), strRoot(std::move(root)) {
    Read(rootFD);
}

// One status read of the entry itself, reached beneath the root: resolving it first and
// reading the status after would let an entry renamed in between raise instead of reading as
// gone. A path that leads to no entry (a parent that is a file, a link to itself or to
// nothing) describes a deleted entry, as listings leave such links out.
void LocalFile::Read(int rootFD) {
    int code = 0;
    struct stat status;
    AutoFD entry(rootFD >= 0 ? OpenBeneathRoot(rootFD, strRoot, strID, O_PATH) : -1);
    if (entry.fd < 0 || fstat(entry.fd, &status) != 0) code = errno;
    if (code == EXDEV) {
        // Followed, it would sync what lies outside: folders made on the service for it,
        // and its files failing for want of access.
        LogPrintf("%s leads out of the root: not synced\n", strID.c_str());
        bOutOfRoot = true;
        strName = Basename(strID);
        iFileType = Other;
        if (strID != "/") setParents.insert(Dirname(strID));
        return;
    }
    if (code != 0) {
        if (code == ELOOP) LogPrintf("%s: %s\n", strID.c_str(), strerror(code));
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) {
            bDeleted = true;
            iFileType = File;
            if (strID != "/") setParents.insert(Dirname(strID));
            return;
        }
        LogPrintf("stat file error\n");
        THROW_SYSTEM_ERROR(code);
    }
    strName = Basename(strID);
    Describe(status);
    if (strID != "/") setParents.insert(Dirname(strID));
}

LocalFile::LocalFile(const std::string& parentID, std::string name, std::string root,
                     const struct stat& status)
    : strID(Path_Join(parentID, name)), strName(std::move(name)), strRoot(std::move(root)) {
    Describe(status);
    setParents.insert(parentID);
}

void LocalFile::Describe(const struct stat& status) {
    i64Size = status.st_size;
    i64ModifiedTime = status.st_mtim.tv_sec;
    i64ModifiedNanos = status.st_mtim.tv_nsec;
    u64Inode = status.st_ino;
    i64CreatedTime = status.st_atim.tv_sec;
    if (S_ISREG(status.st_mode)) {
        iFileType = File;
    } else if (S_ISDIR(status.st_mode)) {
        iFileType = Folder;
    } else {
        iFileType = Other;
    }
}

std::string LocalFile::GetVersion() {
    if (bDeleted || iFileType != File) return "";
    return std::to_string(i64Size) + ":" + std::to_string(i64ModifiedTime) + "." +
           std::to_string(i64ModifiedNanos) + ":" + std::to_string(u64Inode);
}

void LocalFile::SetDefaultHashType(std::string type) {
    std::lock_guard<std::mutex> guard(HashTypeMutex());
    str_hash_type = std::move(type);
}

std::string LocalFile::GetHashValue(std::string type) {
    {
        std::lock_guard<std::mutex> guard(HashTypeMutex());
        // The class-wide key alone would let this entry answer with a hash it keeps of
        // another type, once some other entry has been asked for this one.
        if (iFileType != File || bDeleted ||
            (!strHash.empty() && str_hash_type == type && strHashType == type)) {
            return strHash;
        }
        str_hash_type = type;
    }
    std::string path = Realpath(Path_Join(strRoot, strID));
    if (type == "QXOR") {
        strHash = Get_File_QXor_Hash(path);
    } else if (type == "SHA1") {
        strHash = Get_File_Sha1_Hash(path);
    } else if (type == "MD5") {
        strHash = Get_File_MD5_Hash(path);
    } else if (type == "DROPBOX") {
        strHash = Get_Dropbox_Hash(path);
    } else {
        THROW_RUNTIME_ERROR("Unknown Hash Type " + type);
    }
    strHashType = type;
    return strHash;
}

// The folder is opened once, beneath the root, and its entries are read relative to it.
LocalFileList::LocalFileList(std::string id, std::string root, SettingsFolder settingsFolder)
    : strID(std::move(id)), strRoot(std::move(root)), settings(std::move(settingsFolder)) {
    rootFD.fd = OpenRootFolder(strRoot);
    if (rootFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    AutoFD folder(OpenBeneathRoot(rootFD.fd, strRoot, strID, O_RDONLY | O_DIRECTORY));
    if (folder.fd < 0) {
        int code = errno;
        if (code == EXDEV) {
            LogPrintf("%s leads out of the root\n", strID.c_str());
            code = EACCES;
        }
        THROW_SYSTEM_ERROR(code);
    }
    struct stat status;
    if (fstat(folder.fd, &status) != 0) THROW_SYSTEM_ERROR(errno);
    if (settings.Holds(folder.fd, status)) {
        LogPrintf("%s lies in the settings folder\n", strID.c_str());
        THROW_SYSTEM_ERROR(EACCES);
    }
    folderIdentity = FolderIdentity::Of(status);
    bOwnDevice = HasOwnDevice(folder.fd, status);
    upDir.reset(fdopendir(folder.fd));
    if (!upDir) THROW_SYSTEM_ERROR(errno);
    folder.Release();
    Next();
}

bool LocalFileList::LeadsToSettings(const std::string& name) const {
    if (settings.Empty()) return false;
    AutoFD entry(OpenBeneathRoot(rootFD.fd, strRoot, Path_Join(strID, name), O_PATH));
    struct stat status;
    if (entry.fd < 0 || fstat(entry.fd, &status) != 0) return false;
    if (!settings.Holds(entry.fd, status)) return false;
    LogPrintf("Skip %s: it leads into the settings folder\n", Path_Join(strID, name).c_str());
    return true;
}

std::unique_ptr<FileInfo> LocalFileList::Next() {
    std::unique_ptr<FileInfo> result = std::move(upNext);
    if (!upDir) return result;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(upDir.get());
        if (!entry) {
            if (errno != 0) THROW_SYSTEM_ERROR(errno);
            return result;
        }
        std::string name = entry->d_name;
        if (name == "." || name == ".." || IsSkippedName(name)) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_REG && entry->d_type != DT_LNK) continue;
        if (entry->d_type == DT_LNK) {
            if (LeadsToSettings(name)) continue;
            // A link is followed only beneath the root.
            auto link = std::unique_ptr<LocalFile>(
                new LocalFile(rootFD.fd, Path_Join(strID, name), strRoot));
            if (link->IsDeleted()) {
                // A link to nothing: a deleted entry; a link to itself or a ring of links
                // describes nothing, and the rest of the folder is still listed.
                struct stat status;
                if (fstatat(dirfd(upDir.get()), name.c_str(), &status, 0) != 0 && errno == ELOOP) {
                    LogPrintf("Skip %s: %s\n", Path_Join(strID, name).c_str(), strerror(ELOOP));
                    continue;
                }
            }
            upNext = std::move(link);
            return result;
        }
        struct stat status;
        if (fstatat(dirfd(upDir.get()), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            // A bind mount of the settings folder.
            if (S_ISDIR(status.st_mode) && settings.Is(status)) continue;
            upNext = std::make_unique<LocalFile>(strID, std::move(name), strRoot, status);
            return result;
        }
        int code = errno;
        if (code != ENOENT) {
            LogPrintf("stat file error\n");
            THROW_SYSTEM_ERROR(code);
        }
        // Gone since it was read: a deleted entry.
        upNext = std::make_unique<LocalFile>(Path_Join(strID, name), strRoot);
        return result;
    }
}

// The local folder's construction and operations: listings, space figures, capability
// answers, and reading, writing, moving and deleting entries. Names that come from the other
// side never leave the root: every write, move and delete opens the root once and acts on
// descriptors beneath it. The change feed is in local_watch.cpp.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "net/file_media.h"
#include "storage/local_fs.h"
#include "storage/recycle_bin.h"

namespace {

// The slash is listed here as well as in IsUnsafeName. CreatFolder and PutFile test a new name
// against both, while MoveFile and GetNewName go by IsUnsafeName alone.
constexpr const char* kForbiddenCharacters = "<>:\"/\\|?*";
// A folder made for the remote side's, before the umask: as a user's own folders commonly are.
constexpr mode_t kNewFolderMode = 0755;

// "", ".", "..", or a name with a separator or NUL would reach outside the parent folder.
bool IsUnsafeName(const std::string& name) {
    // The tests apply to one path component, before it is joined to a parent: once joined, "a/b"
    // would look like an ordinary deeper id. A NUL is looked for because a std::string can hold
    // one, while the system calls would stop reading the name there.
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

bool IsRootId(const std::string& id) {
    return id.empty() || id == "/";
}

// FileInfo has no such question, so the entry is cast back to LocalFile. An entry of another class
// answers false.
bool LeadsOutOfRoot(FileInfo& entry) {
    auto* local = dynamic_cast<LocalFile*>(&entry);
    return local && local->LeadsOutOfRoot();
}

// Moving or deleting acts on a name within an opened parent folder, and the root has no parent
// that lies beneath itself.
[[noreturn]] void RefuseRoot(const std::string& id) {
    LogPrintf("'%s' is the root itself\n", id.c_str());
    THROW_SYSTEM_ERROR_MSG(EINVAL, "Unsupported file name.");
}

}  // namespace

// One leading slash is optional, so "/a/b" and "a/b" both pass as the components "a" and "b". A
// doubled or trailing slash yields an empty component and is refused: in "a/" the last round
// starts at 2, the end of the id, and tests "".
void CheckLocalId(const std::string& id) {
    if (IsRootId(id)) return;
    size_t start = id.front() == '/' ? 1 : 0;
    for (;;) {
        size_t end = id.find('/', start);
        if (end == std::string::npos) end = id.size();
        if (IsUnsafeName(id.substr(start, end - start))) {
            LogPrintf("Id '%s' isn't supported.\n", id.c_str());
            THROW_SYSTEM_ERROR_MSG(EINVAL, "Unsupported file name.");
        }
        if (end == id.size()) return;
        start = end + 1;
    }
}

LocalFS::LocalFS(std::string root) {
    LogPrintf("LocalFS constructor\n");
    // The root is resolved once, here. OpenRoot relies on this when it refuses a link found on the
    // way to the root later.
    strRoot = Realpath(root);
    settings = SettingsFolder::OfCurrentUser();
}

LocalFS::~LocalFS() {
    LogPrintf("LocalFS destructor\n");
    // The order matters: the flag tells the reader to stop, the join waits until it has, and the
    // descriptor is closed last. Closed earlier, its number could be given to another file while
    // the reader still uses it.
    bReaderRunning = false;
    if (futureReader.valid()) ClockJoin(futureReader);
    if (iInotifyFD != -1) close(iInotifyFD);
}

std::unique_ptr<FileList> LocalFS::ListFolder(std::string id) {
    CheckLocalId(id);
    LogPrintf("List %s\n", id.c_str());
    if (IsLoopFolder(id)) {
        LogPrintf("Folder %s leads back to its own ancestor\n", id.c_str());
        THROW_SYSTEM_ERROR(ELOOP);
    }
    // The watch is placed before the folder is read, so an entry made while the listing runs still
    // raises an event. In the opposite order it could fall between the two and be missed. The
    // result is not looked at: a folder that can't be watched is still listed.
    WatchFolder(id);
    return std::make_unique<LocalFileList>(id, strRoot, settings);
}

// A symbolic link to an ancestor makes the tree endless; the folder then has the device and
// inode of one of the folders on its own path.
bool LocalFS::IsLoopFolder(const std::string& id) {
    // Both stats follow links, which is what exposes the loop: if "/a/b/up" links to "/a", its
    // device and inode are met again two steps up, at "/a". The loop tests the root before it
    // ends, at "/" or, for an id without a leading slash, at ".". When the folder itself can't be
    // read the answer is false, and the listing that follows meets the error.
    if (id.empty() || id == "/") return false;
    struct stat target;
    if (stat(Path_Join(strRoot, id).c_str(), &target) != 0) return false;
    std::string ancestor = id;
    do {
        ancestor = Dirname(ancestor);
        struct stat status;
        if (stat(Path_Join(strRoot, ancestor).c_str(), &status) == 0 &&
            status.st_dev == target.st_dev && status.st_ino == target.st_ino) {
            return true;
        }
    } while (ancestor != "/" && ancestor != ".");
    return false;
}

bool LocalFS::ReachesSettings(const std::string& path) {
    if (settings.Empty()) return false;
    struct stat status;
    // lstat shows the entry itself, so a real folder is settled by its own identity and a link
    // goes on to be opened. The open keeps to what lies beneath the root: a link that leads out of
    // it, or to nothing, gives no descriptor and answers false. The fstat then refills status with
    // the link's target.
    if (lstat(Path_Join(strRoot, path).c_str(), &status) != 0) return false;
    if (S_ISDIR(status.st_mode)) return settings.Is(status);
    if (!S_ISLNK(status.st_mode)) return false;
    AutoFD root(OpenRootFolder(strRoot));
    AutoFD entry(root.fd < 0 ? -1 : OpenBeneathRoot(root.fd, strRoot, path, O_PATH));
    return entry.fd >= 0 && fstat(entry.fd, &status) == 0 && settings.Holds(entry.fd, status);
}

int LocalFS::OpenRoot() {
    // The root was resolved when the object was made: a link on its way now was put there
    // since, by whoever may write above the root.
    int fd = OpenFolderNoLinks(strRoot);
    if (fd >= 0) return fd;
    // errno is copied before the log call, which may change it. ELOOP becomes EACCES, so it isn't
    // mistaken for the ELOOP with which ListFolder reports a folder that leads back to its own
    // ancestor.
    int code = errno;
    if (code == ELOOP) {
        LogPrintf("%s passes through a link\n", strRoot.c_str());
        code = EACCES;
    }
    THROW_SYSTEM_ERROR(code);
}

int LocalFS::OpenParent(int rootFD, const std::string& id, std::string& name) {
    CheckLocalId(id);
    if (IsRootId(id)) RefuseRoot(id);
    // "/a/b" splits into the folder "/a" and the name "b"; "/b" and "b" both give the folder "",
    // which stands for the root. The caller owns the returned descriptor and has to close it.
    size_t slash = id.rfind('/');
    name = id.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string folder = slash == std::string::npos ? "" : id.substr(0, slash);
    int fd = OpenFolderBeneath(rootFD, folder);
    if (fd >= 0) return fd;
    int code = errno;
    if (code == ELOOP || code == EXDEV) {
        LogPrintf("%s passes through a link or out of the root\n", id.c_str());
        code = EACCES;
    }
    THROW_SYSTEM_ERROR(code);
}

int64_t LocalFS::GetTotalSpace() {
    struct statvfs volume = QueryVolume(strRoot);
    // statvfs counts blocks in units of f_frsize, not f_bsize. Both factors are widened before the
    // multiplication, so a large volume doesn't overflow a 32-bit type.
    return static_cast<int64_t>(volume.f_blocks) * static_cast<int64_t>(volume.f_frsize);
}

int64_t LocalFS::GetFreeSpace() {
    struct statvfs volume = QueryVolume(strRoot);
    // f_bavail leaves out the blocks reserved for privileged users, which f_bfree includes, so
    // free and used space need not add up to the total. With 1000 blocks of 4096 bytes, 100 free
    // and 50 of them available, free is 204800 and used is 3686400 of 4096000.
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
    // The lock is held from the look at the name to the mkdirat, so two calls on this object can't
    // both find the name free. Against other programs the mkdirat decides: it fails with EEXIST if
    // the name was taken meanwhile.
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    if (HasForbiddenCharacter(name) || IsUnsafeName(name)) RefuseName(name);
    CheckLocalId(parentID);
    std::string id = Path_Join(parentID, name);
    std::unique_ptr<FileInfo> entry = GetFileInfo(id);
    // What lies out of the root is no folder of the task: the parent's way there is refused
    // below, or the link at the name stands in the way.
    if (entry->IsDeleted() || LeadsOutOfRoot(*entry)) {
        AutoFD root(OpenRoot());
        std::string leaf;
        AutoFD parent(OpenParent(root.fd, id, leaf));
        if (mkdirat(parent.fd, leaf.c_str(), kNewFolderMode) != 0) THROW_SYSTEM_ERROR(errno);
        return std::make_unique<LocalFile>(id, strRoot);
    }
    // Asking for a folder that exists succeeds and gives the existing one, so the call can be
    // repeated. Something else at the name is an error.
    if (entry->GetFileType() == FileInfo::Folder) return entry;
    THROW_SYSTEM_ERROR(EEXIST);
}

std::unique_ptr<FileInfo> LocalFS::GetFileInfo(std::string id) {
    CheckLocalId(id);
    return std::make_unique<LocalFile>(id, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::GetRootInfo() {
    return GetFileInfo("/");
}

std::unique_ptr<FileInfo> LocalFS::GetFile(File_Media& media, std::string id) {
    CheckLocalId(id);
    // The entry is read before the content is opened. If the file is replaced in between, the
    // entry carries the older version, and an UpdateFile or Delete given that version refuses
    // instead of overwriting what it never saw.
    auto entry = std::make_unique<LocalFile>(id, strRoot);
    if (entry->IsDeleted()) THROW_SYSTEM_ERROR_MSG(ENOENT, id + " is deleted. ");
    // A link inside the root is read as the entry it points to; one that leads out is not.
    AutoFD root(OpenRoot());
    int fd = OpenFileBeneath(root.fd, id, O_RDONLY);
    if (fd < 0) {
        int code = errno;
        if (code == EXDEV || code == ELOOP) {
            LogPrintf("%s leads out of the root\n", id.c_str());
            code = EACCES;
        }
        THROW_SYSTEM_ERROR(code);
    }
    // The descriptor is handed over to media together with the path; nothing here closes it
    // afterwards.
    media.SetSource(fd, Path_Join(strRoot, id));
    return entry;
}

std::unique_ptr<FileInfo> LocalFS::UpdateFile(File_Media& media, std::string id,
                                              std::string seenVersion) {
    RunWriteHook(id);
    AutoFD root(OpenRoot());
    std::string leaf;
    AutoFD parent(OpenParent(root.fd, id, leaf));
    // Without a version the caller accepts whatever is at the name, and the new content replaces
    // it directly. With one, the write goes in three steps: take the old entry aside, put the new
    // one at the free name, remove the old one.
    if (seenVersion.empty()) {
        media.MoveToAt(parent.fd, leaf);
        return std::make_unique<LocalFile>(id, strRoot);
    }
    // The version is compared after the entry has been renamed away, so the entry that was checked
    // is the one that gets replaced. A check in place would leave a gap in which another program
    // could save a new file under the name.
    const std::string aside = MoveAside(parent.fd, id, leaf, seenVersion);
    if (aside.empty())
        THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, id + " is gone since it was read.");
    try {
        // The name was freed by MoveAside, so anything there now is someone else's new entry and
        // must not be replaced.
        media.MoveToNoReplaceAt(parent.fd, leaf);
    } catch (const std::system_error& error) {
        // For any other failure the old version goes back before the error is passed on; otherwise
        // the user's file would be left under a hidden name.
        if (error.code().value() != EEXIST) {
            PutBack(parent.fd, id, aside, leaf);
            throw;
        }
        // Another program made a new entry of the name meanwhile; the version taken aside is
        // the one the write was to replace.
        unlinkat(parent.fd, aside.c_str(), 0);
        THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, id + " was made again since it was read.");
    }
    // The new content is already in place, so a failure here is logged and not raised: an error
    // would tell the caller that the update had not happened.
    if (unlinkat(parent.fd, aside.c_str(), 0) != 0) {
        LogPrintf("%s: the replaced version stays as %s: %s\n", id.c_str(), aside.c_str(),
                  strerror(errno));
    }
    return std::make_unique<LocalFile>(id, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::PutFile(File_Media& media, std::string name,
                                           std::string parentID) {
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    std::string id = Path_Join(parentID, name);
    LogPrintf("Put %s\n", id.c_str());
    if (HasForbiddenCharacter(name) || IsUnsafeName(name)) RefuseName(name);
    CheckLocalId(parentID);
    AutoFD root(OpenRoot());
    std::string leaf;
    AutoFD parent(OpenParent(root.fd, id, leaf));
    // This refuses a taken name before media is touched. faccessat follows links, so a link that
    // leads to nothing passes the test and is left to the no-replace move.
    if (faccessat(parent.fd, leaf.c_str(), F_OK, 0) == 0) THROW_SYSTEM_ERROR(EEXIST);
    // An entry that appears after the test above is not replaced either.
    media.MoveToNoReplaceAt(parent.fd, leaf);
    return std::make_unique<LocalFile>(id, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::MoveFile(std::string id, std::string newName,
                                            std::string newParentID) {
    if (IsUnsafeName(newName)) RefuseName(newName);
    CheckLocalId(id);
    if (IsRootId(id)) RefuseRoot(id);
    auto entry = std::make_unique<LocalFile>(id, strRoot);
    if (entry->IsDeleted()) THROW_SYSTEM_ERROR(ENOENT);
    // An empty new parent means a rename in place: "/a/b" with the new name "c" becomes "/a/c".
    if (newParentID.empty()) newParentID = Dirname(id);
    CheckLocalId(newParentID);
    std::string target = Path_Join(newParentID, newName);
    LocalFile existing(target, strRoot);
    // Moving an entry to the name it already has also ends here with EEXIST. A link at the target
    // that leads out of the root passes this test and is stopped by the rename, which replaces
    // nothing.
    if (!existing.IsDeleted() && !existing.LeadsOutOfRoot()) THROW_SYSTEM_ERROR(EEXIST);
    AutoFD root(OpenRoot());
    std::string sourceName, targetName;
    AutoFD sourceParent(OpenParent(root.fd, id, sourceName));
    int targetFD = -1;
    try {
        targetFD = OpenParent(root.fd, target, targetName);
    } catch (const std::system_error& error) {
        // A new parent that is missing fails the move as the rename itself would.
        if (error.code().value() == ENOENT) LogPrintf("rename fail %s\n", strerror(ENOENT));
        throw;
    }
    AutoFD targetParent(targetFD);
    // The error comes back as the return value, not through errno, and is used as it stands below.
    int code =
        RenameNoReplaceAt(sourceParent.fd, sourceName.c_str(), targetParent.fd, targetName.c_str());
    if (code != 0) {
        LogPrintf("rename fail %s\n", strerror(code));
        THROW_SYSTEM_ERROR(code);
    }
    LogPrintf("rename success \n");
    return std::make_unique<LocalFile>(target, strRoot);
}

std::unique_ptr<FileInfo> LocalFS::Delete(std::string id, std::string seenVersion) {
    LogPrintf("Deleting %s\n", id.c_str());
    CheckLocalId(id);
    if (IsRootId(id)) RefuseRoot(id);
    RunWriteHook(id);
    auto entry = std::make_unique<LocalFile>(id, strRoot);
    LogPrintf("Get Deleting fileinfo \n");
    // An entry that is already gone counts as deleted, so repeating a delete succeeds. The same
    // holds below when it vanishes before the fstatat.
    if (entry->IsDeleted()) return entry;
    AutoFD root(OpenRoot());
    std::string leaf;
    AutoFD parent(OpenParent(root.fd, id, leaf));
    // The kind is taken afresh from the entry itself: a link goes as itself, never what it
    // points to.
    struct stat status;
    if (fstatat(parent.fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) THROW_SYSTEM_ERROR(errno);
        entry->SetDeleted(true);
        return entry;
    }
    std::string path = Path_Join(strRoot, id);
    if (S_ISLNK(status.st_mode) || S_ISREG(status.st_mode)) {
        int result = 0;
        if (seenVersion.empty()) {
            result = Unlink_File_At(parent.fd, leaf.c_str(), path.c_str());
        } else if (Is_Recycle_Enable(path.c_str())) {
            // The bin is handed the path itself: the last look comes right before.
            struct stat now;
            // Flags of 0 follow a link, because an entry's version describes what the link leads
            // to, whereas the fstatat above looked at the link itself. A failed look counts as a
            // change.
            if (fstatat(parent.fd, leaf.c_str(), &now, 0) != 0 ||
                LocalFile(Dirname(id), leaf, strRoot, now).GetVersion() != seenVersion) {
                THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, id + " changed since it was read.");
            }
            result = Unlink_File_At(parent.fd, leaf.c_str(), path.c_str());
        } else {
            // Without the bin the entry is checked after it was moved aside, as in UpdateFile. An
            // empty name means that it is already gone, which leaves result at 0 and counts as
            // success.
            const std::string aside = MoveAside(parent.fd, id, leaf, seenVersion);
            if (!aside.empty() && unlinkat(parent.fd, aside.c_str(), 0) != 0) result = -errno;
        }
        if (result != 0) {
            LogPrintf("Unlink_File fail %d\n", result);
            // Results may be negative error numbers, as the -errno above is, so the sign is
            // dropped: -13 is raised as 13.
            THROW_SYSTEM_ERROR(std::abs(result));
        }
    } else if (S_ISDIR(status.st_mode)) {
        int result = Unlink_Folder_At(parent.fd, leaf.c_str(), path.c_str());
        if (result != 0) {
            LogPrintf("Unlink_Folder %d\n", result);
            THROW_SYSTEM_ERROR(std::abs(result));
        }
    } else if (unlinkat(parent.fd, leaf.c_str(), 0) != 0) {
        int code = errno;
        LogPrintf("remove fail %s\n", strerror(code));
        THROW_SYSTEM_ERROR(code);
    }
    LogPrintf("remove success \n");
    entry->SetDeleted(true);
    return entry;
}

// The number goes before the last dot: "report.txt" with 2 gives "report (2).txt", "a.tar.gz" with
// 1 gives "a.tar (1).gz", and "README" with 1 gives "README (1)".
std::string NumberedName(const std::string& name, long n) {
    if (n == 0) return name;
    const std::string suffix = " (" + std::to_string(n) + ")";
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name + suffix
                                    : name.substr(0, dot) + suffix + name.substr(dot);
}

std::string LocalFS::GetNewName(std::string name, std::string parentID) {
    // The mutex is recursive because IsExist takes it again in each round. It is released on
    // return, so the name was free when tested but isn't reserved: a later PutFile can still fail
    // with EEXIST.
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    if (IsUnsafeName(name)) RefuseName(name);
    for (long n = 0;; ++n) {
        const std::string candidate = NumberedName(name, n);
        if (!IsExist(Path_Join(parentID, candidate))) return candidate;
    }
}

bool LocalFS::IsExist(std::string id) {
    std::lock_guard<std::recursive_mutex> guard(mutexFolderOp);
    CheckLocalId(id);
    if (IsRootId(id)) return true;
    // This and the id check stand outside the try, so a bad id or an unreachable root raises. A
    // parent that is missing or lies behind a link just means that the entry doesn't exist.
    AutoFD root(OpenRoot());
    std::string leaf;
    int parentFD = -1;
    try {
        parentFD = OpenParent(root.fd, id, leaf);
    } catch (const std::system_error&) {
        return false;
    }
    AutoFD parent(parentFD);
    return faccessat(parent.fd, leaf.c_str(), F_OK, 0) == 0;
}

#include "engine/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/beneath.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "engine/stale_temp_dirs.h"
#include "net/exclusive_target.h"

namespace {

// The folder's name is tried with this many numbered variants at most.
constexpr int kTempDirAttempts = 100;
constexpr mode_t kPrivate = 0700;

bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void RemoveOwnDownloads(int folderFD) {
    DirStream dir = ListFolderAt(folderFD);
    if (!dir) {
        LogPrintf("Temp dir cannot be listed %s\n", strerror(errno));
        return;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        if (!IsExclusiveTargetName(entry->d_name)) continue;
        struct stat st {};
        if (fstatat(folderFD, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (unlinkat(folderFD, entry->d_name, 0) != 0) {
            LogPrintf("unlink %s %s\n", entry->d_name, strerror(errno));
        }
    }
}

void RemoveFolderIfSame(int parentFD, const std::string& name, const struct stat& identity) {
    struct stat named {};
    if (fstatat(parentFD, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameEntry(named, identity)) {
        LogPrintf("Temp dir %s is no longer ours under its name; left\n", name.c_str());
        return;
    }
    // Fails on a folder that holds anything the daemon did not write: that stays.
    if (unlinkat(parentFD, name.c_str(), AT_REMOVEDIR) != 0) {
        LogPrintf("rmdir %s %s; left\n", name.c_str(), strerror(errno));
    }
}

int TempFolder::Claim(int rootFD, const std::string& name, bool bMade) {
    AutoFD fd(openat(rootFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return errno;
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) return errno;
    if (st.st_uid != geteuid()) return EACCES;
    const mode_t mode = st.st_mode & 07777;
    // The process's file-creation mask may have taken bits off a folder just made.
    if (mode != kPrivate && !(bMade && (mode & ~kPrivate) == 0 && fchmod(fd.fd, kPrivate) == 0)) {
        return EACCES;
    }
    folderFD.fd = fd.Release();
    identity = st;
    return 0;
}

void TempFolder::Prepare(const std::string& root) {
    if (folderFD.fd >= 0) return;
    AutoFD rootFD(OpenFolderNoLinks(root));
    if (rootFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    strRoot = root;
    // Partial downloads of a daemon killed during transfers would pile up with every crash.
    RemoveStaleTempDirs(rootFD.fd);
    const std::string base = ".@tarnwell_temp_" + std::to_string(getpid());
    std::string name = base;
    int code = Claim(rootFD.fd, name, false);
    // Only a private folder of the daemon's user is used: a file, a link or another user's
    // folder under the name gives way to the next numbered name.
    for (int i = 0; code != 0 && i < kTempDirAttempts; ++i) {
        LogPrintf("access %s %d %s\n", Path_Join(root, name).c_str(), code, strerror(code));
        if (code == ENOENT) {
            const int made = mkdirat(rootFD.fd, name.c_str(), kPrivate) == 0 ? 0 : errno;
            LogPrintf("mkdir %d %s\n", made, strerror(made));
            code = Claim(rootFD.fd, name, made == 0);
        } else {
            name = base + "_" + std::to_string(i);
            code = Claim(rootFD.fd, name, false);
        }
    }
    strName = name;
    strPath = Path_Join(root, name);
    if (code != 0) THROW_SYSTEM_ERROR_MSG(code, "Can't acccess temp dir." + strPath);
}

void TempFolder::Remove() {
    if (folderFD.fd >= 0) {
        RemoveOwnDownloads(folderFD.fd);
        AutoFD rootFD(OpenFolderNoLinks(strRoot));
        if (rootFD.fd >= 0) {
            RemoveFolderIfSame(rootFD.fd, strName, identity);
        } else {
            LogPrintf("Root %s %s; temp dir left\n", strRoot.c_str(), strerror(errno));
        }
    }
    folderFD.Close();
}

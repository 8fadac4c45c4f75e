#include "base/fdlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/autofd.h"
#include "base/clock.h"
#include "base/folder_owner.h"
#include "base/log.h"
#include "base/throw.h"

std::map<std::string, int> FDLock::mapCount;
std::map<std::string, int> FDLock::mapMode;
std::map<std::string, int> FDLock::mapFD;
std::recursive_mutex FDLock::mutexCount;

namespace {

constexpr int kLockAttempts = 301;
constexpr long kLockRetryMs = 100;

void SetLockFileMode(int fd, const std::string& path, mode_t fileMode) {
    if (fchmod(fd, fileMode) != 0) LogPrintf("chmod lock %s failed\n", path.c_str());
    if (Hand_To_Folder_Owner(fd, path) != 0) LogPrintf("chown lock %s failed\n", path.c_str());
}

// Opens the lock file without following a symbolic link at its name and without touching
// the process umask (other threads may be creating files meanwhile): a file that we create
// gets its permissions on the descriptor. Returns -1 with errno set on failure.
int OpenLockFile(const std::string& path, mode_t fileMode) {
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
        if (fd >= 0) {
            SetLockFileMode(fd, path, fileMode);
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // Removed between the two opens: create it again.
        if (fd < 0 && errno == ENOENT) continue;
        // Made wider by an older version, or by hand: closed to others from now on.
        struct stat status {};
        if (fd >= 0 && fstat(fd, &status) == 0 && (status.st_mode & 07777 & ~fileMode) != 0) {
            SetLockFileMode(fd, path, fileMode);
        }
        return fd;
    }
}

}  // namespace

FDLock::FDLock(std::string path, int mode, mode_t fileMode) : strPath(std::move(path)) {
    if (mode == 0) mode = LOCK_EX;
    int recordedMode = 0;
    if (mode & LOCK_EX) {
        recordedMode = LOCK_EX;
    } else if (mode & LOCK_SH) {
        recordedMode = LOCK_SH;
    } else {
        THROW_SYSTEM_ERROR_MSG(EINVAL, "Invalid lock mode.");
    }

    std::lock_guard<std::recursive_mutex> guard(mutexCount);
    auto held = mapCount.find(strPath);
    if (held != mapCount.end()) {
        if (mapMode[strPath] != recordedMode) THROW_SYSTEM_ERROR_MSG(EAGAIN, strPath);
        ++held->second;
        return;
    }

    AutoFD fd(OpenLockFile(strPath, fileMode));
    if (fd.fd < 0) THROW_SYSTEM_ERROR_MSG(errno, strPath);

    for (int attempt = 1;; ++attempt) {
        if (flock(fd.fd, mode | LOCK_NB) == 0) break;
        int code = errno;
        if (code == EWOULDBLOCK && attempt < kLockAttempts) {
            ClockSleepMilliseconds(kLockRetryMs);
            continue;
        }
        fd.Close();
        LogPrintf("lock %s\n", strPath.c_str());
        THROW_SYSTEM_ERROR(code);
    }

    mapMode[strPath] = recordedMode;
    mapCount[strPath] = 1;
    mapFD[strPath] = fd.Release();
}

FDLock::~FDLock() {
    std::lock_guard<std::recursive_mutex> guard(mutexCount);
    auto held = mapCount.find(strPath);
    if (held == mapCount.end() || held->second <= 0) {
        LogPrintf("FDLock count not match\n");
        return;
    }
    if (--held->second > 0) return;
    int fd = mapFD[strPath];
    flock(fd, LOCK_UN);
    close(fd);
    mapCount.erase(held);
    mapFD.erase(strPath);
    mapMode.erase(strPath);
}

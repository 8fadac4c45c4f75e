#pragma once
// FDLock: a scoped advisory lock on a named lock file, shared between the system's
// processes. Holds are counted per process and path, so a process that already holds a
// path in the same mode takes it again at once, from any thread.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

// A lock in a user's folders is that user's alone: whoever else could open it could hold
// the user's commands for as long as he liked.
constexpr mode_t kUserLockFileMode = 0600;
// A lock that every process of the system, whoever runs it, must be able to take.
constexpr mode_t kSharedLockFileMode = 0777;

class FDLock {
  public:
    // `mode` is a set of flock bits: 1 shared, 2 exclusive, 4 non-blocking; 0 means 2.
    // `fileMode` is the lock file's mode: set when this creates the file, and a file found
    // with any bit beyond it is narrowed to it. Either way, a file that root makes or
    // narrows in another user's folder is handed to that folder's owner. Returns once the
    // lock is held. Raises std::system_error: 22 for a mode without a shared or exclusive
    // bit, 11 at once when this process holds the path in the other mode, the open's errno
    // when the lock file cannot be opened, and 11 when another process still holds it after
    // 301 attempts 100 ms apart.
    FDLock(std::string path, int mode, mode_t fileMode);
    ~FDLock();
    FDLock(const FDLock&) = delete;
    FDLock& operator=(const FDLock&) = delete;

    std::string strPath;

    // Per path as the caller wrote it: live holds, mode (1 shared, 2 exclusive) and the one
    // descriptor that carries the system lock. Guarded by mutexCount, which is held across a
    // whole attempt loop.
    static std::map<std::string, int> mapCount;
    static std::map<std::string, int> mapMode;
    static std::map<std::string, int> mapFD;
    static std::recursive_mutex mutexCount;
};

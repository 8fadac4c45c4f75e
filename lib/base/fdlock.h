#pragma once
// FDLock: a scoped advisory lock on a named lock file, shared between the system's
// processes. Holds are counted per process and path, so a process that already holds a
// path in the same mode takes it again at once, from any thread.

#include <map>
#include <mutex>
#include <string>

class FDLock {
  public:
    // `mode` is a set of flock bits: 1 shared, 2 exclusive, 4 non-blocking; 0 means 2.
    // Returns once the lock is held. Raises std::system_error: 22 for a mode without a
    // shared or exclusive bit, 11 at once when this process holds the path in the other
    // mode, the open's errno when the lock file cannot be opened, and 11 when another process
    // still holds it after 301 attempts 100 ms apart.
    FDLock(std::string path, int mode);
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

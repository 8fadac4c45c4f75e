/*
 * Opens log files and publishes the stream as pLogFile under log_mutex, so it cannot change while
 * an entry is written.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/log.h"

int OpenLogDescriptor(const std::string& path, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // The umask trims the mode given to open, and an existing file ignores it, so it is set again
    // here.
    if (fchmod(fd, mode) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenLogFile(const std::string& path, mode_t mode) {
    const int fd = OpenLogDescriptor(path, mode);
    if (fd < 0) return -1;
    FILE* file = fdopen(fd, "w");
    if (!file) {
        // Without a stream, nothing else would close the descriptor.
        close(fd);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(log_mutex);
    pLogFile = file;
    return fd;
}

bool KeepLogOnStandardError() {
    struct stat info {};
    if (fstat(STDERR_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::lock_guard<std::recursive_mutex> guard(log_mutex);
    pLogFile = stderr;
    return true;
}

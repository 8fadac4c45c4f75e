#include "base/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/log.h"

int OpenLogFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(log_mutex);
    pLogFile = file;
    return fd;
}

#include "base/bounded_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/throw.h"

namespace {

constexpr size_t kBlock = 4096;

}  // namespace

std::string Read_Bounded(int fd, const std::string& name, size_t bound) {
    struct stat st;
    if (fstat(fd, &st) != 0) THROW_SYSTEM_ERROR(errno);
    if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > bound) {
        THROW_SYSTEM_ERROR_MSG(EFBIG, name);
    }
    std::string text;
    char block[kBlock];
    for (;;) {
        const ssize_t count = read(fd, block, sizeof block);
        if (count < 0) {
            if (errno == EINTR) continue;
            THROW_SYSTEM_ERROR(errno);
        }
        if (count == 0) return text;
        if (static_cast<size_t>(count) > bound - text.size()) THROW_SYSTEM_ERROR_MSG(EFBIG, name);
        text.append(block, static_cast<size_t>(count));
    }
}

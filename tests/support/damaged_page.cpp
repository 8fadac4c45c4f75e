#include "damaged_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "base/autofd.h"

namespace {

long PageSize(int fd) {
    unsigned char size[2];
    if (pread(fd, size, sizeof size, 16) != static_cast<ssize_t>(sizeof size)) {
        throw std::runtime_error("no SQLite header");
    }
    const long value = (size[0] << 8) | size[1];
    return value == 1 ? 65536 : value;
}

}  // namespace

int SqlitePageCount(const std::string& path) {
    AutoFD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) throw std::runtime_error("cannot stat " + path);
    struct stat wal {};
    if (stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
        throw std::runtime_error("the log of " + path + " holds pages yet");
    }
    return static_cast<int>(st.st_size / PageSize(fd.fd));
}

void OverwriteSqlitePage(const std::string& path, int page) {
    if (page < 2 || page > SqlitePageCount(path)) throw std::runtime_error("no such page");
    AutoFD fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.fd < 0) throw std::runtime_error("cannot open " + path);
    const long size = PageSize(fd.fd);
    // No page kind starts with this byte, and no cell can be read out of it.
    const std::vector<char> junk(static_cast<size_t>(size), 'J');
    if (pwrite(fd.fd, junk.data(), junk.size(), (page - 1) * size) !=
        static_cast<ssize_t>(junk.size())) {
        throw std::runtime_error("cannot overwrite page of " + path);
    }
}

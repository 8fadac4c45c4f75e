#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/autofd.h"
#include "base/throw.h"

namespace {

std::string ParentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int CreateTemp(const std::string& tempPath, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tempPath.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left behind by a crashed process that had our pid (or planted): never write
        // through it, remove the name and try once more.
        unlink(tempPath.c_str());
        fd = open(tempPath.c_str(), flags, mode);
    }
    return fd;
}

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

std::string Temp_Path_For(const std::string& path) {
    return path + "_" + std::to_string(getpid()) + ".tmp";
}

void WriteFileAtomically(const std::string& path, std::string_view content,
                         const AtomicWriteOptions& options) {
    const std::string tempPath =
        options.strTempPath.empty() ? Temp_Path_For(path) : options.strTempPath;
    AutoFD fd(CreateTemp(tempPath, options.mode));
    if (fd.fd < 0) THROW_SYSTEM_ERROR(errno);

    auto failWith = [&](int code) {
        fd.Close();
        unlink(tempPath.c_str());
        THROW_SYSTEM_ERROR(code);
    };

    if (fchmod(fd.fd, options.mode) != 0) failWith(errno);
    std::optional<uid_t> uid = options.uid;
    std::optional<gid_t> gid = options.gid;
    if (!uid && !gid && geteuid() == 0) {
        struct stat folder;
        if (stat(ParentOf(path).c_str(), &folder) == 0 && folder.st_uid != 0) {
            uid = folder.st_uid;
            gid = folder.st_gid;
        }
    }
    if ((uid || gid) && fchown(fd.fd, uid.value_or(static_cast<uid_t>(-1)),
                               gid.value_or(static_cast<gid_t>(-1))) != 0) {
        failWith(errno);
    }
    if (!WriteAll(fd.fd, content)) failWith(errno);
    if (fsync(fd.fd) != 0) failWith(errno);
    if (close(fd.Release()) != 0) failWith(errno);

    if (rename(tempPath.c_str(), path.c_str()) != 0) {
        int code = errno;
        unlink(tempPath.c_str());
        THROW_SYSTEM_ERROR_MSG(code, "Rename failed.");
    }
}

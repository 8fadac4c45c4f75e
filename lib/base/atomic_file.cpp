#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include "base/autofd.h"
#include "base/folder_owner.h"
#include "base/paths.h"
#include "base/throw.h"

namespace {

constexpr int kCreateAttempts = 100;

// Writers of one path within the process take turns; paths share a fixed set of mutexes,
// so the set never grows with the number of files written.
std::mutex& TurnFor(const std::string& path) {
    static std::array<std::mutex, 64> turns;
    return turns[std::hash<std::string>{}(path) % turns.size()];
}

std::string TempPath(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    return path + "_" + std::to_string(getpid()) + "_" + std::to_string(gettid()) + "_" +
           std::to_string(counter++) + ".tmp";
}

// The pid in a temporary name "<base>_<pid>_<tid>_<n>.tmp" of `base`, or 0.
pid_t WriterOf(const std::string& name, const std::string& base) {
    const std::string suffix = ".tmp";
    if (name.size() <= base.size() + 1 + suffix.size() || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '_' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    const std::string middle =
        name.substr(base.size() + 1, name.size() - base.size() - 1 - suffix.size());
    int underscores = 0;
    for (char c : middle) {
        if (c == '_') {
            ++underscores;
        } else if (c < '0' || c > '9') {
            return 0;
        }
    }
    if (underscores != 2 || middle.front() == '_') return 0;
    return static_cast<pid_t>(std::strtol(middle.c_str(), nullptr, 10));
}

// A writer that crashed leaves its temporary behind: remove the ones of `path` whose
// process no longer runs. A live process's temporary (whoever runs it) is never touched.
void RemoveStaleTemps(const std::string& path) {
    const std::string folder = Dirname(path);
    const std::string base = Basename(path);
    struct Close {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, Close> dir(opendir(folder.c_str()));
    if (!dir) return;
    const int dirFd = dirfd(dir.get());
    while (struct dirent* entry = readdir(dir.get())) {
        const pid_t writer = WriterOf(entry->d_name, base);
        if (writer <= 0 || writer == getpid()) continue;
        if (kill(writer, 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirFd, entry->d_name, 0);
    }
}

// Creates a temporary of this write alone; a name that exists already (planted, or left by a
// crashed process that had our pid) is never opened, the next name is tried.
int CreateTemp(const std::string& path, mode_t mode, std::string& tempPath) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        tempPath = TempPath(path);
        int fd = open(tempPath.c_str(), flags, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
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

void WriteFileAtomically(const std::string& path, std::string_view content,
                         const AtomicWriteOptions& options) {
    std::lock_guard<std::mutex> turn(TurnFor(path));
    RemoveStaleTemps(path);
    std::string tempPath;
    AutoFD fd(CreateTemp(path, options.mode, tempPath));
    if (fd.fd < 0) THROW_SYSTEM_ERROR(errno);

    auto failWith = [&](int code) {
        fd.Close();
        unlink(tempPath.c_str());
        THROW_SYSTEM_ERROR(code);
    };

    if (fchmod(fd.fd, options.mode) != 0) failWith(errno);
    if (options.uid || options.gid) {
        if (fchown(fd.fd, options.uid.value_or(static_cast<uid_t>(-1)),
                   options.gid.value_or(static_cast<gid_t>(-1))) != 0) {
            failWith(errno);
        }
    } else if (int code = Hand_To_Folder_Owner(fd.fd, path); code != 0) {
        failWith(code);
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

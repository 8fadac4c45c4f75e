#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/autofd.h"

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Kernels before 5.6 lack openat2: the walk then opens one component at a time.
int WalkBeneath(int dirFD, const std::string& relative) {
    AutoFD current(openat(dirFD, ".", kFolderFlags));
    if (current.fd < 0) return -1;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        int next = openat(current.fd, part.c_str(), kFolderFlags | O_NOFOLLOW);
        if (next < 0) {
            int code = errno;
            struct stat status;
            if (code == ENOTDIR &&
                fstatat(current.fd, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode)) {
                code = ELOOP;
            }
            errno = code;
            return -1;
        }
        current.Close();
        current.fd = next;
    }
    return current.Release();
}

// The kernel refuses a walk with ".." (EAGAIN) when a rename or a mount anywhere on the system
// raced with it, and asks for another try: a busy machine must not fail an open for that.
long OpenAt2(int dirFD, const std::string& path, const struct open_how& how) {
    constexpr int kTries = 64;
    long fd = -1;
    for (int i = 0; i < kTries; ++i) {
        struct open_how copy = how;
        fd = syscall(SYS_openat2, dirFD, path.c_str(), &copy, sizeof(copy));
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
}

}  // namespace

int OpenFolderBeneath(int dirFD, const std::string& relative) {
    size_t first = relative.find_first_not_of('/');
    if (first == std::string::npos) return openat(dirFD, ".", kFolderFlags);
    std::string rest = relative.substr(first);
    struct open_how how = {};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = OpenAt2(dirFD, rest, how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    return WalkBeneath(dirFD, rest);
}

int OpenFileBeneath(int dirFD, const std::string& relative, int flags) {
    size_t first = relative.find_first_not_of('/');
    std::string rest = first == std::string::npos ? "." : relative.substr(first);
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = OpenAt2(dirFD, rest, how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    // Without openat2 a link cannot be followed safely: none is.
    size_t slash = rest.rfind('/');
    AutoFD parent(WalkBeneath(dirFD, slash == std::string::npos ? "" : rest.substr(0, slash)));
    if (parent.fd < 0) return -1;
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    return openat(parent.fd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

int OpenFolderNoLinks(const std::string& path) {
    struct open_how how = {};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    AutoFD top(open("/", kFolderFlags));
    if (top.fd < 0) return -1;
    return WalkBeneath(top.fd, path);
}

int OpenFolderAt(int dirFD, const char* name) {
    return openat(dirFD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int RenameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    struct stat status;
    if (fstatat(fromDir, from, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(status.st_mode)) {
        if (mkdirat(toDir, to, 0700) != 0) return errno;
        if (renameat(fromDir, from, toDir, to) != 0) {
            int code = errno;
            unlinkat(toDir, to, AT_REMOVEDIR);
            return code;
        }
        return 0;
    }
    if (linkat(fromDir, from, toDir, to, 0) != 0) return errno;
    if (unlinkat(fromDir, from, 0) != 0) {
        int code = errno;
        unlinkat(toDir, to, 0);
        return code;
    }
    return 0;
}

DirStream ListFolderAt(int dirFD) {
    AutoFD folder(openat(dirFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return nullptr;
    DirStream dir(fdopendir(folder.fd));
    if (dir) folder.Release();
    return dir;
}

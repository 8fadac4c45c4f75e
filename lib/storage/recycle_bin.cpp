#include "storage/recycle_bin.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/clock.h"
#include "base/local_socket.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/shares.h"

namespace {

constexpr size_t kMessageBuffer = 4096;
// A service that takes longer than this, connecting and answering together, is treated as
// absent.
constexpr auto kReplyWait = std::chrono::seconds(30);
// How often a connection is tried again while the service's queue is full.
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock().SteadyNow());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects the non-blocking socket before the deadline: 0 or a negated errno. A full queue
// (someone holds the name and never accepts, or a busy service) is tried again until then.
int ConnectBounded(int fd, std::chrono::steady_clock::time_point deadline) {
    struct sockaddr_un address;
    socklen_t length = RecycleBinAddress(address);
    for (;;) {
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0) return 0;
        int code = errno;
        if (code == EINPROGRESS) {
            struct pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) return -ETIMEDOUT;
            int error = 0;
            socklen_t size = sizeof(error);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            return -error;
        }
        if (code != EAGAIN) return -code;
        if (MillisecondsLeft(deadline) == 0) return -ETIMEDOUT;
        ClockSleep(kConnectRetry);
    }
}

// The service's answers for a path that does not lead to a file through folders alone.
bool IsPathRefusal(int result) {
    return result == -ELOOP || result == -ENOTDIR || result == -EISDIR;
}

// The folder that `path` names now is the one open at `dirFD`.
bool PathLeadsTo(const std::string& path, int dirFD) {
    struct stat named, held;
    return stat(Dirname(path).c_str(), &named) == 0 && fstat(dirFD, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// The folder that holds `path`, for the path forms of the deletions.
int OpenParentOf(const std::string& path) {
    return open(Dirname(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

socklen_t RecycleBinAddress(struct sockaddr_un& address) {
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, kRecycleBinSocketName, sizeof(kRecycleBinSocketName) - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof(kRecycleBinSocketName) +
                                  1);
}

bool Is_Recycle_Enable(const char* path) {
    char* rawName = nullptr;
    int rc = Get_Share_Name_From_Path(1, path, &rawName);
    std::unique_ptr<char, FreeDeleter> name(rawName);
    if (rc < 0) {
        LogPrintf("Can't get the share name from path \"%s\". (%d)\n", path, rc);
        return false;
    }
    _smb_share_* rawShare = nullptr;
    rc = Get_Samba_Share(name.get(), &rawShare);
    ShareRecord share(rawShare);
    if (rc < 0) {
        LogPrintf("Can't get the share \"%s\". (%d)\n", name.get(), rc);
        return false;
    }
    return (share->byFlags & kShareRecycleMask) != 0;
}

int Recycle_Unlink(const char* path) {
    const auto deadline = Clock().SteadyNow() + kReplyWait;
    AutoFD socketFD(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socketFD.fd < 0) {
        int result = -errno;
        LogPrintf("[Recycle_Unlink]: Can't open the IPC socket. (%d)\n", result);
        return result;
    }
    int result = ConnectBounded(socketFD.fd, deadline);
    if (result != 0) {
        LogPrintf("[Recycle_Unlink]: Can't connect to the server. %s(%d)\n", strerror(-result),
                  result);
        return result;
    }
    if (!IsPeerTrusted(socketFD.fd)) {
        LogPrintf("[Recycle_Unlink]: The server is not run by root or this user.\n");
        return -ECONNREFUSED;
    }

    std::string request = std::string("1") + path;
    if (request.size() > kMessageBuffer - 1) {
        LogPrintf("[Recycle_Unlink]: Path too long for the service. (%d)\n", -ENAMETOOLONG);
        return -ENAMETOOLONG;
    }
    // One short packet always fits an empty socket's buffer, so the send does not wait.
    if (send(socketFD.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        result = -errno;
        LogPrintf("[Recycle_Unlink]: Failed to send the msg. (%d)\n", result);
        return result;
    }

    char buffer[kMessageBuffer] = {};
    struct pollfd ready = {socketFD.fd, POLLIN, 0};
    int polled;
    do {
        polled = poll(&ready, 1, MillisecondsLeft(deadline));
    } while (polled < 0 && errno == EINTR);
    ssize_t count;
    if (polled == 0) {
        count = -1;
        result = -ETIMEDOUT;
    } else {
        count = recv(socketFD.fd, buffer, kMessageBuffer - 1, 0);
        result = count < 0 ? (errno != 0 ? -errno : -1) : -1;
    }
    if (count <= 0) {
        LogPrintf("[Recycle_Unlink]: Failed to recv data. (%d, %d)\n", static_cast<int>(count),
                  result);
        return result;
    }
    buffer[count] = '\0';
    // A number beyond the errno range is a failure too: cut to an int it could read as 0 or 2
    // and leave the file in place as if it had gone.
    long number = strtol(buffer, nullptr, 10);
    result = number > INT_MAX || number < -INT_MAX ? -EPROTO : -static_cast<int>(number);
    LogPrintf("[Recycle_Unlink]: Recv the msg. (%s)\n", buffer);
    return result;
}

int Unlink_File(const char* path) {
    AutoFD parent(OpenParentOf(path));
    if (parent.fd < 0) return errno == ENOENT ? 0 : -errno;
    return Unlink_File_At(parent.fd, Basename(path).c_str(), path);
}

int Unlink_Folder(const char* path) {
    AutoFD parent(OpenParentOf(path));
    if (parent.fd < 0) return errno == ENOENT ? 0 : -errno;
    return Unlink_Folder_At(parent.fd, Basename(path).c_str(), path);
}

int Unlink_File_At(int dirFD, const char* name, const char* path) {
    if (Is_Recycle_Enable(path)) {
        int recycled = Recycle_Unlink(path);
        if (recycled == 0 || recycled == -ENOENT) return 0;
        // The service walks the path without following links: a refusal may come from a
        // folder that another user swapped meanwhile, and that must not cost the file its
        // place in the bin. A link or a non-folder on the way says so at once (the path may
        // be swapped back before it is looked at again); otherwise the path is looked at.
        if (IsPathRefusal(recycled) || !PathLeadsTo(path, dirFD)) {
            LogPrintf("[Unlink_File]: %s moved while it was deleted; it stays.\n", path);
            return -EAGAIN;
        }
    }
    int result = unlinkat(dirFD, name, 0) == 0 ? 0 : -errno;
    return result == -ENOENT ? 0 : result;
}

int Unlink_Folder_At(int dirFD, const char* name, const char* path) {
    // Each folder is opened beneath the one that holds it and never through a link, so a
    // folder swapped for a link meanwhile does not lead the walk elsewhere.
    AutoFD folder(OpenFolderAt(dirFD, name));
    if (folder.fd < 0) return errno == ENOENT ? 0 : -errno;
    int listFD = dup(folder.fd);
    std::unique_ptr<DIR, DirCloser> dir(listFD >= 0 ? fdopendir(listFD) : nullptr);
    if (!dir) {
        int result = -errno;
        if (listFD >= 0) close(listFD);
        return result;
    }
    for (;;) {
        struct dirent* entry = readdir(dir.get());
        if (!entry) break;
        const char* child = entry->d_name;
        if (strcmp(child, ".") == 0 || strcmp(child, "..") == 0) continue;
        std::string childPath = Path_Join(path, child);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems leave the type to a status query; a folder must not be sent
            // to unlink, or it would never go.
            struct stat status;
            if (fstatat(folder.fd, child, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(status.st_mode)) {
                type = DT_DIR;
            }
        }
        if (type == DT_DIR) {
            Unlink_Folder_At(folder.fd, child, childPath.c_str());
        } else {
            Unlink_File_At(folder.fd, child, childPath.c_str());
        }
    }
    int result = unlinkat(dirFD, name, AT_REMOVEDIR) == 0 ? 0 : -errno;
    return result == -ENOENT ? 0 : result;
}

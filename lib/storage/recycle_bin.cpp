#include "storage/recycle_bin.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/autofd.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/shares.h"

namespace {

constexpr size_t kMessageBuffer = 4096;
// A service that takes longer than this is treated as absent.
constexpr int kReplyTimeoutMs = 30000;

struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};
struct ShareDeleter {
    void operator()(_smb_share_* share) const { Release_Share_List(share); }
};
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Only root or our own user may stand in for the device's service: anyone else could bind
// the host-wide name first and learn, or swallow, the files we delete.
bool IsTrustedPeer(int fd) {
    struct ucred peer;
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

}  // namespace

bool Is_Recycle_Enable(const char* path) {
    bool result = false;
    char* rawName = nullptr;
    int rc = Get_Share_Name_From_Path(1, path, &rawName);
    std::unique_ptr<char, FreeDeleter> name(rawName);
    if (rc < 0) {
        LogPrintf("Can't get the share name from path \"%s\". (%d)\n", path, rc);
        return false;
    }
    _smb_share_* rawShare = nullptr;
    rc = Get_Samba_Share(name.get(), &rawShare);
    std::unique_ptr<_smb_share_, ShareDeleter> share(rawShare);
    if (rc < 0) {
        LogPrintf("Can't get the share \"%s\". (%d)\n", name.get(), rc);
        return false;
    }
    result = (share->byFlags & kShareRecycleMask) != 0;
    return result;
}

int Recycle_Unlink(const char* path) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, kRecycleBinSocketName, strlen(kRecycleBinSocketName));

    AutoFD socketFD(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socketFD.fd < 0) {
        int result = -errno;
        LogPrintf("[Recycle_Unlink]: Can't open the IPC socket. (%d)\n", result);
        return result;
    }
    if (connect(socketFD.fd, reinterpret_cast<struct sockaddr*>(&address),
                kRecycleBinAddressLength) != 0) {
        int result = -errno;
        LogPrintf("[Recycle_Unlink]: Can't connect to the server. %s(%d)\n", strerror(-result),
                  result);
        return result;
    }
    if (!IsTrustedPeer(socketFD.fd)) {
        LogPrintf("[Recycle_Unlink]: The server is not run by root or this user.\n");
        return -ECONNREFUSED;
    }

    std::string request = std::string("1") + path;
    if (request.size() > kMessageBuffer - 1) {
        LogPrintf("[Recycle_Unlink]: Path too long for the service. (%d)\n", -ENAMETOOLONG);
        return -ENAMETOOLONG;
    }
    if (send(socketFD.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        int result = -errno;
        LogPrintf("[Recycle_Unlink]: Failed to send the msg. (%d)\n", result);
        return result;
    }

    char buffer[kMessageBuffer] = {};
    struct pollfd ready = {socketFD.fd, POLLIN, 0};
    int polled;
    do {
        polled = poll(&ready, 1, kReplyTimeoutMs);
    } while (polled < 0 && errno == EINTR);
    ssize_t count;
    int result;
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
    if (Is_Recycle_Enable(path)) {
        int recycled = Recycle_Unlink(path);
        if (recycled == 0 || recycled == -ENOENT) return 0;
    }
    int result = unlink(path) == 0 ? 0 : -errno;
    return result == -ENOENT ? 0 : result;
}

int Unlink_Folder(const char* path) {
    // The folder itself is opened without following a link, so a folder swapped for a link
    // meanwhile does not lead the walk elsewhere.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        int result = -errno;
        if (fd >= 0) close(fd);
        return result == -ENOENT ? 0 : result;
    }
    for (;;) {
        struct dirent* entry = readdir(dir.get());
        if (!entry) break;
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = Path_Join(path, name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems leave the type to a status query; a folder must not be sent
            // to unlink, or it would never go.
            struct stat status;
            if (lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) type = DT_DIR;
        }
        if (type == DT_DIR) {
            Unlink_Folder(child.c_str());
        } else {
            Unlink_File(child.c_str());
        }
    }
    int result = rmdir(path) == 0 ? 0 : -errno;
    return result == -ENOENT ? 0 : result;
}

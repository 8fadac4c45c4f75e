#include "base/local_socket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/autofd.h"
#include "base/log.h"
#include "base/throw.h"

namespace {

constexpr int kListenBacklog = 5;
constexpr int kConnectWaitMs = 5000;

// Server and client cut a long path the same way, so they meet even on a cut path.
socklen_t FillAddress(const std::string& path, sockaddr_un& address) {
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(address.sun_path));
}

bool IsFDReady(int fd, int timeout, short event) {
    pollfd entry{fd, event, 0};
    int ready = poll(&entry, 1, timeout);
    if (ready == 0) return false;
    if (ready < 0) THROW_SYSTEM_ERROR(errno);
    if (entry.revents & event) return true;
    if (entry.revents & POLLERR) THROW_RUNTIME_ERROR("POLLERR");
    if (entry.revents & POLLHUP) THROW_RUNTIME_ERROR("POLLHUP");
    if (entry.revents & POLLNVAL) THROW_RUNTIME_ERROR("POLLNVAL");
    return false;
}

}  // namespace

bool IsPeerTrusted(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

bool IsFDReadyToRead(int fd, int timeout) {
    return IsFDReady(fd, timeout, POLLIN);
}

bool IsFDReadyToWrite(int fd, int timeout) {
    return IsFDReady(fd, timeout, POLLOUT);
}

int BindLocalSocket(std::string path) {
    unlink(path.c_str());
    LogPrintf("LocalSocket %s\n", path.c_str());
    AutoFD fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) THROW_SYSTEM_ERROR(errno);
    sockaddr_un address;
    socklen_t length = FillAddress(path, address);
    if (bind(fd.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        THROW_SYSTEM_ERROR(errno);
    }
    // Before listening, so no client can connect while the file still has the umask's mode.
    if (chmod(address.sun_path, 0600) != 0) THROW_SYSTEM_ERROR(errno);
    if (listen(fd.fd, kListenBacklog) != 0) THROW_SYSTEM_ERROR(errno);
    LogPrintf("LocalSocket bind over\n");
    return fd.Release();
}

int AcceptLocalSocket(int fd, int timeout) {
    using std::chrono::steady_clock;
    // A poll time-out in real milliseconds, so the remaining wait is measured on the real
    // clock as well.
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout);
    int wait = timeout;
    for (;;) {
        if (!IsFDReadyToRead(fd, wait)) THROW_SYSTEM_ERROR_MSG(EAGAIN, "");
        // Close-on-exec: a tunnel child started while a client waits must not hold its connection.
        AutoFD client(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.fd < 0) THROW_SYSTEM_ERROR(errno);
        if (IsPeerTrusted(client.fd)) return client.Release();
        LogPrintf("LocalSocket peer refused\n");
        client.Close();
        if (timeout > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

int ConnectLocalSocket(std::string path) {
    AutoFD fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) THROW_SYSTEM_ERROR(errno);
    sockaddr_un address;
    socklen_t length = FillAddress(path, address);
    if (connect(fd.fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        LogPrintf("connected\n");
        return fd.Release();
    }
    int code = errno;
    if (code == EINPROGRESS) {
        if (IsFDReadyToWrite(fd.fd, kConnectWaitMs)) return fd.Release();
    }
    fd.Close();
    LogPrintf("connect %s failed\n", path.c_str());
    THROW_SYSTEM_ERROR(code);
}

Json SocketReadJson(int fd, int timeout) {
    if (!IsFDReadyToRead(fd, timeout)) THROW_GENERIC_ERROR_MSG(4, "read fd timeout");
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) THROW_SYSTEM_ERROR(errno);
    if (waiting <= 0) THROW_RUNTIME_ERROR("end of fd");
    std::vector<char> buffer(static_cast<size_t>(waiting) + 1, '\0');
    errno = 0;
    ssize_t got = read(fd, buffer.data(), static_cast<size_t>(waiting));
    if (got != waiting) {
        // A short read (two packets were waiting) sets no errno of its own.
        THROW_SYSTEM_ERROR(got < 0 && errno != 0 ? errno : EIO);
    }
    return Json::ParseString(std::string(buffer.data()));
}

void SocketWriteJson(int fd, Json json) {
    std::string text = json.ToJsonString(false);
    // A client that has gone away must cost an error, not the process (SIGPIPE).
    if (send(fd, text.c_str(), text.size() + 1, MSG_NOSIGNAL) < 0) THROW_SYSTEM_ERROR(errno);
}

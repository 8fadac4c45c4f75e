#include "base/local_socket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/autofd.h"
#include "base/log.h"
#include "base/throw.h"
#include "platform/user_entry.h"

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

bool IsPeerAdmitted(int fd, LocalPeers peers) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    if (peer.uid == geteuid()) return true;
    return peers == LocalPeers::kRootOrOwnUser && peer.uid == 0;
}

// The child's side of ConnectLocalSocketAsUser. Only async-signal-safe calls: the parent may
// have other threads, whose locks stay held for ever in the child. Sends the connected
// descriptor over `channel`, or the errno of the step that failed, and ends.
[[noreturn]] void ConnectInChild(int channel, uid_t uid, gid_t gid,
                                 const std::vector<gid_t>& groups, const sockaddr_un& address,
                                 socklen_t length) {
    int code = 0;
    int fd = -1;
    // Raw system calls change this thread's ids alone, which is all the child has.
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        syscall(SYS_setgid, gid) != 0 || syscall(SYS_setuid, uid) != 0) {
        code = errno;
    } else {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            code = errno;
        } else if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            code = errno;
            pollfd entry{fd, POLLOUT, 0};
            if (code == EINPROGRESS && poll(&entry, 1, kConnectWaitMs) == 1 &&
                (entry.revents & POLLOUT)) {
                code = 0;
            }
        }
    }
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{&code, sizeof(code)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (code == 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    _exit(sendmsg(channel, &message, MSG_NOSIGNAL) < 0 ? 1 : 0);
}

// Reads what ConnectInChild sent: the descriptor, or -1 with `code` set.
int ReceiveConnected(int channel, int& code) {
    code = EIO;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{&code, sizeof(code)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(code))) {
        code = EIO;
        return -1;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            memcpy(&fd, CMSG_DATA(header), sizeof(int));
            if (code == 0) return fd;
            close(fd);
        }
    }
    if (code == 0) code = EIO;
    return -1;
}

}  // namespace

bool IsPeerTrusted(int fd) {
    return IsPeerAdmitted(fd, LocalPeers::kRootOrOwnUser);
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

int AcceptLocalSocket(int fd, int timeout, LocalPeers peers) {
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
        if (IsPeerAdmitted(client.fd, peers)) return client.Release();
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
    std::optional<Json> message = SocketReadJsonOrEnd(fd, timeout);
    if (!message) THROW_RUNTIME_ERROR("end of fd");
    return std::move(*message);
}

std::optional<Json> SocketReadJsonOrEnd(int fd, int timeout) {
    if (!IsFDReadyToRead(fd, timeout)) THROW_GENERIC_ERROR_MSG(4, "read fd timeout");
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) THROW_SYSTEM_ERROR(errno);
    if (waiting <= 0) return std::nullopt;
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

int ConnectLocalSocketAsUser(const std::string& user, const std::string& path) {
    UserEntry entry;
    const int rc = Look_Up_User(user.c_str(), entry);
    if (rc != 0) THROW_SYSTEM_ERROR_MSG(rc, "No such user " + user);
    const uid_t uid = entry.record.pw_uid;
    if (geteuid() == uid) return ConnectLocalSocket(path);
    const gid_t gid = entry.record.pw_gid;
    // Looked up before the fork: the group database may allocate and take locks.
    const std::vector<gid_t> groups = User_Groups(entry.record.pw_name, gid);
    sockaddr_un address;
    const socklen_t length = FillAddress(path, address);

    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) THROW_SYSTEM_ERROR(errno);
    AutoFD ours(ends[0]);
    AutoFD theirs(ends[1]);
    // The child ends with _exit: the caller's buffered output never comes out twice.
    const pid_t pid = fork();
    if (pid < 0) THROW_SYSTEM_ERROR(errno);
    if (pid == 0) ConnectInChild(theirs.fd, uid, gid, groups, address, length);
    theirs.Close();
    int code = 0;
    AutoFD fd(ReceiveConnected(ours.fd, code));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd.fd >= 0) {
        LogPrintf("connected\n");
        return fd.Release();
    }
    LogPrintf("connect %s failed\n", path.c_str());
    THROW_SYSTEM_ERROR(code);
}

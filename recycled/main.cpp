// recycled: the recycle-bin service. Listens on the abstract local socket that the local
// folder's deletions use and moves each file it is handed into its share's "#Recycle"
// folder. Runs as root and serves every user, one request per connection; prints
// "listening" once it accepts connections and ends on SIGTERM or SIGINT.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/autofd.h"
#include "base/log.h"
#include "mover.h"
#include "storage/recycle_bin.h"

namespace {

constexpr size_t kMessageBuffer = 4096;
constexpr int kRequestTimeoutMs = 5000;

void Serve(int clientFD) {
    struct ucred peer;
    socklen_t length = sizeof(peer);
    if (getsockopt(clientFD, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
    struct pollfd ready = {clientFD, POLLIN, 0};
    if (poll(&ready, 1, kRequestTimeoutMs) <= 0) return;
    char buffer[kMessageBuffer] = {};
    ssize_t count = recv(clientFD, buffer, kMessageBuffer - 1, 0);
    if (count <= 0) return;
    int answer;
    std::string request(buffer, static_cast<size_t>(count));
    if (request.size() < 2 || request[0] != '1' || request[1] != '/' ||
        request.find('\0') != std::string::npos) {
        answer = EINVAL;
    } else {
        answer = RecycleFile(request.substr(1), peer.uid, peer.gid);
    }
    LogPrintf("Request of uid %u for %s: %d\n", static_cast<unsigned>(peer.uid),
              request.c_str() + 1, answer);
    std::string reply = std::to_string(answer);
    send(clientFD, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    AutoFD signalFD(signalfd(-1, &signals, SFD_CLOEXEC));

    AutoFD listenFD(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, kRecycleBinSocketName, strlen(kRecycleBinSocketName));
    if (listenFD.fd < 0 ||
        bind(listenFD.fd, reinterpret_cast<struct sockaddr*>(&address), kRecycleBinAddressLength) !=
            0 ||
        listen(listenFD.fd, 16) != 0) {
        LogPrintf("recycled: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    printf("listening\n");
    fflush(stdout);

    for (;;) {
        struct pollfd waits[2] = {{listenFD.fd, POLLIN, 0}, {signalFD.fd, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (waits[1].revents & POLLIN) return 0;
        if (waits[0].revents & POLLIN) {
            AutoFD client(accept4(listenFD.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.fd >= 0) Serve(client.fd);
        }
    }
}

// recycled: the recycle-bin service. Listens on the abstract local socket that the local
// folder's deletions use and moves each file it is handed into its share's "#Recycle"
// folder. Runs as root and serves every user, one request per connection; prints
// "listening" once it accepts connections and ends on SIGTERM or SIGINT. It takes no
// argument: "--help" prints the usage, anything else the usage on standard error (status 2).
//
// All clients are waited on together and each request is handled as soon as it arrives,
// so a client that connects and stays silent delays nobody: it is closed after its own
// wait, and one user's pile of idle connections only ever displaces that user's own.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/clock.h"
#include "base/log.h"
#include "mover.h"
#include "storage/recycle_bin.h"

namespace {

constexpr size_t kMessageBuffer = 4096;
constexpr auto kRequestWait = std::chrono::seconds(5);
// Connections waiting for their request: at most this many per user other than root, and
// this many in all (beyond it no new connection is taken until one ends).
constexpr size_t kClientsPerUser = 16;
constexpr size_t kClientsInAll = 512;
constexpr int kListenBacklog = 64;

using SteadyTime = std::chrono::steady_clock::time_point;

struct Client {
    explicit Client(int descriptor) : fd(descriptor) {}
    AutoFD fd;
    struct ucred peer {};
    SteadyTime deadline;
};

void Answer(Client& client) {
    char buffer[kMessageBuffer] = {};
    ssize_t count = recv(client.fd.fd, buffer, kMessageBuffer - 1, MSG_DONTWAIT);
    if (count <= 0) return;
    int answer;
    std::string request(buffer, static_cast<size_t>(count));
    if (request.size() < 2 || request[0] != '1' || request[1] != '/' ||
        request.find('\0') != std::string::npos) {
        answer = EINVAL;
    } else {
        answer = RecycleFile(request.substr(1), client.peer.uid, client.peer.gid);
    }
    LogPrintf("Request of uid %u for %s: %d\n", static_cast<unsigned>(client.peer.uid),
              request.c_str() + 1, answer);
    std::string reply = std::to_string(answer);
    // A client that does not read its reply is not waited for.
    send(client.fd.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Takes one waiting connection. A user other than root who already has the most
// connections allowed loses the oldest of them.
void Accept(int listenFD, std::list<Client>& clients) {
    int fd = accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Client& client = clients.emplace_back(fd);
    socklen_t length = sizeof(client.peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &client.peer, &length) != 0) {
        clients.pop_back();
        return;
    }
    client.deadline = Clock().SteadyNow() + kRequestWait;
    if (client.peer.uid == 0) return;
    size_t mine = 0;
    auto oldest = clients.end();
    for (auto it = clients.begin(); std::next(it) != clients.end(); ++it) {
        if (it->peer.uid != client.peer.uid) continue;
        if (mine++ == 0) oldest = it;
    }
    if (mine >= kClientsPerUser) clients.erase(oldest);
}

int Serve(int listenFD, int signalFD) {
    std::list<Client> clients;
    std::vector<struct pollfd> waits;
    for (;;) {
        const SteadyTime now = Clock().SteadyNow();
        clients.remove_if([&](const Client& client) { return client.deadline <= now; });
        waits.clear();
        waits.push_back({signalFD, POLLIN, 0});
        waits.push_back({clients.size() < kClientsInAll ? listenFD : -1, POLLIN, 0});
        int timeout = -1;
        for (const Client& client : clients) {
            waits.push_back({client.fd.fd, POLLIN, 0});
            auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now);
            timeout = timeout < 0 ? static_cast<int>(left.count())
                                  : std::min(timeout, static_cast<int>(left.count()));
        }
        if (poll(waits.data(), waits.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (waits[0].revents & POLLIN) return 0;
        size_t index = 2;
        for (auto it = clients.begin(); it != clients.end(); ++index) {
            if (waits[index].revents == 0) {
                ++it;
                continue;
            }
            // A request, or a client that has gone or failed: either way this connection
            // is done.
            if (waits[index].revents & POLLIN) Answer(*it);
            it = clients.erase(it);
        }
        if (waits[1].revents & POLLIN) Accept(listenFD, clients);
    }
}

void PrintUsage(FILE* stream, const char* program) {
    fprintf(stream,
            "Usage:\n\t%s\nRuns the recycle-bin service as root until SIGTERM or SIGINT; it "
            "takes no argument.\n",
            program);
}

}  // namespace

int main(int argc, char** argv) {
    // Only a run without arguments starts the service: a mistyped option must not bind the
    // host-wide name in place of the running service.
    if (argc > 1) {
        const bool bHelp = argc == 2 && strcmp(argv[1], "--help") == 0;
        PrintUsage(bHelp ? stdout : stderr, argv[0]);
        return bHelp ? 0 : 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    AutoFD signalFD(signalfd(-1, &signals, SFD_CLOEXEC));

    AutoFD listenFD(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    struct sockaddr_un address;
    socklen_t length = RecycleBinAddress(address);
    if (listenFD.fd < 0 ||
        bind(listenFD.fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0 ||
        listen(listenFD.fd, kListenBacklog) != 0) {
        LogPrintf("recycled: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    return Serve(listenFD.fd, signalFD.fd);
}

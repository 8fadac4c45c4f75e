#include "navix/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/autofd.h"
#include "base/local_socket.h"
#include "base/log.h"
#include "base/log_file.h"
#include "base/paths.h"
#include "navix/navix_url.h"
#include "navix/tunnel_log.h"

namespace {

constexpr int kAcceptWaitMs = 1000;
constexpr int kRequestWaitMs = 500;

std::string HomePart(const std::string& relative) {
    return Path_Join(Get_Home_Path(Get_Current_User()), relative);
}

// Two children that end together leave one SIGCHLD record: every ended child is reaped here,
// whichever record brought the news. The manager starts no children but its tunnels, so no
// other part of it waits for a status taken here.
void ReapChildren() {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        LogTunnelEnd(pid, status);
        SetWebRtcStat(pid, false);
    }
}

// One connection, one request. What cannot be read or answered closes the connection.
void ServeOneClient(int listenFD, const NavixSeams& seams) {
    AutoFD client;
    try {
        // Root's programs ask as the user (a child with the user's ids): a root peer could be
        // acting for another user through a link planted at that user's socket path.
        client.fd = AcceptLocalSocket(listenFD, kAcceptWaitMs, LocalPeers::kOwnUserOnly);
    } catch (const std::system_error& e) {
        // A client gone between the poll and the accept is no reason to stop serving.
        if (e.code().value() != EAGAIN) LogPrintf("accept failed %s\n", e.what());
        return;
    }
    try {
        std::optional<Json> request = SocketReadJsonOrEnd(client.fd, kRequestWaitMs);
        // Closed without a request: the client only saw that the manager listens, as its
        // starter does right after the start.
        if (!request) return;
        Json reply = DispatchRequest(std::move(*request), seams);
        LogPrintf("Response %s\n", reply.ToJsonString(false).c_str());
        SocketWriteJson(client.fd, reply);
    } catch (const std::exception&) {
    }
}

// Returns false when the loop must end.
bool HandleSignal(int signalFD) {
    signalfd_siginfo record{};
    const ssize_t got = read(signalFD, &record, sizeof record);
    if (got != static_cast<ssize_t>(sizeof record)) return false;
    LogPrintf("iSigFD %d\n", static_cast<int>(record.ssi_signo));
    switch (record.ssi_signo) {
        case SIGCHLD:
            ReapChildren();
            return true;
        case SIGTERM:
        case SIGINT:
            return false;
        case SIGUSR1:
            SetWebRtcStat(static_cast<int>(record.ssi_pid), true);
            return true;
        default:
            return true;
    }
}

void ServiceLoop(int signalFD, int listenFD, const NavixSeams& seams) {
    for (;;) {
        pollfd fds[2] = {{signalFD, POLLIN, 0}, {listenFD, POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if ((fds[0].revents & POLLIN) && !HandleSignal(signalFD)) return;
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (fds[1].revents & POLLIN) ServeOneClient(listenFD, seams);
    }
}

}  // namespace

void signal_handler(int) {}

int NavixManagerMain() {
    signal(SIGPIPE, signal_handler);
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, number);
    try {
        if (chdir(HomePart(".tarnwell").c_str()) != 0) {
            // Nothing here depends on the working folder.
        }
        // Both logs name devices and addresses: the user's alone.
        OpenLogFile(HomePart(".tarnwell/navix_manager_log.txt"), 0600);
        AutoFD tunnelLog(
            OpenLogDescriptor(HomePart(std::string(".tarnwell/") + kTunnelLogName), 0600));
        if (tunnelLog.fd < 0) LogPrintf("%s not opened: %s\n", kTunnelLogName, strerror(errno));
        NavixSeams seams;
        seams.iTunnelLogFD = tunnelLog.fd;
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
            LogPrintf("sigprocmask %s\n", strerror(errno));
        }
        AutoFD signalFD(signalfd(-1, &set, SFD_CLOEXEC));
        if (signalFD.fd >= 0) {
            AutoFD listenFD(BindLocalSocket(HomePart(".tarnwell/navix_socket")));
            ServiceLoop(signalFD.fd, listenFD.fd, seams);
        }
    } catch (const std::exception& e) {
        LogPrintf("navix_manager start failed: %s\n", e.what());
        mapNavixUrl.clear();
        return 1;
    }
    LogPrintf("exit\n");
    // Each entry kills and reaps its tunnel child, and logs it, while the log still works.
    mapNavixUrl.clear();
    return 0;
}

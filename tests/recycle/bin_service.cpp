/*
 * Plays the service side of the recycle bin's socket in three ways: a thread with a fixed reply, a
 * forked child under another user id, and the spawned real program. The first two bind through
 * BindBinName, and since the address is the same each time, one must be gone before the next can
 * start. Each constructor returns once its service is listening and throws otherwise, so a test
 * may connect straight away. The destructors stop the thread or reap the child.
 */
#include "bin_service.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "storage/recycle_bin.h"

extern char** environ;

int BindBinName() {
    // SOCK_SEQPACKET keeps message boundaries, so a single recv takes one whole request and no
    // length or end mark is needed.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    socklen_t length = RecycleBinAddress(address);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ScriptedBinService::ScriptedBinService(std::string reply) : strReply(std::move(reply)) {
    iListenFD = BindBinName();
    if (iListenFD < 0) throw std::runtime_error("cannot bind the bin service name");
    // The thread starts last, when the descriptor it polls is already valid.
    thread = std::thread([this] { Serve(); });
}

ScriptedBinService::~ScriptedBinService() {
    bStop = true;
    // Serve must have ended before the descriptor is closed, or it could poll a number that now
    // belongs to another file.
    thread.join();
    close(iListenFD);
}

std::vector<std::string> ScriptedBinService::Requests() {
    std::lock_guard<std::mutex> guard(mutexRequests);
    return vecRequests;
}

void ScriptedBinService::Serve() {
    while (!bStop) {
        struct pollfd ready = {iListenFD, POLLIN, 0};
        // The timeout lets an idle loop look at bStop every 50 ms, which bounds the wait in the
        // destructor.
        if (poll(&ready, 1, 50) <= 0) continue;
        int client = accept4(iListenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Counted before anything is read, so a client that connects and sends nothing still shows
        // up in Connections().
        ++iConnections;
        struct pollfd request = {client, POLLIN, 0};
        if (poll(&request, 1, 2000) > 0) {
            char buffer[4096];
            ssize_t count = recv(client, buffer, sizeof(buffer), 0);
            if (count > 0) {
                // The request is stored before the reply or the close, so a client call that has
                // returned with its answer can be looked up in Requests() at once.
                std::lock_guard<std::mutex> guard(mutexRequests);
                vecRequests.emplace_back(buffer, static_cast<size_t>(count));
            }
            // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process
            // with SIGPIPE.
            if (!strReply.empty()) send(client, strReply.data(), strReply.size(), MSG_NOSIGNAL);
        }
        close(client);
    }
}

ForeignBinService::ForeignBinService(uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        int fd = BindBinName();
        if (fd < 0) _exit(4);
        (void)!write(ready[1], "r", 1);
        struct pollfd waiting = {fd, POLLIN, 0};
        if (poll(&waiting, 1, 5000) <= 0) _exit(5);
        int client = accept(fd, nullptr, nullptr);
        struct pollfd request = {client, POLLIN, 0};
        if (poll(&request, 1, 2000) <= 0) _exit(0);
        char buffer[4096];
        ssize_t count = recv(client, buffer, sizeof(buffer), 0);
        if (count > 0) {
            // "0" claims the file is in the bin. Exit code 1 is kept for this one case, a request
            // that arrived; a client that hangs up without sending ends in 0.
            send(client, "0", 1, MSG_NOSIGNAL);
            _exit(1);
        }
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file here, and read
    // returns 0 instead of the awaited byte.
    close(ready[1]);
    char byte;
    struct pollfd waiting = {ready[0], POLLIN, 0};
    bool bound = poll(&waiting, 1, 5000) > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!bound) throw std::runtime_error("foreign service did not start");
}

bool ForeignBinService::GotRequest() {
    if (pid > 0) {
        waitpid(pid, &iStatus, 0);
        // The child can be reaped only once. A later call answers from iStatus, and the destructor
        // does not signal a process id that may have been reused.
        pid = -1;
    }
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1;
}

ForeignBinService::~ForeignBinService() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

RecycledProcess::RecycledProcess() {
    std::string program = std::string(TESTS_BINARY_DIR) + "/../recycled/recycled";
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {program.data(), nullptr};
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child holds the write end now, so its exit shows up below as end of file.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        pid = -1;
        throw std::runtime_error("cannot start " + program);
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The word may arrive in pieces, "listen" and then "ing", so the search runs over all the text
    // read so far. The short poll lets the deadline be checked even when nothing is printed.
    while (line.find("listening\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        struct pollfd waiting = {out[0], POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) continue;
        char buffer[64];
        ssize_t count = read(out[0], buffer, sizeof(buffer));
        if (count <= 0) break;
        line.append(buffer, static_cast<size_t>(count));
    }
    close(out[0]);
    if (line.find("listening\n") == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        throw std::runtime_error("recycled did not start listening");
    }
}

RecycledProcess::~RecycledProcess() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Waiting for the exit releases the socket name before the next test needs it.
        waitpid(pid, nullptr, 0);
    }
}

#include "python_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/autofd.h"
#include "child_process.h"
#include "python_interpreter.h"

extern char** environ;

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args,
                       const std::string& netns) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    AutoFD readEnd(pipeFds[0]);
    AutoFD writeEnd(pipeFds[1]);

    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    // -B: no bytecode files written into the source tree.
    argv.insert(argv.end(),
                {PythonInterpreter(), "-u", "-B", std::string(FAKES_DIR) + "/" + script});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    fdStdout.fd = readEnd.Release();
}

PythonPeer::~PythonPeer() {
    StopChildProcess(pid, std::chrono::seconds(3));
}

std::string PythonPeer::ReadLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto newline = strPending.find('\n');
        if (newline != std::string::npos) {
            std::string line = strPending.substr(0, newline);
            strPending.erase(0, newline + 1);
            strSeen += line + "\n";
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("the peer said no more; so far:\n" + strSeen);
        pollfd entry{fdStdout.fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fdStdout.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the peer ended; it said:\n" + strSeen + strPending);
        strPending.append(buffer, static_cast<size_t>(n));
    }
}

std::string PythonPeer::WaitFor(const std::string& prefix, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::string line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
        if (line.rfind(prefix, 0) == 0) return line;
    }
}

int PythonPeer::WaitForPort(std::chrono::milliseconds bound) {
    return std::stoi(WaitFor("listening ", bound).substr(10));
}

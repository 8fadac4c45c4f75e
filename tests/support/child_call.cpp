#include "child_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

ChildCall CallInChild(const std::function<void()>& body, std::chrono::milliseconds limit) {
    ChildCall call;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return call;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string error;
        try {
            body();
        } catch (const std::exception& raised) {
            error = raised.what();
            if (error.empty()) error = "exception";
        }
        ssize_t written = write(fds[1], error.data(), error.size());
        (void)written;
        _exit(0);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(fds[0]);
            return call;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    call.bEnded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof(buffer))) > 0;) {
        call.strError.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    return call;
}

std::vector<pid_t> ProcessesWithArgument(const std::string& program, const std::string& argument) {
    std::vector<pid_t> found;
    std::error_code unresolved;
    // The kernel names a process's program by its resolved path (/sbin is a link on Debian).
    std::filesystem::path resolved = std::filesystem::canonical(program, unresolved);
    if (unresolved) resolved = program;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) != resolved) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            if (cmdline.compare(at, end - at, argument) == 0) {
                found.push_back(std::atoi(name.c_str()));
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

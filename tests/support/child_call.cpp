#include "child_call.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

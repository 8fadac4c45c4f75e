#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

void StopChildProcess(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    constexpr auto kPoll = std::chrono::milliseconds(20);
    int status = 0;
    for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += kPoll) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(kPoll);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

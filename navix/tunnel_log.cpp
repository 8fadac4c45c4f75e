/*
 * Turns the raw wait status of a reaped tunnel child into one readable log line: a normal exit
 * first, then death by signal, else the bare number.
 */
#include "navix/tunnel_log.h"

#include <sys/wait.h>

#include <cstring>
#include <string>

#include "base/log.h"

void LogTunnelEnd(pid_t pid, int status) {
    std::string how;
    if (WIFEXITED(status)) {
        how = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        how = "signal " + std::to_string(WTERMSIG(status));
        // sigabbrev_np gives null for a number it has no name for, so the number is already
        // written; signal 9 reads "signal 9 (SIGKILL)".
        if (const char* name = sigabbrev_np(WTERMSIG(status)))
            how += std::string(" (SIG") + name + ")";
    } else {
        how = "wait status " + std::to_string(status);
    }
    LogPrintf("velmira_rtc %d ended, %s; its own log %s holds the detail\n", static_cast<int>(pid),
              how.c_str(), kTunnelLogName);
}

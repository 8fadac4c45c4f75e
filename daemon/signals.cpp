// The daemon's signal handlers. A handler may interrupt a thread that holds the log's lock or
// is inside stdio, so it takes no lock and calls nothing but write(2): its line is made
// before any signal can arrive.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "daemon/daemon.h"
#include "daemon/state.h"

namespace {

std::atomic<int> iSignalLogFD{-1};

struct SignalLine {
    int iSignal;
    char chText[48];
};

SignalLine lines[] = {{SIGTERM, ""}, {SIGINT, ""}, {SIGPIPE, ""}};

void WriteLine(int signal) {
    for (const SignalLine& line : lines) {
        if (line.iSignal != signal) continue;
        const size_t length = strlen(line.chText);
        ssize_t ignored = write(STDERR_FILENO, line.chText, length);
        const int fd = iSignalLogFD.load();
        if (fd >= 0) ignored = write(fd, line.chText, length);
        (void)ignored;
    }
}

void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

void sigint_handler(int signal) {
    WriteLine(signal);
    bRunning = false;
    g_bExitProgram = true;
}

void sigpipe_handler(int signal) {
    WriteLine(signal);
}

void SetSignalLogFD(int fd) {
    iSignalLogFD = fd;
}

void InstallSignalHandlers() {
    for (SignalLine& line : lines) {
        snprintf(line.chText, sizeof(line.chText),
                 line.iSignal == SIGPIPE ? "sigpipe_handler ignore %d\n" : "sigint_handler %d\n",
                 line.iSignal);
    }
    Install(SIGTERM, sigint_handler);
    Install(SIGINT, sigint_handler);
    Install(SIGPIPE, sigpipe_handler);
}

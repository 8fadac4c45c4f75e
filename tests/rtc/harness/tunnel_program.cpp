/*
 * Starts one child process with a chosen environment, network namespace and standard error, then
 * lets a test wait for its end, count its SIGUSR1s and read its log. The constructor installs the
 * signal handler, resets the shared counters, forks and execs; the handler counts only signals
 * whose sender is the pid in g_expected. WaitExit reaps the child and sets bReaped, which
 * WaitForSignal and the destructor consult so that a reaped pid is neither waited for nor killed
 * again. The state the handler touches is global because a signal handler has no object to work
 * on.
 */
#include "tunnel_program.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<pid_t> g_expected{-1};
std::atomic<int> g_signals{0};
// CLOCK_MONOTONIC nanoseconds of the first signal, 0 before it; steady_clock reads the same.
std::atomic<long long> g_firstSignalNs{0};

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// fetch_add returns the count before adding, so only the first matching signal sees 0 and stores
// its time; later ones just raise the count.
void CountSignal(int, siginfo_t* info, void*) {
    if (info->si_pid != g_expected.load()) return;
    if (g_signals.fetch_add(1) == 0) g_firstSignalNs.store(MonotonicNs());
}

void InstallCounter() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = CountSignal;
        // SA_SIGINFO selects the handler form that receives the sender's pid, which the filter
        // needs; SA_RESTART lets many interrupted system calls of the test process resume instead
        // of failing with EINTR.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace

TunnelProgram::TunnelProgram(const std::string& program, const std::optional<std::string>& info,
                             int nsFd, int standardError) {
    InstallCounter();
    int logFd = standardError;
    if (standardError < 0) {
        char logTemplate[] = "/tmp/tarnwell-velmira-rtc-XXXXXX";
        logFd = mkstemp(logTemplate);
        if (logFd < 0) throw std::runtime_error("mkstemp failed");
        strLogPath = logTemplate;
    }

    std::vector<std::string> environment;
    if (info) environment.push_back("WEBRTC_INFO=" + *info);
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    // envp holds pointers into the strings, so they are taken only after the last push_back;
    // growing the vector later could move the strings and leave the pointers dangling.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    g_signals.store(0);
    g_firstSignalNs.store(0);
    started = std::chrono::steady_clock::now();
    pid = fork();
    if (pid == 0) {
        // Only system calls between fork and exec: this process has other threads.
        dup2(logFd, STDERR_FILENO);
        if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // The child links up for seconds before it can signal: set long before that.
    g_expected.store(pid);
    if (standardError < 0) close(logFd);
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
}

TunnelProgram::~TunnelProgram() {
    if (pid > 0 && !bReaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
    g_expected.store(-1);
    if (!strLogPath.empty()) unlink(strLogPath.c_str());
}

std::optional<int> TunnelProgram::WaitExit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!bReaped) {
        // WNOHANG makes this a poll: 0 means still running, and the loop sleeps 10 ms between
        // tries. A bound of 0 still polls once, which WaitForSignal relies on.
        pid_t done = wait4(pid, &iStatus, WNOHANG, &usage);
        if (done == pid) {
            bReaped = true;
            break;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return iStatus;
}

int TunnelProgram::Signals() const {
    return g_signals.load();
}

bool TunnelProgram::WaitForSignal(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (Signals() == 0) {
        if (bReaped || std::chrono::steady_clock::now() >= deadline) return false;
        // An ended child still may have signalled just before; look once more after reaping.
        if (WaitExit(std::chrono::milliseconds(0))) return Signals() > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::optional<std::chrono::nanoseconds> TunnelProgram::SignalDelay() const {
    const long long at = g_firstSignalNs.load();
    if (at == 0) return std::nullopt;
    const long long start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    // Both times count from the same epoch, so 5,000,000,000 at the signal and 3,000,000,000 at
    // the start give a delay of 2 s.
    return std::chrono::nanoseconds(at - start);
}

std::string TunnelProgram::Log() const {
    if (strLogPath.empty()) return "";
    std::ifstream file(strLogPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

#include "config/execute_by.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/autofd.h"
#include "base/child_environment.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/trevik.h"
#include "platform/user_entry.h"

namespace {

// The child may only make async-signal-safe calls: the daemon that runs programs has many
// threads, and a lock (the log's, a stream's, the allocator's) held by one of them at the
// moment of the fork stays held for ever in the child. So the child never logs; it sends
// each failed step over a pipe and the parent writes the log lines once the child is reaped.
enum ChildStep : int { kSetgid = 1, kInitgroups, kSetuid, kExec };

struct ChildReport {
    int iStep;
    int iErrno;
};

void Report(int fd, int step, int code) {
    if (fd < 0) return;
    ChildReport report{step, code};
    // One small record into a pipe that nobody else fills: it fits at once or is lost.
    ssize_t written = write(fd, &report, sizeof(report));
    (void)written;
}

[[noreturn]] void FailChild(int fd, int step) {
    int code = errno;
    Report(fd, step, code);
    _exit(code);
}

std::string ErrorText(int code) {
    return std::generic_category().message(code);
}

void LogChildReports(int fd) {
    if (fd < 0) return;
    ChildReport report;
    while (read(fd, &report, sizeof(report)) == static_cast<ssize_t>(sizeof(report))) {
        const std::string text = ErrorText(report.iErrno);
        switch (report.iStep) {
            case kSetgid:
                LogPrintf("setgid %s\n", text.c_str());
                break;
            case kInitgroups:
                LogPrintf("initgroups %s\n", text.c_str());
                break;
            case kSetuid:
                LogPrintf("setuid %s\n", text.c_str());
                break;
            default:
                LogPrintf("execl failed %s\n", text.c_str());
                break;
        }
    }
}

// The user's name and passwd home for the program's environment; the calling process's own
// when no user is named.
std::vector<std::string> ProgramEnvironment(const char* user) {
    UserEntry entry;
    const int rc = user ? Look_Up_User(user, entry) : Look_Up_User(getuid(), entry);
    if (rc != 0) return Child_Environment(user ? user : "", "/");
    return Child_Environment(entry.record.pw_name, entry.record.pw_dir);
}

constexpr pid_t kTimedOut = -2;
// The longest real pause between two looks at the clock while a bounded child runs.
constexpr int kWaitSliceMs = 10;

// Waits for the child; a signal handler of the caller must not leave it unreaped while it
// still runs.
pid_t Reap(pid_t pid, int& status) {
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

// Waits for the child until `bound` has passed on the clock seam, then kills and reaps it.
// The child's end wakes the wait at once through its pidfd; the clock is read between short
// real waits, so that a test's scaled clock scales the bound and a fake clock that nobody
// moves leaves it open.
pid_t WaitWithin(pid_t pid, std::chrono::nanoseconds bound, int& status) {
    const auto deadline = Clock().SteadyNow() + bound;
    AutoFD pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited != 0 && !(waited < 0 && errno == EINTR)) return waited;
        if (Clock().SteadyNow() >= deadline) break;
        struct pollfd exited {
            pidfd.fd, POLLIN, 0
        };
        // Without a pidfd (an old kernel) this is a plain pause.
        poll(pidfd.fd >= 0 ? &exited : nullptr, pidfd.fd >= 0 ? 1 : 0, kWaitSliceMs);
    }
    kill(pid, SIGKILL);
    Reap(pid, status);
    return kTimedOut;
}

// Runs the program; with `bound`, a child still running when the bound has passed on the
// clock seam is killed and -ETIMEDOUT returned.
int Run(bool bCloseStd, const char* user, const char* path, std::vector<const char*> argv,
        std::optional<std::chrono::nanoseconds> bound) {
    argv.push_back(nullptr);

    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    bool bSwitch = false;
    std::vector<gid_t> groups;
    if (user) {
        int rc = Trevik_Get_User_Ids(user, &uid, &gid);
        if (rc != 0) {
            LogPrintf("Get_Nas_User_Ids fail %d\n", rc);
            return rc;
        }
        // The real id decides, as for the program's own view of who runs it.
        bSwitch = getuid() != uid;
        // Looked up before the fork: the group database may allocate and take locks.
        if (bSwitch) groups = User_Groups(user, gid);
    }

    // Never the caller's own: the web API's holds the request.
    std::vector<std::string> environment = ProgramEnvironment(user);
    std::vector<char*> envp = Environment_Pointers(environment);

    int pipeFds[2] = {-1, -1};
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) pipeFds[0] = pipeFds[1] = -1;
    AutoFD reportRead(pipeFds[0]);
    AutoFD reportWrite(pipeFds[1]);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        int code = errno;
        LogPrintf("fork fail %d\n", code);
        return -code;
    }
    if (pid == 0) {
        const int fd = reportWrite.fd;
        if (bCloseStd) {
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
            close(STDIN_FILENO);
        }
        if (bSwitch) {
            // Raw system calls: the child has one thread, and the C library's wrappers would
            // try to reach the parent's other threads, which do not exist here.
            if (syscall(SYS_setgid, gid) != 0) FailChild(fd, kSetgid);
            // Carrying on with the caller's supplementary groups would hand root's group
            // rights to the program: a denied setgroups (a user namespace) ends the child.
            if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
                FailChild(fd, kInitgroups);
            }
            if (syscall(SYS_setuid, uid) != 0) FailChild(fd, kSetuid);
        }
        execve(path, const_cast<char* const*>(argv.data()), envp.data());
        FailChild(fd, kExec);
    }
    reportWrite.Close();

    int status = 0;
    pid_t waited = bound ? WaitWithin(pid, *bound, status) : Reap(pid, status);
    int waitErrno = errno;
    LogChildReports(reportRead.fd);
    if (waited == kTimedOut) {
        LogPrintf("Process %s killed after %lld ms\n", path,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(*bound).count()));
        return -ETIMEDOUT;
    }
    if (waited != pid) {
        LogPrintf("waitpid failed %s\n", ErrorText(waitErrno).c_str());
        return -waitErrno;
    }
    if (status != 0) {
        LogPrintf("Process WIFEXITED %d\n", WIFEXITED(status) ? 1 : 0);
        LogPrintf("Process WEXITSTATUS %d\n", WEXITSTATUS(status));
        LogPrintf("Process WIFSIGNALED %d\n", WIFSIGNALED(status) ? 1 : 0);
        LogPrintf("Process exited %d\n", status);
    }
    return status;
}

}  // namespace

int Execute_By(bool bCloseStd, const char* user, const char* path, const char* argv0, ...) {
    std::vector<const char*> argv{argv0};
    va_list args;
    va_start(args, argv0);
    while (const char* arg = va_arg(args, const char*)) argv.push_back(arg);
    va_end(args);
    return Run(bCloseStd, user, path, std::move(argv), std::nullopt);
}

int Execute_By_Within(std::chrono::nanoseconds bound, bool bCloseStd, const char* user,
                      const char* path, const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    for (const std::string& arg : argv) args.push_back(arg.c_str());
    return Run(bCloseStd, user, path, std::move(args), bound);
}

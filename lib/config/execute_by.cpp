#include "config/execute_by.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/autofd.h"
#include "base/log.h"
#include "platform/trevik.h"
#include "platform/user_entry.h"

extern char** environ;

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

}  // namespace

int Execute_By(bool bCloseStd, const char* user, const char* path, const char* argv0, ...) {
    std::vector<const char*> argv{argv0};
    va_list args;
    va_start(args, argv0);
    while (const char* arg = va_arg(args, const char*)) argv.push_back(arg);
    va_end(args);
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
        execve(path, const_cast<char* const*>(argv.data()), environ);
        FailChild(fd, kExec);
    }
    reportWrite.Close();

    int status = 0;
    pid_t waited;
    // A signal handler of the caller must not leave the child unreaped while it still runs.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    int waitErrno = errno;
    LogChildReports(reportRead.fd);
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

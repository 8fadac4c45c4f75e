#include "stand_in_daemon.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

pid_t StartStandInDaemon(const std::string& program, uid_t uid, gid_t gid, bool bIgnoreTerm) {
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::filesystem::copy_file("/bin/sleep", program,
                               std::filesystem::copy_options::overwrite_existing);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (bIgnoreTerm) signal(SIGTERM, SIG_IGN);
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        execl(program.c_str(), "tarnwell_onedrived", "600", nullptr);
        _exit(127);
    }
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 400; ++i) {
        std::error_code error;
        if (std::filesystem::read_symlink(exe, error) == program) return pid;
        usleep(5000);
    }
    pid_t started = pid;
    StopStandInDaemon(started);
    return -1;
}

int StandInEndingSignal(pid_t& pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return 0;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

void StopStandInDaemon(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

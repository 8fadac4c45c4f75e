#pragma once
// Pid files in a user's folders, which root hands to "/sbin/start-stop-daemon". The user can
// put anything at such a path: a FIFO whose reader blocks for good, a link, a huge file, or a
// pid that now belongs to another process, such as another connection's daemon after the
// pids started low again. start-stop-daemon reads the file without O_NONBLOCK and matches
// only the program and the pid, so every run of it on such a file goes through
// RunStartStopDaemon: the file is checked first, and the run is bounded for what changes
// after the check.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The process that a pid file must name.
struct PidFileDaemon {
    // The program given to start-stop-daemon with "-x".
    std::string strProgram;
    // The arguments after the program's name, as start-stop-daemon starts it; unset when the
    // daemon is another application's, whose command line we do not know.
    std::optional<std::vector<std::string>> optArgs;
};

// A start-stop-daemon run that has not ended by then is killed.
constexpr std::chrono::seconds kStartStopBound{30};

// Leaves at `path` (in `user`'s folders) either nothing or a small regular file whose pid
// /proc shows as the daemon: its program (also when an upgrade replaced the program file
// since it started), the user's uid as its real uid and, when the daemon's arguments are
// known, exactly those. A process caught between two states (an exec or a start under way)
// keeps the file too: start-stop-daemon matches it no more than we do. Anything else is
// removed as the user: a file that is not a small regular one, an unreadable one, one
// without a pid, or a pid of another process or of none. The file is opened as the user
// without blocking and without following a link. Raises nothing: what cannot be checked or
// removed is logged and left to the bound of the run that follows.
void CheckPidFile(const std::string& user, const std::string& path, const PidFileDaemon& daemon);

// CheckPidFile on `pidPath`, then "/sbin/start-stop-daemon" (argv[0] "start-stop-daemon",
// then `args`) as the user through Execute_By_Within with kStartStopBound. Returns its
// result: -ETIMEDOUT when the run was killed at the bound.
int RunStartStopDaemon(const std::string& user, const std::string& pidPath,
                       const PidFileDaemon& daemon, bool bCloseStd,
                       const std::vector<std::string>& args);

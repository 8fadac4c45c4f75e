#include "control/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <system_error>

#include "base/as_user.h"
#include "base/autofd.h"
#include "base/bounded_read.h"
#include "base/log.h"
#include "config/execute_by.h"
#include "platform/user_entry.h"

namespace {

constexpr const char* kStartStopDaemon = "/sbin/start-stop-daemon";
// Enough of the file for any pid with the spaces around it.
constexpr size_t kPidTextBytes = 64;
// The command lines compared are a program path and a few short arguments.
constexpr size_t kMaxCmdlineBytes = 8192;
constexpr const char* kDeleted = " (deleted)";

// What the file at a pid path is, as far as the user could open it.
struct PidFileLook {
    bool bPresent = false;
    bool bUsable = false;
    // An error of the open that leaves the file unknown.
    int iError = 0;
    std::string strText;
};

// Errors of the open that describe the file itself (a link, a FIFO without a writer that the
// kernel refuses, a socket, a device, a lease held against us, a mode that shuts the user
// out). Other errors (out of descriptors or memory) say nothing about it, and the file stays.
bool FileIsTheCause(int code) {
    switch (code) {
        case ELOOP:
        case ENXIO:
        case ENODEV:
        case EACCES:
        case EPERM:
        case EWOULDBLOCK:
        case EISDIR:
        case ETXTBSY:
        case EOVERFLOW:
            return true;
        default:
            return false;
    }
}

PidFileLook LookAsUser(const std::string& user, const std::string& path) {
    PidFileLook look;
    AsUser asUser(user);
    AutoFD fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0) {
        const int code = errno;
        look.bPresent = code != ENOENT;
        if (look.bPresent && !FileIsTheCause(code)) look.iError = code;
        return look;
    }
    look.bPresent = true;
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > kUserFileBound) {
        return look;
    }
    char buffer[kPidTextBytes];
    const ssize_t got = read(fd.fd, buffer, sizeof(buffer));
    if (got < 0) return look;
    look.bUsable = true;
    look.strText.assign(buffer, static_cast<size_t>(got));
    return look;
}

// The pid as start-stop-daemon reads it ("%d": spaces, a sign, digits); 0 when there is none.
pid_t ParsePid(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const size_t start = at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == digits) return 0;
    errno = 0;
    const long long value = std::strtoll(text.c_str() + start, nullptr, 10);
    if (errno != 0 || value <= 0 || value > INT_MAX) return 0;
    return static_cast<pid_t>(value);
}

void RemoveAsUser(const std::string& user, const std::string& path) {
    AsUser asUser(user);
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
    if (errno == EISDIR && rmdir(path.c_str()) == 0) return;
    const std::string error = std::generic_category().message(errno);
    LogPrintf("Cannot remove pid file %s: %s\n", path.c_str(), error.c_str());
}

// At most `limit` bytes of a /proc file; unset when it cannot be read or is longer.
std::optional<std::string> ReadProcFile(const std::string& path, size_t limit) {
    AutoFD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return std::nullopt;
    std::string text(limit + 1, '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = read(fd.fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    if (have > limit) return std::nullopt;
    text.resize(have);
    return text;
}

// What /proc shows of the process that a pid file names.
enum class PidVerdict {
    kDaemon,
    // Another process, or none: start-stop-daemon must not be handed the pid.
    kOther,
    // Caught between two states (an exec under way, an exit not yet reaped, start-stop-daemon
    // not yet turned into the daemon): start-stop-daemon's own match of the program fails on
    // it as well, and a later look decides.
    kUndecided,
};

// The program a process runs, as the kernel names it (its resolved path); unset while it
// cannot be read.
std::optional<std::string> ProcessProgram(const std::string& proc) {
    char link[PATH_MAX + 1];
    const ssize_t length = readlink((proc + "/exe").c_str(), link, PATH_MAX);
    if (length < 0) return std::nullopt;
    std::string exe(link, static_cast<size_t>(length));
    // An upgrade that replaced the program file leaves its running daemon behind.
    const size_t suffix = strlen(kDeleted);
    if (exe.size() > suffix && exe.compare(exe.size() - suffix, suffix, kDeleted) == 0) {
        exe.resize(exe.size() - suffix);
    }
    return exe;
}

std::string Resolved(const std::string& program) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(program.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : program;
}

std::optional<uid_t> RealUid(const std::string& proc) {
    const std::optional<std::string> status = ReadProcFile(proc + "/status", kMaxCmdlineBytes);
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long long real = -1;
        if (!(fields >> real) || real < 0) return std::nullopt;
        return static_cast<uid_t>(real);
    }
    return std::nullopt;
}

// The arguments after the program's name; unset while they cannot be read, or before an
// exec under way has set them up.
std::optional<std::vector<std::string>> Arguments(const std::string& proc) {
    const std::optional<std::string> cmdline = ReadProcFile(proc + "/cmdline", kMaxCmdlineBytes);
    if (!cmdline || cmdline->empty()) return std::nullopt;
    std::vector<std::string> words;
    for (size_t at = 0; at < cmdline->size();) {
        size_t end = cmdline->find('\0', at);
        if (end == std::string::npos) end = cmdline->size();
        words.push_back(cmdline->substr(at, end - at));
        at = end + 1;
    }
    words.erase(words.begin());
    return words;
}

PidVerdict Judge(pid_t pid, uid_t uid, const PidFileDaemon& daemon) {
    if (pid <= 0) return PidVerdict::kOther;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::optional<std::string> program = ProcessProgram(proc);
    if (!program) {
        struct stat st;
        const bool bGone = lstat(proc.c_str(), &st) != 0 && errno == ENOENT;
        return bGone ? PidVerdict::kOther : PidVerdict::kUndecided;
    }
    const std::optional<uid_t> realUid = RealUid(proc);
    if (!realUid) return PidVerdict::kUndecided;
    if (*realUid != uid) return PidVerdict::kOther;
    if (*program != Resolved(daemon.strProgram)) {
        // start-stop-daemon writes the pid of a background start before its child has
        // become the daemon; the file is then the start's own.
        return *program == Resolved(kStartStopDaemon) ? PidVerdict::kUndecided : PidVerdict::kOther;
    }
    if (!daemon.optArgs) return PidVerdict::kDaemon;
    const std::optional<std::vector<std::string>> args = Arguments(proc);
    if (!args) return PidVerdict::kUndecided;
    return *args == *daemon.optArgs ? PidVerdict::kDaemon : PidVerdict::kOther;
}

}  // namespace

void CheckPidFile(const std::string& user, const std::string& path, const PidFileDaemon& daemon) {
    UserEntry entry;
    if (Look_Up_User(user.c_str(), entry) != 0) {
        // Nothing runs as a user without ids: start-stop-daemon is refused as well.
        LogPrintf("Pid file %s not checked: no user %s\n", path.c_str(), user.c_str());
        return;
    }
    PidFileLook look;
    try {
        look = LookAsUser(user, path);
    } catch (const std::system_error& error) {
        LogPrintf("Pid file %s not checked: %s\n", path.c_str(), error.what());
        return;
    }
    if (look.iError != 0) {
        const std::string error = std::generic_category().message(look.iError);
        LogPrintf("Pid file %s not checked: %s\n", path.c_str(), error.c_str());
        return;
    }
    if (!look.bPresent) return;
    if (look.bUsable) {
        const pid_t pid = ParsePid(look.strText);
        if (Judge(pid, entry.record.pw_uid, daemon) != PidVerdict::kOther) return;
        LogPrintf("Pid file %s names no daemon of its own (pid %d): removed\n", path.c_str(),
                  static_cast<int>(pid));
    } else {
        LogPrintf("Pid file %s is not a small regular file: removed\n", path.c_str());
    }
    try {
        RemoveAsUser(user, path);
    } catch (const std::system_error& error) {
        LogPrintf("Pid file not removed: %s\n", error.what());
    }
}

int RunStartStopDaemon(const std::string& user, const std::string& pidPath,
                       const PidFileDaemon& daemon, bool bCloseStd,
                       const std::vector<std::string>& args) {
    CheckPidFile(user, pidPath, daemon);
    std::vector<std::string> argv{"start-stop-daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Execute_By_Within(kStartStopBound, bCloseStd, user.c_str(), kStartStopDaemon, argv);
}

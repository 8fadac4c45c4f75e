#include "control/daemon_control.h"

#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <list>
#include <stdexcept>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/throw.h"
#include "base/user_lock.h"
#include "config/connection_conf.h"
#include "control/pid_file.h"
#include "control/start_list.h"
#include "platform/user_entry.h"

namespace {

constexpr int kLockExclusive = 2;
constexpr long kPollMs = 50;
constexpr int kStartWaitMs = 5000;
constexpr int kUserStopTimeoutMs = 20000;
// What one user's connections may take of a start or stop of every user, checked before each
// of them: the next users' daemons wait at most this and the bounds of one connection's run.
constexpr std::chrono::seconds kUserWalkBudget{60};

std::string PidPath(const std::string& user, int connection_id) {
    return ConnectionConf::GetConnectionDir(user, connection_id) + "/pid";
}

// The calls of start-stop-daemon for the connection's daemon, each as the user, each on a
// checked pid file and bounded. A pid file counts only when it names this connection's
// daemon: the program started as start-stop-daemon starts it, with the connection id as its
// only argument, running as the user.
struct StartStopCall {
    StartStopCall(const std::string& user, int connection_id)
        : strUser(user),
          strDaemon(Get_Daemon_Path()),
          strPid(PidPath(user, connection_id)),
          strId(std::to_string(connection_id)),
          daemon{strDaemon, std::vector<std::string>{strId}} {}

    int Start() const { return Run(false, {"-mqbS", "-x", strDaemon, "-p", strPid, "--", strId}); }
    int Test() const { return Run(true, {"-qtK", "-x", strDaemon, "-p", strPid}); }
    int Stop() const { return Run(true, {"-qK", "-x", strDaemon, "-p", strPid}); }
    // start-stop-daemon takes the signal's name without "SIG" and refuses other spellings.
    int Kill() const { return Run(true, {"-qK", "-s", "KILL", "-x", strDaemon, "-p", strPid}); }

    int Run(bool bCloseStd, const std::vector<std::string>& args) const {
        return RunStartStopDaemon(strUser, strPid, daemon, bCloseStd, args);
    }

    std::string strUser;
    std::string strDaemon;
    std::string strPid;
    std::string strId;
    PidFileDaemon daemon;
};

// A run killed at its bound leaves the connection in a state nobody knows: a failure.
void CheckNotKilled(int result, const char* call) {
    if (result == -ETIMEDOUT) {
        THROW_SYSTEM_ERROR_MSG(ETIMEDOUT,
                               std::string("start-stop-daemon ") + call + " did not end in time");
    }
}

void CheckStartResult(int result) {
    if (result == 0) return;
    CheckNotKilled(result, "start");
    if (result < 0) THROW_SYSTEM_ERROR_MSG(-result, "start-stop-daemon could not be run");
    // 1 is "nothing done": the daemon already runs.
    if (WIFEXITED(result) && WEXITSTATUS(result) == 1) return;
    const int status = WIFEXITED(result) ? WEXITSTATUS(result) : 128 + WTERMSIG(result);
    THROW_RUNTIME_ERROR("start-stop-daemon start failed with status " + std::to_string(status));
}

using ConnectionAction = std::function<void(const std::string&, int)>;

// Walks every connection of every listed user, collecting failures instead of stopping.
void WalkStartList(const char* verb, const ConnectionAction& action) {
    std::string failures;
    auto note = [&](const std::string& what, const std::exception& error) {
        failures += (failures.empty() ? "" : "; ") + what + ": " + error.what();
    };
    std::vector<std::string> others;
    for (const std::string& user : ReadStartList(&others)) {
        std::list<ConnectionConf> connections;
        try {
            connections = ConnectionConf::GetUserConnectionList(user);
        } catch (const std::exception& error) {
            note("user " + user, error);
            continue;
        }
        const auto deadline = Clock().SteadyNow() + kUserWalkBudget;
        for (const ConnectionConf& conf : connections) {
            if (Clock().SteadyNow() >= deadline) {
                note("user " + user + " connection " + std::to_string(conf.iConnectionID),
                     std::runtime_error("the user's time is spent"));
                continue;
            }
            try {
                action(user, conf.iConnectionID);
            } catch (const std::exception& error) {
                note("user " + user + " connection " + std::to_string(conf.iConnectionID), error);
            }
        }
    }
    // Like an unknown user, an entry that names no one is skipped, not the end of the walk.
    for (const std::string& other : others) note("entry " + other, std::runtime_error("no user"));
    if (!failures.empty()) THROW_RUNTIME_ERROR(std::string(verb) + " failed for " + failures);
}

}  // namespace

std::string Get_Daemon_Path() {
    return Get_App_Bin_Dir() + "/tarnwell";
}

DaemonControlLock::DaemonControlLock(std::string user, int connection_id) {
    const std::string path =
        ConnectionConf::GetConnectionDir(user, connection_id) + "/control_lock";
    lock = LockAsUser(user, path, kLockExclusive, kUserLockFileMode);
}

void StartConnectionDaemon(std::string user, int connection_id) {
    DaemonControlLock lock(user, connection_id);
    CheckStartResult(StartStopCall(user, connection_id).Start());
    // The background start returns before the daemon runs; a second start meanwhile would
    // leave two daemons behind one pid file.
    for (int waited = 0; !IsConnectionDaemonRunning(user, connection_id); waited += kPollMs) {
        if (waited >= kStartWaitMs) THROW_RUNTIME_ERROR("Daemon not running after start");
        ClockSleepMilliseconds(kPollMs);
    }
}

bool IsConnectionDaemonRunning(std::string user, int connection_id) {
    return StartStopCall(user, connection_id).Test() == 0;
}

void StopConnectionDaemon(std::string user, int connection_id, int timeout_ms) {
    UserEntry entry;
    if (Look_Up_User(user.c_str(), entry) == ENOENT) return;
    DaemonControlLock lock(user, connection_id);
    const StartStopCall call(user, connection_id);
    CheckNotKilled(call.Stop(), "stop");
    bool bRunning = IsConnectionDaemonRunning(user, connection_id);
    for (int count = 0; bRunning && count * kPollMs < timeout_ms; ++count) {
        LogPrintf("Waitting daemon stop.\n");
        ClockSleepMilliseconds(kPollMs);
        bRunning = IsConnectionDaemonRunning(user, connection_id);
    }
    if (bRunning) {
        LogPrintf("Timeout send sigkill\n");
        CheckNotKilled(call.Kill(), "kill");
    }
    LogPrintf("Daemon stoped.\n");
}

void StartDaemon(std::string user) {
    for (const ConnectionConf& conf : ConnectionConf::GetUserConnectionList(user)) {
        StartConnectionDaemon(user, conf.iConnectionID);
    }
}

void StopUserDaemon(std::string user) {
    for (const ConnectionConf& conf : ConnectionConf::GetUserConnectionList(user)) {
        StopConnectionDaemon(user, conf.iConnectionID, kUserStopTimeoutMs);
    }
}

void StartAllDaemon() {
    WalkStartList("start",
                  [](const std::string& user, int id) { StartConnectionDaemon(user, id); });
}

void StopAllDaemon() {
    WalkStartList("stop", [](const std::string& user, int id) {
        StopConnectionDaemon(user, id, kUserStopTimeoutMs);
    });
}

#include "lumora/navix_client.h"

#include <sys/file.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/clock.h"
#include "base/fdlock.h"
#include "base/local_socket.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/throw.h"
#include "base/user_lock.h"
#include "config/execute_by.h"
#include "control/pid_file.h"
#include "net/http_client.h"
#include "net/peer_key.h"
#include "platform/trevik.h"

namespace {

constexpr int kConnectTries = 10;
constexpr long kConnectPauseMs = 100;
// A search takes tens of seconds when it must: a lookup bounded at a minute, probes of ten
// seconds each, then the relay's probe.
constexpr int kReplyWaitMs = 120000;

std::string SettingsPath(const std::string& user, const char* relative) {
    return Path_Join(Get_Home_Path(user), std::string(".tarnwell/") + relative);
}

// Worked out at each call: the application folder is a setting.
std::string ManagerProgram() {
    return Get_App_Bin_Dir() + "/navix_manager";
}

// The pid file lies in the user's folder: it counts only when /proc shows the manager's
// program, run by the user, without arguments.
int RunStartStop(const std::string& user, bool bCloseStd, const char* action) {
    const std::string program = ManagerProgram();
    const std::string pid = SettingsPath(user, "navix_manager.pid");
    const PidFileDaemon daemon{program, std::vector<std::string>{}};
    return RunStartStopDaemon(user, pid, daemon, bCloseStd, {action, "-x", program, "-p", pid});
}

Json Ask(const std::string& user, const char* act, const std::string& navix,
         bool trustAnew = false) {
    StartNavixManager(user);
    AutoFD fd(ConnectLocalSocketAsUser(user, SettingsPath(user, "navix_socket")));
    Json request;
    request.AddObject("act", Json(act));
    request.AddObject("navix", Json(navix));
    if (trustAnew) request.AddObject("trust_anew", Json(true));
    LogPrintf("jRequest %s\n", request.ToJsonString(false).c_str());
    SocketWriteJson(fd.fd, request);
    Json reply = SocketReadJson(fd.fd, kReplyWaitMs);
    LogPrintf("jResponse %s\n", reply.ToJsonString(false).c_str());
    return reply;
}

}  // namespace

bool IsNavixManagerRunning(std::string user) {
    bool running = false;
    try {
        running = RunStartStop(user, true, "-qtK") == 0;
    } catch (const std::exception& e) {
        // An unknown user or home: no manager of his can be running.
        LogPrintf("IsNavixManagerRunning %s\n", e.what());
    }
    LogPrintf("IsNavixManagerRunning(%d)\n", running ? 1 : 0);
    return running;
}

void StartNavixManager(std::string user) {
    const std::string dir = Path_Join(Get_Home_Path(user), ".tarnwell");
    uid_t uid = 0;
    gid_t gid = 0;
    if (Trevik_Get_User_Ids(user.c_str(), &uid, &gid) != 0) THROW_RUNTIME_ERROR("Get_User_Ids");
    Execute_By(false, user.c_str(), "/bin/mkdir", "mkdir", "-p", dir.c_str(), nullptr);
    // The user's own lock, opened as the user: whoever else could open it could keep his
    // manager from starting, and a link there must reach no more than the user could.
    const std::unique_ptr<FDLock> lock =
        LockAsUser(user, Path_Join(dir, "navix_manager.lock"), LOCK_EX, kUserLockFileMode);
    if (IsNavixManagerRunning(user)) return;
    const std::string program = ManagerProgram();
    const std::string pid = Path_Join(dir, "navix_manager.pid");
    LogPrintf("StartNavixManager\n");
    LogPrintf("setuidgid %s %s %s %s %s %s %s\n", user.c_str(), "start-stop-daemon", "-mqbS", "-x",
              program.c_str(), "-p", pid.c_str());
    RunStartStop(user, false, "-mqbS");
    const std::string socketPath = Path_Join(dir, "navix_socket");
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        try {
            AutoFD probe(ConnectLocalSocketAsUser(user, socketPath));
            return;
        } catch (const std::runtime_error&) {
        }
        ClockSleepMilliseconds(kConnectPauseMs);
        LogPrintf("waitting daemon\n");
    }
}

NavixAddress Get_Navix_Url(std::string user, std::string navix, bool trustAnew) {
    const Json reply = Ask(user, "get_navix_url", navix, trustAnew);
    if (!reply.Get("success").ToBoolean()) {
        if (reply.Has("key_changed") && reply.Get("key_changed").ToBoolean()) {
            THROW_LOGGED(PeerKeyChanged(), "Throw PeerKeyChanged %s\n", navix.c_str());
        }
        const std::string message = reply.Get("error_msg").ToString();
        LogPrintf("Get_Navix_Url failed\n");
        THROW_LOGGED(HttpException(message), "Throw HttpException %s\n", message.c_str());
    }
    NavixAddress address;
    address.strUrl = reply.Get("url").ToString();
    address.bVerifySSL = reply.Get("verify_ssl").ToBoolean();
    if (reply.Has("cert_pin")) address.strPin = reply.Get("cert_pin").ToString();
    return address;
}

void Check_Navix_Url(std::string user, std::string navix) {
    Ask(user, "check_navix_url", navix);
}

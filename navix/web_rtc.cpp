#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/autofd.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/throw.h"
#include "navix/navix_url.h"

namespace {

constexpr int kMaxWebRtcFailures = 6;
constexpr time_t kWebRtcRestartSeconds = 30;

// The start information in the order of the child's contract: the lookup's
// "signaling_url", "stun_urls", "proxy_port_http", then the port to listen on.
Json StartInformation(const Json& fromLookup, int port) {
    Json start;
    for (const char* key : {"signaling_url", "stun_urls", "proxy_port_http"}) {
        Json value = fromLookup[key];
        if (value) start.AddObject(key, value);
    }
    start.AddObject("local_port", Json(port));
    return start;
}

// Spawn attributes that give the child a clean slate: the manager blocks the signals it reads
// through its signal descriptor, and a child that inherited that mask could not be ended by
// SIGTERM nor learn of its own children.
class CleanSpawnAttributes {
  public:
    CleanSpawnAttributes() {
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGPIPE}) {
            sigaddset(&defaults, number);
        }
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
    CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

    const posix_spawnattr_t* Get() const { return &attributes; }

  private:
    posix_spawnattr_t attributes;
};

// The child's standard error made the tunnels' log file, when the manager has one: the
// manager's own standard error leads nowhere once it runs as a daemon.
class TunnelFileActions {
  public:
    explicit TunnelFileActions(int logFD) {
        posix_spawn_file_actions_init(&actions);
        if (logFD >= 0) posix_spawn_file_actions_adddup2(&actions, logFD, STDERR_FILENO);
    }
    ~TunnelFileActions() { posix_spawn_file_actions_destroy(&actions); }
    TunnelFileActions(const TunnelFileActions&) = delete;
    TunnelFileActions& operator=(const TunnelFileActions&) = delete;

    const posix_spawn_file_actions_t* Get() const { return &actions; }

  private:
    posix_spawn_file_actions_t actions;
};

}  // namespace

int GetFreePort() {
    AutoFD sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    // The tunnel listens on loopback only; a port free there is what it needs.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        THROW_SYSTEM_ERROR_MSG(errno, "bind failed");
    }
    socklen_t length = sizeof address;
    if (getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        THROW_SYSTEM_ERROR_MSG(errno, "getsockname failed");
    }
    return ntohs(address.sin_port);
}

void NavixUrl::ConnectWebRtc() {
    tWebRtcStartTime = ClockTime();
    bWebRtcConnected = false;
    Json& info = navixInfo.jsonWebRtcInfo;
    if (!info.Has("signaling_url") || !info.Has("stun_urls")) {
        LogPrintf("jsonWebRtcInfo has no signaling_url stun_urls\n");
        return;
    }
    const int port = GetFreePort();
    if (iWebRtcPid > 0) {
        // Not waited for: its SIGCHLD reaps it, and no longer recorded it changes no entry.
        Kill(iWebRtcPid);
        iWebRtcPid = -1;
    }
    std::string environment = "WEBRTC_INFO=" + StartInformation(info, port).ToJsonString(false);
    const std::string program = Get_App_Bin_Dir() + "/velmira_rtc";
    char argument0[] = "velmira_rtc";
    char* argv[] = {argument0, nullptr};
    char* envp[] = {environment.data(), nullptr};
    pid_t pid = -1;
    const CleanSpawnAttributes attributes;
    const TunnelFileActions actions(seams.iTunnelLogFD);
    const int result =
        posix_spawn(&pid, program.c_str(), actions.Get(), attributes.Get(), argv, envp);
    if (result != 0) {
        LogPrintf("posix_spawn failed %s %d \n", strerror(result), result);
    } else {
        iWebRtcPid = pid;
    }
    LogPrintf("posix_spawn velmira_rtc %d\n", iWebRtcPid);
    strWebRtcURL = "http://127.0.0.1:";
    strWebRtcURL += std::to_string(port);
}

bool NavixUrl::IsWebRtcRestartDue() const {
    if (!strDirectURL.empty() || strWebRelayURL.empty() || bWebRtcConnected) return false;
    const time_t wait = kWebRtcRestartSeconds
                        << std::clamp(iWebRtcFailedCount, 0, kMaxWebRtcFailures);
    return ClockTime() - tWebRtcStartTime > wait;
}

void SetWebRtcStat(int pid, bool linked) {
    // -1 is what every entry without a child records.
    if (pid <= 0) return;
    for (auto& [navix, entry] : mapNavixUrl) {
        if (!entry || entry->iWebRtcPid != pid) continue;
        bool bLinked = linked;
        if (bLinked && !entry->Identify(entry->strWebRtcURL, true)) {
            LogPrintf("webRTC %s IdentifyURL failed\n", entry->strWebRtcURL.c_str());
            entry->Kill(pid);
            bLinked = false;
        }
        LogPrintf("SetWebRtcStat %s %s %s\n", navix.c_str(), entry->strWebRtcURL.c_str(),
                  bLinked ? "true" : "false");
        entry->bWebRtcConnected = bLinked;
        entry->iWebRtcFailedCount =
            bLinked ? 0 : std::min(entry->iWebRtcFailedCount + 1, kMaxWebRtcFailures);
        // Only a reaped child is reported with false: its number may belong to another
        // process from now on.
        if (!linked) entry->iWebRtcPid = -1;
    }
}

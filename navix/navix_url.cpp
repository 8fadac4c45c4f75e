#include "navix/navix_url.h"

#include <signal.h>
#include <sys/wait.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"
#include "navix/tunnel_log.h"

std::map<std::string, std::unique_ptr<NavixUrl>> mapNavixUrl;

namespace {

bool IsHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

}  // namespace

NavixUrl::~NavixUrl() {
    LogPrintf("%s ~NavixUrl()\n", strNavix.c_str());
    if (iWebRtcPid > 0) {
        Kill(iWebRtcPid);
        int status = 0;
        const pid_t result = waitpid(iWebRtcPid, &status, 0);
        if (result == iWebRtcPid) {
            LogTunnelEnd(result, status);
        } else {
            LogPrintf("waitpid %d\n", static_cast<int>(result));
        }
    }
}

void NavixUrl::Kill(pid_t pid) const {
    // Pid 0 and below name process groups, never a child.
    if (pid <= 0) return;
    if (seams.fnKilled) seams.fnKilled(pid);
    kill(pid, SIGKILL);
}

void NavixUrl::Reset() {
    strDirectURL.clear();
    strWebRelayURL.clear();
    // Not waited for: its SIGCHLD reaps it, and being forgotten it changes no entry then.
    if (iWebRtcPid > 0) Kill(iWebRtcPid);
    iWebRtcPid = -1;
    bWebRtcConnected = false;
    strWebRtcURL.clear();
}

void NavixUrl::ResetBackoff() {
    iFailedCount = 0;
    tBackoffTime = 0;
}

bool NavixUrl::HasURL() const {
    return !strDirectURL.empty() || bWebRtcConnected || !strWebRelayURL.empty();
}

HmxUrl NavixUrl::GetHMXURL() const {
    if (!strDirectURL.empty()) {
        HmxUrl url{strDirectURL, bDirectVerifySSL, ""};
        if (IsHttps(strDirectURL)) url.strPin = strDeviceKey;
        return url;
    }
    if (bWebRtcConnected) return HmxUrl{strWebRtcURL, false, ""};
    if (!strWebRelayURL.empty()) return HmxUrl{strWebRelayURL, true, ""};
    THROW_RUNTIME_ERROR("No URL available.");
}

bool NavixUrl::IsBackoffWaiting() const {
    return ClockTime() < tBackoffTime;
}

bool NavixUrl::Identify(const std::string& url, bool verify) const {
    IdentifyOptions options;
    options.timeout = seams.probeTimeout;
    // The relay's URL is verified on its own name; the device's are held to its key.
    if (IsHttps(url) && url != navixInfo.strWebRelayURL) {
        // Without verification nothing but the recorded key vouches for the server.
        if (!verify && strDeviceKey.empty()) {
            LogPrintf("No key recorded for %s\n", url.c_str());
            return false;
        }
        options.strPinnedKey = strDeviceKey;
    }
    return IdentifyURL(url, navixInfo.identify.strMessage, navixInfo.identify.strPassport, verify,
                       options);
}

#pragma once
// What the device-address manager knows about one Navix id: the direct address that answered
// last, the relay address, the tunnel child, the failure counts with the back-off deadline,
// and the last lookup's record. Touched only by the manager's main thread.

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "navix/local_interfaces.h"
#include "navix/navix_info.h"

// The base URL to hand out, whether its certificate is verified, and for an https address of
// the device itself the public key its server must present ("sha256//<base64>"; empty for the
// relay and the tunnel).
struct HmxUrl {
    std::string strUrl;
    bool bVerifySSL = true;
    std::string strPin;
};

class NavixUrl {
  public:
    NavixUrl() = default;
    explicit NavixUrl(NavixSeams seamsIn) : seams(std::move(seamsIn)) {}
    // Kills and reaps the tunnel child that the entry records.
    ~NavixUrl();
    NavixUrl(const NavixUrl&) = delete;
    NavixUrl& operator=(const NavixUrl&) = delete;

    // Drops both addresses and kills the tunnel child; counts, times, the lookup's record
    // and the device's key stay.
    void Reset();
    void ResetBackoff();
    bool HasURL() const;
    // Raises "No URL available." when the entry holds no address.
    HmxUrl GetHMXURL() const;
    bool IsBackoffWaiting() const;

    // The search: lookup, parallel identity probes, then the relay and its tunnel. A failure
    // is counted, sets the back-off deadline and is raised again. The device's addresses are
    // held to the key recorded for it in the user's store; a device whose addresses showed
    // another key, and none the recorded one, raises PeerKeyChanged. With `bTrustAnew` (a new
    // sign-in) the recorded key is set aside: only addresses that an authority vouches for
    // are probed, and the key the device proves itself with there replaces it.
    void Connect(std::string navix, bool bTrustAnew = false);
    // Starts a tunnel child for the relay address; raises only when no free port is had.
    void ConnectWebRtc();
    // Whether a request for the id should start the tunnel again: no direct address, a relay
    // address, no connected tunnel, and more than 30 << iWebRtcFailedCount seconds since the
    // last start.
    bool IsWebRtcRestartDue() const;

    // The identity probe of one of the entry's URLs with its challenge. An https URL is the
    // device's own: its server must present the recorded key (without verification, a LAN
    // address, there must be one).
    bool Identify(const std::string& url, bool verify) const;

    // Sends SIGKILL to a child of this entry (told to the seam first).
    void Kill(pid_t pid) const;

    int iFailedCount = 0;
    time_t tBackoffTime = 0;
    std::string strDirectURL;
    bool bDirectVerifySSL = true;
    std::string strWebRelayURL;
    // An unreaped child of this process, or -1.
    int iWebRtcPid = -1;
    std::string strWebRtcURL;
    bool bWebRtcConnected = false;
    time_t tWebRtcStartTime = 0;
    int iWebRtcFailedCount = 0;
    std::string strNavix;
    NavixInfo navixInfo;
    // The public key the device proved itself with where an authority vouched for it, as the
    // user's store records it: every later probe of its addresses must meet it.
    std::string strDeviceKey;
    // The last search ended on a device that showed another key.
    bool bKeyChanged = false;
    NavixSeams seams;
};

// Every Navix id asked for, with what is known about it; only the main thread touches it.
extern std::map<std::string, std::unique_ptr<NavixUrl>> mapNavixUrl;

// A TCP port on 127.0.0.1 that was free a moment ago; raises std::system_error ("bind
// failed", "getsockname failed").
int GetFreePort();

// The tunnel child `pid` reported that it is up (`linked`, SIGUSR1) or was reaped (false,
// after its SIGCHLD): updates every entry that records it. A reaped child is forgotten, so
// no later SIGKILL can reach a process that took over its number.
void SetWebRtcStat(int pid, bool linked);

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"
#include "navix/key_store.h"
#include "navix/navix_url.h"
#include "net/peer_key.h"
#include "net/service_settings.h"

namespace {

struct Candidate {
    std::string strUrl;
    bool bVerify = false;
};

struct ProbeResult {
    std::string strUrl;
    bool bVerify = false;
    std::string strKey;
};

// What the probes of one search share: the one-shot result, its claim and the count of
// probes still running.
struct Search {
    std::promise<ProbeResult> slot;
    std::atomic<bool> bClaimed{false};
    std::atomic<int> iUnfinished{0};
    // A probe met a server that showed another key than the device's recorded one.
    std::atomic<bool> bKeyChanged{false};

    // The end of one probe (also of one that never started): the last one to end fills an
    // unclaimed slot with "no address", so the wait for the slot always ends.
    void Finish() {
        if (iUnfinished.fetch_sub(1) == 1 && !bClaimed.exchange(true)) {
            LogPrintf("All IdentifyURL failed\n");
            slot.set_value(ProbeResult{});
        }
    }
};

bool IsAddress(int family, const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return !text.empty() && inet_pton(family, text.c_str(), buffer) == 1;
}

std::string DeviceDomain() {
    try {
        return Service_Settings("navix")->strDeviceDomain;
    } catch (const std::runtime_error&) {
        // A malformed file already failed the lookup that came before.
        return "";
    }
}

// ":" and the port. Appended rather than prepended: GCC 12's release build takes the
// insertion of a literal before a temporary for an overlapping copy and warns.
std::string PortSuffix(int port) {
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    return suffix;
}

// LAN candidates first, then the remote ones, as they are probed. Only https is probed: the
// device's key is what holds every later contact to it, and plain http shows none. A LAN
// address has no authority to vouch for it, so it is probed only with the key the device
// proved itself with before, never to learn one.
std::vector<Candidate> Candidates(const std::string& navix, const NavixInfo& info,
                                  bool bLanAllowed) {
    std::vector<Candidate> lan;
    std::vector<Candidate> remote;
    if (info.iHmxHttps > 0) {
        const std::string port = PortSuffix(info.iHmxHttps);
        if (bLanAllowed) {
            for (const std::string& address : info.vecLanIp) {
                lan.push_back({"https://" + address + port, false});
            }
        } else if (!info.vecLanIp.empty()) {
            LogPrintf("No key recorded for %s: its LAN addresses are not probed\n", navix.c_str());
        }
        const std::string domain = DeviceDomain();
        if (domain.empty()) {
            LogPrintf("No device_domain for navix in services.json: no device-name address\n");
        } else {
            remote.push_back({"https://" + navix + "." + domain + port, true});
        }
        // An address that does not parse would put the reply's text into the URL's host.
        if (IsAddress(AF_INET, info.strWanIp)) {
            remote.push_back({"https://" + info.strWanIp + port, true});
        }
        if (IsAddress(AF_INET6, info.strWanIpv6)) {
            remote.push_back({"https://[" + info.strWanIpv6 + "]" + port, true});
        }
    }
    lan.insert(lan.end(), remote.begin(), remote.end());
    return lan;
}

void Probe(Search& search, const Candidate& candidate, const NavixIdentify& identify,
           IdentifyOptions options) {
    std::string key;
    bool bKeyChanged = false;
    options.pServerKey = &key;
    options.pKeyChanged = &bKeyChanged;
    bool bProved = IdentifyURL(candidate.strUrl, identify.strMessage, identify.strPassport,
                               candidate.bVerify, options);
    // Without the key it showed, the device could not be held to it later.
    if (bProved && key.empty()) bProved = false;
    if (bKeyChanged) search.bKeyChanged = true;
    if (!bProved) {
        LogPrintf("%s failed\n", candidate.strUrl.c_str());
    } else if (!search.bClaimed.exchange(true)) {
        LogPrintf("Set result %s\n", candidate.strUrl.c_str());
        search.slot.set_value(ProbeResult{candidate.strUrl, candidate.bVerify, key});
    }
    search.Finish();
}

}  // namespace

void NavixUrl::Connect(std::string navix, bool bTrustAnew) {
    if (!IsValidNavixId(navix)) THROW_RUNTIME_ERROR("Invalid navix id.");
    Reset();
    strNavix = navix;
    bKeyChanged = false;
    try {
        const NavixKeyStore store(seams.strKeyStore);
        strDeviceKey = store.Get(navix);
        // A new sign-in takes the device's key anew, and only where an authority vouches for it.
        const std::string pin = bTrustAnew ? std::string() : strDeviceKey;
        navixInfo = Get_Navix_Info(navix, seams);

        const std::vector<Candidate> candidates = Candidates(navix, navixInfo, !pin.empty());
        if (!candidates.empty()) {
            Search search;
            std::future<ProbeResult> result = search.slot.get_future();
            search.iUnfinished = static_cast<int>(candidates.size());
            // Joined when the search leaves this block, however it leaves: no probe
            // outlives the search.
            std::vector<std::jthread> probes;
            probes.reserve(candidates.size());
            for (const Candidate& candidate : candidates) {
                IdentifyOptions options;
                options.timeout = seams.probeTimeout;
                options.strPinnedKey = pin;
                try {
                    probes.emplace_back(Probe, std::ref(search), candidate, navixInfo.identify,
                                        options);
                } catch (const std::system_error& error) {
                    LogPrintf("Probe thread of %s not started: %s\n", candidate.strUrl.c_str(),
                              error.what());
                    search.Finish();
                }
            }
            ProbeResult found = result.get();
            for (std::jthread& probe : probes) probe.join();
            if (found.strUrl.empty()) {
                LogPrintf("NO Direct URL\n");
                // Told rather than passed over for the relay: the user decides whether the
                // device's new key is to be trusted, by signing in to it again.
                if (search.bKeyChanged) {
                    bKeyChanged = true;
                    THROW_LOGGED(PeerKeyChanged(), "%s: %s\n", navix.c_str(), kPeerKeyChangedText);
                }
            } else {
                if (found.strKey != strDeviceKey) store.Put(navix, found.strKey);
                strDeviceKey = found.strKey;
                strDirectURL = found.strUrl;
                bDirectVerifySSL = found.bVerify;
                LogPrintf("Set strDirectURL %s\n", strDirectURL.c_str());
                ResetBackoff();
            }
        }

        if (strDirectURL.empty()) {
            if (navixInfo.strWebRelayURL.empty()) return;
            if (!Identify(navixInfo.strWebRelayURL, true)) {
                THROW_RUNTIME_ERROR("strWebRelayURL connect failed.");
            }
            strWebRelayURL = navixInfo.strWebRelayURL;
            LogPrintf("Set strWebRelayURL %s\n", strWebRelayURL.c_str());
            ResetBackoff();
            ConnectWebRtc();
        }
    } catch (...) {
        const int failures = ++iFailedCount;
        const int backoff =
            seams.fnDraw(1 << std::min(failures, 5), 1 << std::min(failures + 1, 6));
        LogPrintf("iFailedCount %d iBackoff %d\n", failures, backoff);
        tBackoffTime = ClockTime() + backoff;
        throw;
    }
}

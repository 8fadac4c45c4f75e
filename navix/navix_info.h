#pragma once
// One lookup at the maker's device-address service: where a device of the maker's line last
// reported itself to be, and the identity challenge that proves a candidate address is it.

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "navix/local_interfaces.h"
#include "net/device_address.h"

struct NavixIdentify {
    std::string strMessage;
    std::string strPassport;
};

class NavixInfo {
  public:
    bool bOvraConnect = false;
    bool bP2pAccess = false;
    bool bWanipAccess = false;
    int iProxyPortHttp = 0;
    int iP2pRegPort = 0;
    time_t tLastKeepTime = 0;
    // The tunnel's start information as the reply gave it: "signaling_url", "stun_urls",
    // "proxy_port_http".
    Json jsonWebRtcInfo;
    int iHmxHttp = 0;
    int iHmxHttps = 0;
    std::string strWanIp;
    std::string strWanIpv6;
    // The device's LAN addresses that lie in a subnet of one of this host's interfaces.
    std::vector<std::string> vecLanIp;
    std::string strWebRelayURL;
    std::string strSignalingUrl;
    std::vector<std::string> vecStunUrls;
    std::vector<std::map<std::string, std::string>> vecTurnUrls;
    NavixIdentify identify;
};

// Asks the device-address service (services.json "navix": endpoint "lookup", Digest password
// "client_secret") for the id's record. Raises what stopped the lookup: "Invalid navix id.",
// missing settings, a transfer failure, a body that is not JSON, a missing or mistyped field.
NavixInfo Get_Navix_Info(std::string navix, const NavixSeams& seams = NavixSeams());

// "%F %T" read as UTC, in seconds since the epoch; fields that do not parse stay zero.
time_t GetLatestKeepTimeStamp(std::string text);

// How one identity probe meets TLS beyond the verify switch.
struct IdentifyOptions {
    std::chrono::seconds timeout{10};
    // "sha256//<base64>": the server's public key must be this one.
    std::string strPinnedKey;
    // Receives the server's public-key hash when the probe proves the passport over https.
    std::string* pServerKey = nullptr;
    // Set when the server showed another key than the pinned one.
    bool* pKeyChanged = nullptr;
};

// Whether the web server at `url` answers the identity challenge with `passport`. Never
// raises.
bool IdentifyURL(std::string url, std::string message, std::string passport, bool verify);
bool IdentifyURL(const std::string& url, const std::string& message, const std::string& passport,
                 bool verify, const IdentifyOptions& options);

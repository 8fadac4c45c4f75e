#include "navix/navix_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>
#include <stdexcept>

#include "base/log.h"
#include "base/throw.h"
#include "net/http_client.h"
#include "net/service_settings.h"

namespace {

// A search must end: without a bound of its own the lookup waits for the transfer library's
// connect time-out and the 240-second low-speed abort.
constexpr long kLookupTimeOutSeconds = 60;

// The subnet of a dotted address and netmask, in dotted form; empty when either does not
// parse as an IPv4 address.
std::string Subnet(const std::string& address, const std::string& netmask) {
    in_addr ip{};
    in_addr mask{};
    if (inet_pton(AF_INET, address.c_str(), &ip) != 1 ||
        inet_pton(AF_INET, netmask.c_str(), &mask) != 1) {
        return "";
    }
    in_addr subnet{};
    subnet.s_addr = ip.s_addr & mask.s_addr;
    char text[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &subnet, text, sizeof text)) return "";
    return text;
}

// The relay group of the reply: a failure keeps what was read before it.
void ReadRelayGroup(const Json& reply, const Json& infos, NavixInfo& info) {
    try {
        info.strWebRelayURL = reply.Get("web_relay_url").ToString();
        Json rtc = reply.Get("velmira_rtc_infos");
        info.strSignalingUrl = rtc.Get("signaling_url").ToString();
        info.jsonWebRtcInfo.AddObject("signaling_url", rtc.Get("signaling_url"));
        info.jsonWebRtcInfo.AddObject("stun_urls", rtc.Get("stun_urls"));
        info.jsonWebRtcInfo.AddObject("proxy_port_http", infos.Get("proxy_port_http"));
        Json stun = rtc.Get("stun_urls");
        const int stunCount = stun.GetArraySize();
        for (int i = 0; i < stunCount; ++i) {
            info.vecStunUrls.push_back(stun.GetArrayIndex(i).ToString());
        }
        int turnCount = 0;
        Json turn;
        try {
            turn = rtc.Get("turn_urls");
            turnCount = turn.GetArraySize();
        } catch (const std::runtime_error&) {
            return;
        }
        for (int i = 0; i < turnCount; ++i) {
            try {
                Json element = turn.GetArrayIndex(i);
                std::map<std::string, std::string> server;
                server["hostname"] = element.Get("hostname").ToString();
                server["port"] = std::to_string(element.Get("port").ToInt());
                server["username"] = element.Get("username").ToString();
                server["password"] = element.Get("password").ToString();
                info.vecTurnUrls.push_back(std::move(server));
            } catch (const std::runtime_error&) {
                // A broken element is skipped; the next one may be whole.
            }
        }
    } catch (const std::runtime_error&) {
    }
}

std::set<std::string> LocalSubnets(const NavixSeams& seams) {
    std::set<std::string> subnets;
    for (const LocalInterface& entry : seams.fnInterfaces()) {
        if (entry.strName == "lo") continue;
        const std::string subnet = Subnet(entry.strAddress, entry.strNetmask);
        if (subnet.empty()) continue;
        LogPrintf("%s %s\n", entry.strName.c_str(), subnet.c_str());
        subnets.insert(subnet);
    }
    return subnets;
}

}  // namespace

time_t GetLatestKeepTimeStamp(std::string text) {
    struct tm fields = {};
    fields.tm_isdst = 0;
    strptime(text.c_str(), "%F %T", &fields);
    // Read as UTC whatever the host's zone and its daylight saving time.
    return timegm(&fields);
}

NavixInfo Get_Navix_Info(std::string navix, const NavixSeams& seams) {
    if (!IsValidNavixId(navix)) THROW_RUNTIME_ERROR("Invalid navix id.");
    auto settings = Service_Settings("navix");
    std::string base = settings->RequiredEndpoint("lookup");
    const std::string password = settings->ClientSecret();
    while (!base.empty() && base.back() == '/') base.pop_back();

    HttpClient client(base + "/v2/ovra_connect/" + HttpClient::Encode(navix) + "/");
    client.Digest("client", password);
    client.SetTimeOut(kLookupTimeOutSeconds);
    client.Perform();
    Json reply = client.GetJsonResponse();

    NavixInfo info;
    Json infos = reply.Get("infos");
    info.bOvraConnect = infos.Get("ovra_connect").ToBoolean();
    info.bP2pAccess = infos.Get("p2p_access").ToBoolean();
    info.bWanipAccess = infos.Get("wanip_access").ToBoolean();
    info.iHmxHttp = infos.Get("hmx_http").ToInt();
    info.iHmxHttps = infos.Get("hmx_https").ToInt();
    info.iP2pRegPort = infos.Get("p2p_reg_port").ToInt();
    info.iProxyPortHttp = infos.Get("proxy_port_http").ToInt();
    info.tLastKeepTime = GetLatestKeepTimeStamp(infos.Get("last_keep_time").ToString());
    info.strWanIp = infos.Get("wan_ip").ToString();
    info.strWanIpv6 = infos.Get("wan_ipv6").ToString();
    Json identify = infos.Get("identify");
    info.identify.strMessage = identify.Get("message").ToString();
    info.identify.strPassport = identify.Get("passport").ToString();

    ReadRelayGroup(reply, infos, info);

    const std::set<std::string> subnets = LocalSubnets(seams);
    Json lan = infos.Get("lan_ip");
    const int lanCount = lan.GetArraySize();
    for (int i = 0; i < lanCount; ++i) {
        Json element = lan.GetArrayIndex(i);
        const std::string ip = element.Get("ip").ToString();
        const std::string mask = element.Get("mask").ToString();
        const std::string subnet = Subnet(ip, mask);
        // Only an address that parses becomes part of a candidate URL.
        if (subnet.empty()) {
            LogPrintf("Lan ip or mask is not a dotted IPv4 address\n");
            continue;
        }
        LogPrintf("%s\n", subnet.c_str());
        if (subnets.count(subnet)) {
            info.vecLanIp.push_back(ip);
            LogPrintf("Lan %s\n", ip.c_str());
        }
    }
    return info;
}

#include "cgi/lumora_target.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>

#include "base/throw.h"
#include "cgi/params.h"
#include "lumora/lumora_auth.h"
#include "net/device_address.h"
#include "platform/cgi.h"
#include "platform/navix_id.h"

namespace {

bool Is_True(const std::string& value) {
    return value == "true" || value == "1";
}

// This device's own Navix id, or "" when the platform knows none.
std::string Own_Navix_Id() {
    char navix[kNavixIdBufferSize] = {};
    char wanIp[kWanIpBufferSize] = {};
    int r = Get_Recorded_Navix_And_WAN_IP(navix, wanIp);
    if (r != 0) r = Get_Navix_And_WAN_IP(navix, wanIp);
    return r == 0 ? std::string(navix) : std::string();
}

}  // namespace

LumoraTarget Read_Lumora_Target() {
    LumoraTarget target;
    target.strAddress = Required_Param("address");
    target.iPort = Required_Integer_Param("port");
    target.bHttps = Is_True(Required_Param("is_https"));
    target.bNavix = Is_True(Required_Param("is_navix"));
    const char* verify = Trevik_Cgi_Get_Param("verify_ssl");
    target.bVerifySSL = !verify || !(std::string(verify) == "false" || std::string(verify) == "0");

    // The address goes into the target's URL or the manager's lookup as it stands: a "/", "@"
    // or "?" would send the password to another host or path than the one the form shows.
    if (target.bNavix) {
        if (!IsValidNavixId(target.strAddress)) THROW_SYSTEM_ERROR_MSG(EINVAL, "address");
        return target;
    }
    if (!Is_Plain_Host(target.strAddress)) THROW_SYSTEM_ERROR_MSG(EINVAL, "address");
    if (!Is_Port(target.iPort)) THROW_SYSTEM_ERROR_MSG(EINVAL, "port");
    return target;
}

void Apply_Lumora_Target(LumoraAuth& auth, const LumoraTarget& target) {
    if (!target.bNavix) {
        auth.SetConnectionInfo(target.strAddress, target.iPort, target.bHttps, target.bVerifySSL);
        return;
    }
    // What is buffered must not reach the web server twice through a child that a Navix
    // target starts (the user's device-address manager).
    fflush(stdout);
    if (strcasecmp(target.strAddress.c_str(), "localhost") == 0) {
        auth.SetNavix("localhost");
        return;
    }
    const std::string own = Own_Navix_Id();
    if (!own.empty() && strcasecmp(target.strAddress.c_str(), own.c_str()) == 0) {
        auth.SetNavix("localhost");
        return;
    }
    auth.SetNavix(target.strAddress);
}

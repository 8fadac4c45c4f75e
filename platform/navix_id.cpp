#include "platform/navix_id.h"

#include <cerrno>
#include <cstring>

#include "platform/platform_config.h"

int Get_Recorded_Navix_And_WAN_IP(char (&navix)[kNavixIdBufferSize],
                                  char (&wanIp)[kWanIpBufferSize]) {
    memset(navix, 0, sizeof navix);
    memset(wanIp, 0, sizeof wanIp);
    try {
        // Held while the id is read: a reload may drop the cache's copy meanwhile.
        const auto config = Platform_Config();
        const std::string& id = config->strNavixId;
        if (id.empty()) return -ENOENT;
        // A cut id would name another device, one whose id starts the same way.
        if (id.size() >= sizeof navix) return -ENAMETOOLONG;
        memcpy(navix, id.data(), id.size());
        return 0;
    } catch (const PlatformConfigError& error) {
        return Platform_Config_Failure(error);
    }
}

int Get_Navix_And_WAN_IP(char (&navix)[kNavixIdBufferSize], char (&wanIp)[kWanIpBufferSize]) {
    return Get_Recorded_Navix_And_WAN_IP(navix, wanIp);
}

#include "platform/navix_id.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/platform_config.h"

int Get_Recorded_Navix_And_WAN_IP(char (&navix)[kNavixIdBufferSize],
                                  char (&wanIp)[kWanIpBufferSize]) {
    memset(navix, 0, sizeof navix);
    memset(wanIp, 0, sizeof wanIp);
    try {
        const std::string& id = Platform_Config()->strNavixId;
        if (id.empty()) return -ENOENT;
        // A cut id would name another device, one whose id starts the same way.
        if (id.size() >= sizeof navix) return -ENAMETOOLONG;
        memcpy(navix, id.data(), id.size());
        return 0;
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        struct stat status;
        if (stat(Platform_Config_Path().c_str(), &status) != 0) return -errno;
        return -EINVAL;
    }
}

int Get_Navix_And_WAN_IP(char (&navix)[kNavixIdBufferSize], char (&wanIp)[kWanIpBufferSize]) {
    return Get_Recorded_Navix_And_WAN_IP(navix, wanIp);
}

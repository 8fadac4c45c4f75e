#include "platform/lighttpd_options.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/platform_config.h"

int Get_Lighttpd_Options(_T_LIGHTTPD_OPTIONS_* options) {
    if (options == nullptr) return -EINVAL;
    *options = _T_LIGHTTPD_OPTIONS_{};
    try {
        auto config = Platform_Config();
        const bool https = config->iHttpsPort > 0;
        options->aiValue[0] = https ? 1 : 0;
        options->aiValue[1] = config->iHttpPort;
        options->aiValue[2] = https ? 1 : 0;
        options->aiValue[3] = config->iHttpsPort;
        return 0;
    } catch (const PlatformConfigError& error) {
        Platform_Report(error.what());
        // The cache says only that the file failed; its absence and its content are told
        // apart here, as the device's library tells them apart.
        struct stat status;
        if (stat(Platform_Config_Path().c_str(), &status) != 0) return -errno;
        return -EINVAL;
    }
}

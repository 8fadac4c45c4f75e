/*
 * Answers two questions about the local web server from the shared platform settings, turning a
 * PlatformConfigError into a negative errno instead of letting it reach the caller.
 */
#include "platform/lighttpd_options.h"

#include <cerrno>

#include "platform/platform_config.h"

int Get_Lighttpd_Options(_T_LIGHTTPD_OPTIONS_* options) {
    if (options == nullptr) return -EINVAL;
    *options = _T_LIGHTTPD_OPTIONS_{};
    try {
        auto config = Platform_Config();
        // A port of 0 or below means https is off; an absent key leaves the default 443, which
        // counts as on.
        const bool https = config->iHttpsPort > 0;
        options->aiValue[0] = https ? 1 : 0;
        options->aiValue[1] = config->iHttpPort;
        options->aiValue[2] = https ? 1 : 0;
        options->aiValue[3] = config->iHttpsPort;
        return 0;
    } catch (const PlatformConfigError& error) {
        return Platform_Config_Failure(error);
    }
}

int Get_Lighttpd_Certificate(std::string& path) {
    path.clear();
    try {
        path = Platform_Config()->strHttpsCertificate;
        return path.empty() ? -ENOENT : 0;
    } catch (const PlatformConfigError& error) {
        return Platform_Config_Failure(error);
    }
}

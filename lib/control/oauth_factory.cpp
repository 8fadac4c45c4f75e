#include "control/oauth_factory.h"

#include "base/log.h"
#include "base/throw.h"
#include "config/connection_conf.h"
#include "googledrive/google_drive_oauth.h"

std::unique_ptr<OAuth> GetOauthFromPath(std::string user, std::string path) {
    const std::string type = OAuth::Get_Service_Type(path);
    std::unique_ptr<OAuth> oauth;
    if (type == GoogleDriveOauth::kServiceType) {
        oauth = std::make_unique<GoogleDriveOauth>(user, path);
    } else {
        LogPrintf("strServiceType '%s' notsupport\n", type.c_str());
        THROW_RUNTIME_ERROR("not support service type\n");
    }
    oauth->load_auth_file();
    return oauth;
}

std::unique_ptr<OAuth> GetOauthFromConnectionID(std::string user, int connection_id) {
    if (connection_id == 0) return GetOauthFromPath(user, OAuth::Get_New_OAuth_Path(user));
    return GetOauthFromPath(user,
                            ConnectionConf::GetConnectionDir(user, connection_id) + "/login.oauth");
}

/*
 * Turns a stored token file, or a fresh sign-in code, into the credential object of the right
 * service. For a stored file the type is read from the file, picks the row whose MakeOauth builds
 * the object, and the object then loads the same file. A sign-in gets its type from the caller
 * instead and works on the user's pending path, which connection id 0 reads back.
 */
#include "control/oauth_factory.h"

#include "base/as_user.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "config/connection_conf.h"
#include "config/execute_by.h"
#include "control/service_types.h"

std::unique_ptr<OAuth> GetOauthFromPath(std::string user, std::string path) {
    std::string type;
    {
        // Only the look at the type runs in this scope; the object is given the user's name for
        // its own file access.
        AsUser asUser(user);
        type = OAuth::Get_Service_Type(path);
    }
    std::unique_ptr<OAuth> oauth = GetServiceTypeRow(type).MakeOauth(user, path);
    oauth->load_auth_file();
    return oauth;
}

std::unique_ptr<OAuth> GetOauthFromConnectionID(std::string user, int connection_id) {
    if (connection_id == 0) return GetOauthFromPath(user, OAuth::Get_New_OAuth_Path(user));
    return GetOauthFromPath(user,
                            ConnectionConf::GetConnectionDir(user, connection_id) + "/login.oauth");
}

std::unique_ptr<OAuth> LoginOauth(std::string user, std::string serviceType, std::string code) {
    const std::string path = OAuth::Get_New_OAuth_Path(user);
    const ServiceTypeRow& row = GetServiceTypeRow(serviceType);
    // Tested before mkdir, so a refused type leaves no folder behind.
    if (!row.bLogin) {
        LogPrintf("strServiceType '%s' notsupport\n", serviceType.c_str());
        THROW_RUNTIME_ERROR("not support service type\n");
    }
    std::unique_ptr<OAuth> oauth = row.MakeOauth(user, path);
    const std::string folder = Dirname(path);
    if (Execute_By(true, user.c_str(), "/bin/mkdir", "mkdir", "-p", folder.c_str(), nullptr) != 0) {
        THROW_SYSTEM_ERROR_MSG(30, "Mkdir failed");
    }
    // Comes after mkdir because the tokens are saved in that folder. If the exchange raises, the
    // object is freed but the folder stays.
    oauth->Login(code);
    return oauth;
}

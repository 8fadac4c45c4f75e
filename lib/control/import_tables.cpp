/*
 * Holds the per-service names of the older applications and builds full paths from them. The set
 * decides which types are accepted, and the maps are then read with .at(), so each type in the set
 * needs an entry in every map. The path builders that take a service type check it first, which
 * turns an unknown one into EINVAL rather than std::out_of_range.
 */
#include <cerrno>

#include "base/home_settings.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/throw.h"
#include "control/import.h"

const std::set<std::string> setImportService = {"googledrive", "onedrive", "dropbox", "yandex"};

const std::map<std::string, std::string> mapOldTarnwellConfDir = {
    {"googledrive", ".tarnwell-googledrive"},
    {"onedrive", ".tarnwell-onedrive"},
    {"dropbox", ".tarnwell-dropbox"},
    {"yandex", ".yandex"},
};

// The Dropbox file differs in content as well as in name: its whole JSON value is the token
// string, which ConvertedToken wraps into an object.
const std::map<std::string, std::string> mapOldTarnwellOauth = {
    {"googledrive", "auth.json"},
    {"onedrive", "auth.json"},
    {"dropbox", "access_token.json"},
    {"yandex", "auth.json"},
};

const std::map<std::string, std::string> mapOldTarnwellSetting = {
    {"googledrive", "sync_setting"},
    {"onedrive", "sync_setting"},
    {"dropbox", "setting.json"},
    {"yandex", "yandex_setting.json"},
};

// The older Google Drive application was a build of the OneDrive one and ran its daemon.
const std::map<std::string, std::string> mapOldTarnwellDaemon = {
    {"googledrive", "tarnwellOnedrive/bin/tarnwell_onedrived"},
    {"onedrive", "tarnwellOnedrive/bin/tarnwell_onedrived"},
    {"dropbox", "tarnwellDropbox/bin/tarnwell_boxd"},
    {"yandex", "yandex/bin/tarnwell_ydxd"},
};

void Check_Import_Service(const std::string& service_type) {
    if (setImportService.count(service_type) == 0) {
        THROW_SYSTEM_ERROR_MSG(EINVAL, "No older application of service type " + service_type);
    }
}

// Get_Home_Path supplies the user's part, so the result for "onedrive" is ".tarnwell-onedrive"
// below that home. CleanImportConf deletes this folder recursively, so an entry in the map must
// never be empty or name a shared folder.
std::string Old_Import_Conf_Dir(const std::string& user, const std::string& service_type) {
    Check_Import_Service(service_type);
    return Path_Join(Get_Home_Path(user), mapOldTarnwellConfDir.at(service_type));
}

// Dirname steps from this application's folder to the one that holds it: with the application in
// "/apps/main", "yandex" gives "/apps/yandex/bin/tarnwell_ydxd".
std::string Old_Import_Daemon(const std::string& service_type) {
    Check_Import_Service(service_type);
    return Path_Join(Dirname(Get_App_Dir()), mapOldTarnwellDaemon.at(service_type));
}

std::string Import_Oauth_Path(const std::string& user) {
    return Home_Settings_Path(user, ".tarnwell") + "/import_oauth.json";
}

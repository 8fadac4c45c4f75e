#pragma once
// Carrying a setup of an older single-service sync application over into a connection with
// one task, without a new sign-in: whether it can be done, the converted token file, the
// mapped settings, and the end of the older daemon and its settings folder.
//
// Every operation takes a service type of setImportService; any other type raises
// std::system_error 22 before a file or a process is touched. The older files lie in the
// user's home folder and are read with the user's own file-system identity, never through
// a link at the file, and only when they are regular files.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "net/oauth.h"

extern const std::set<std::string> setImportService;
// By service type: the older settings folder in the home folder, the token file and the
// settings file in it, and the older daemon program below the folder that holds this
// application's folder (Old_Import_Daemon gives its whole path).
extern const std::map<std::string, std::string> mapOldTarnwellConfDir;
extern const std::map<std::string, std::string> mapOldTarnwellOauth;
extern const std::map<std::string, std::string> mapOldTarnwellSetting;
extern const std::map<std::string, std::string> mapOldTarnwellDaemon;

// Raises std::system_error 22 naming the type unless it is of setImportService.
void Check_Import_Service(const std::string& service_type);
// The older settings folder of the user; the whole path of the older daemon program.
std::string Old_Import_Conf_Dir(const std::string& user, const std::string& service_type);
std::string Old_Import_Daemon(const std::string& service_type);
// "<home>/.tarnwell/import_oauth.json".
std::string Import_Oauth_Path(const std::string& user);

// True when the older token file and settings file can both be read and converted; the
// tokens are not tried at the service and nothing is written.
bool CheckImport(std::string user, std::string service_type);
// Raises unless the older token file can be read and converted; the token is not tried at
// the service and nothing is written.
void CheckImportToken(std::string user, std::string service_type);
// The credential object of the service type on the converted token file: refreshed where
// its class refreshes, its account id asked of the service, saved as the user.
std::unique_ptr<OAuth> GetImportOauth(std::string user, std::string service_type);
// Maps the older settings onto the connection and the task (ids 0, the connection's name by
// service type); what was stored before a failing member stays set.
void GetImportConf(std::string user, std::string service_type, ConnectionConf& connection,
                   TaskConf& task);
// Ends the older daemon: SIGTERM, up to 5 s of tests, then SIGKILL. For "yandex" the older
// application's clean-up script runs first. Outcomes are not reported.
void StopImportDaemon(std::string user, std::string service_type);
// Removes the older settings folder, as the user.
void CleanImportConf(std::string user, std::string service_type);

// The settings' local root as this system names it: "/home/<user>" followed by "/" or
// nothing becomes "/Home"; any other text stays as it is.
std::string Import_Local_Root(const std::string& user, const std::string& local_root);

#include "demo/demo_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/autofd.h"
#include "base/local_socket.h"
#include "base/paths.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "control/connection_list.h"
#include "control/oauth_factory.h"

namespace {

void MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), path);
    }
}

}  // namespace

void WritePlatformSettings(const std::string& app, const std::string& home) {
    MakeFolder(app);
    MakeFolder(app + "/etc");
    MakeFolder(app + "/run");

    Json users;
    users.AddObject(Get_Current_User(), Json(home));
    Json homes;
    homes.AddObject("users", users);
    Json platform;
    platform.AddObject("device_name", Json("demo"));
    platform.AddObject("home", homes);
    platform.AddObject("run_dir", Json(app + "/run"));
    platform.ToFile(app + "/etc/platform.json");
}

void WriteDriveSettings(const std::string& app, const std::string& home, const std::string& baseUrl,
                        const DriveClient& client) {
    WritePlatformSettings(app, home);

    Json endpoints;
    endpoints.AddObject("oauth", Json(baseUrl + "/o/oauth2/v2/auth"));
    endpoints.AddObject("token", Json(baseUrl + "/o/oauth2/token"));
    endpoints.AddObject("revoke", Json(baseUrl + "/o/oauth2/revoke"));
    endpoints.AddObject("api", Json(baseUrl + "/drive/v3/"));
    endpoints.AddObject("upload", Json(baseUrl + "/upload/drive/v3/files"));
    Json drive;
    drive.AddObject("client_id", Json(client.strId));
    drive.AddObject("client_secret", Json(client.strSecret));
    drive.AddObject("redirect_url", Json(client.strRedirect));
    drive.AddObject("endpoints", endpoints);
    Json services;
    services.AddObject("googledrive", drive);
    services.ToFile(app + "/etc/services.json");
}

void SignInWithCode(const std::string& user, const std::string& code) {
    LoginOauth(user, "googledrive", code);
}

int CreateSyncConnection(const std::string& user, const std::string& name,
                         const std::string& localRoot, const std::string& remoteFolderId,
                         const std::string& remoteFolderPath) {
    ConnectionConf connection;
    connection.strConnectionName = name;
    AddConnection(connection, user);

    TaskConf task;
    task.strLocalRoot = localRoot;
    task.strLocalRootPath = GetPathFromVirtualPath(localRoot, user);
    task.strRemoteRoot = remoteFolderId;
    task.strRemoteRootPath = remoteFolderPath;
    TaskConf::AddNewTask(task, user, connection.iConnectionID);
    return connection.iConnectionID;
}

Json AskDaemon(const std::string& user, int connection_id, const Json& request, int timeoutMs) {
    AutoFD socket(
        ConnectLocalSocket(ConnectionConf::GetConnectionDir(user, connection_id) + "/sock"));
    SocketWriteJson(socket.fd, request);
    return SocketReadJson(socket.fd, timeoutMs);
}

#include "config/connection_conf.h"

#include <cerrno>
#include <system_error>

#include "base/as_user.h"
#include "base/atomic_file.h"
#include "base/bounded_read.h"
#include "base/home_settings.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings_mode.h"
#include "base/throw.h"
#include "config/execute_by.h"
#include "config/glob_paths.h"

namespace {

constexpr int kReadOnlyFileSystem = 30;  // EROFS: what callers see for a failed mkdir or rm

const char kConnectionsFolder[] = ".tarnwell/connections/";
const char kConfName[] = "connection.conf";

}  // namespace

ConnectionConf::ConnectionConf(Json value) {
    FromJson(value);
}

void ConnectionConf::FromJson(Json value) {
    // Read into a copy so that a missing key leaves this record as it was.
    ConnectionConf read;
    read.iConnectionID = value.Get("connection_id").ToInt();
    read.iUploadBW = value.Get("upload_bw").ToInt();
    read.iDownloadBW = value.Get("download_bw").ToInt();
    read.iLogSize = value.Get("log_size").ToInt();
    read.strConnectionName = value.Get("connection_name").ToString();
    read.iConcurrentTransfer = value.Get("concurrent_transfer").ToInt();
    read.schedule.FromJson(value.Get("schedule"));
    *this = read;
}

Json ConnectionConf::GetJson() const {
    Json result;
    result.AddObject("connection_id", Json(iConnectionID));
    result.AddObject("connection_name", Json(strConnectionName));
    result.AddObject("upload_bw", Json(iUploadBW));
    result.AddObject("download_bw", Json(iDownloadBW));
    result.AddObject("log_size", Json(iLogSize));
    result.AddObject("concurrent_transfer", Json(iConcurrentTransfer));
    result.AddObject("schedule", schedule.GetJson());
    return result;
}

void ConnectionConf::Save(std::string path) const {
    AtomicWriteOptions options;
    options.mode = kSettingsFileMode;
    GetJson().ToFile(path, options);
}

std::string ConnectionConf::ConnectionFolder(int connection_id) {
    return kConnectionsFolder + std::to_string(connection_id);
}

std::string ConnectionConf::GetConnectionDir(std::string user, int connection_id) {
    return Home_Settings_Path(user, ConnectionFolder(connection_id));
}

std::list<ConnectionConf> ConnectionConf::GetUserConnectionList(std::string user) {
    const std::string folder = Home_Settings_Path(user, kConnectionsFolder);
    std::vector<std::string> paths;
    {
        AsUser asUser(user);
        paths = GlobPaths(folder, std::string("*/") + kConfName);
    }
    std::list<ConnectionConf> result;
    for (const std::string& path : paths) {
        const std::string name = Basename(Dirname(path));
        // The pattern matches through a connection folder that is a link as well: that
        // folder is left out, and the user's other connections are still listed.
        try {
            Home_Settings_Path(user, kConnectionsFolder + name);
        } catch (const std::system_error& error) {
            if (error.code().value() != ELOOP) throw;
            LogPrintf("Connection folder %s is a link: skipped\n", name.c_str());
            continue;
        }
        ConnectionConf conf;
        {
            AsUser asUser(user);
            conf = ConnectionConf(Json::ParseFromFile(path, kUserFileBound));
        }
        // Every call on a connection reaches it by its id: a folder named otherwise would
        // stand for a connection that lives elsewhere, and many such folders would each count
        // it once more. Folder names are unique, so each id is listed once.
        if (name != std::to_string(conf.iConnectionID)) {
            LogPrintf("Connection folder %s holds id %d: skipped\n", name.c_str(),
                      conf.iConnectionID);
            continue;
        }
        result.push_back(std::move(conf));
    }
    return result;
}

ConnectionConf ConnectionConf::GetUserConnection(std::string user, int connection_id) {
    const std::string path = Path_Join(GetConnectionDir(user, connection_id), kConfName);
    AsUser asUser(user);
    return ConnectionConf(Json::ParseFromFile(path, kUserFileBound));
}

void ConnectionConf::SetUserConnection(ConnectionConf& conf, std::string user) {
    const std::string path = Path_Join(GetConnectionDir(user, conf.iConnectionID), kConfName);
    AsUser asUser(user);
    conf.Save(path);
}

void ConnectionConf::AddNewConnection(ConnectionConf& conf, std::string user) {
    int candidate = 1;
    for (const ConnectionConf& stored : GetUserConnectionList(user)) {
        if (stored.iConnectionID >= candidate) candidate = stored.iConnectionID + 1;
    }
    conf.iConnectionID = candidate;
    const std::string folder = GetConnectionDir(user, candidate);
    if (Execute_By(true, user.c_str(), "/bin/mkdir", "mkdir", "-p", folder.c_str(), nullptr) != 0) {
        THROW_SYSTEM_ERROR_MSG(kReadOnlyFileSystem, "Mkdir failed");
    }
    AsUser asUser(user);
    conf.Save(Path_Join(folder, kConfName));
}

void ConnectionConf::RemoveConnection(int connection_id, std::string user) {
    const std::string folder = GetConnectionDir(user, connection_id);
    // No "-f": a folder that is already gone is reported to the caller.
    if (Execute_By(true, user.c_str(), "/bin/rm", "rm", "-r", folder.c_str(), nullptr) != 0) {
        THROW_SYSTEM_ERROR_MSG(kReadOnlyFileSystem, "rm failed");
    }
}

#include "control/connection_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/as_user.h"
#include "base/autofd.h"
#include "base/log.h"
#include "base/throw.h"
#include "control/daemon_client.h"
#include "control/daemon_control.h"
#include "control/start_list.h"
#include "net/oauth.h"
#include "platform/platform_config.h"

namespace {

constexpr int kLockShared = 1;
constexpr int kLockExclusive = 2;
constexpr int kRemoveTimeoutMs = 20000;
// Every user's process may open the lock to take it; only the folder's owner may replace it.
constexpr mode_t kListLockFileMode = 0644;

// Whoever could create, replace or plant a link in the lock folder could hold any user's
// connection commands, so the folder must be ours alone to write.
std::string LockFolder() {
    const std::string folder = Platform_Config()->strRunDir + "/tarnwell_locks";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        THROW_SYSTEM_ERROR_MSG(errno, folder);
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) THROW_SYSTEM_ERROR_MSG(errno, folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        THROW_SYSTEM_ERROR_MSG(EPERM, "Unsafe lock folder " + folder);
    }
    return folder;
}

void CreateLockFile(const std::string& path) {
    AutoFD fd(open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kListLockFileMode));
    if (fd.fd < 0) THROW_SYSTEM_ERROR_MSG(errno, path);
}

bool IsMissing(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Under the exclusive list lock: the connection still counts as vanished only when one of
// its files is still missing and no daemon serves it, since another request may have made
// a new connection under the same id after the listing looked.
bool StillVanished(const std::string& user, int connection_id) {
    const std::string folder = ConnectionConf::GetConnectionDir(user, connection_id);
    {
        AsUser asUser(user);
        if (IsMissing(folder)) return false;
        if (!IsMissing(folder + "/login.oauth") && !IsMissing(folder + "/connection.conf")) {
            return false;
        }
    }
    DaemonControlLock lock(user, connection_id);
    return !IsConnectionDaemonRunning(user, connection_id);
}

}  // namespace

std::unique_ptr<FDLock> GetConnectionListLock(std::string user, int mode) {
    const std::string path = LockFolder() + "/" + user + "_connection_list_lock";
    CreateLockFile(path);
    return std::make_unique<FDLock>(path, mode, kListLockFileMode);
}

std::vector<ConnectionStatus> ListUserConnectionStatus(std::string user) {
    auto upLock = GetConnectionListLock(user, kLockShared);
    std::vector<ConnectionStatus> result;
    std::vector<int> vanished;
    for (const ConnectionConf& conf : ConnectionConf::GetUserConnectionList(user)) {
        try {
            result.push_back(GetConnectionStatus(user, conf.iConnectionID));
        } catch (const std::system_error& error) {
            if (error.code().value() != ENOENT) throw;
            vanished.push_back(conf.iConnectionID);
        }
    }
    if (vanished.empty()) return result;

    // The process may not hold one lock path in both modes at once.
    upLock.reset();
    upLock = GetConnectionListLock(user, kLockExclusive);
    for (int id : vanished) {
        if (StillVanished(user, id)) RemoveConnection(user, id);
    }
    return result;
}

void AddConnection(ConnectionConf& conf, std::string user) {
    auto upLock = GetConnectionListLock(user, kLockExclusive);
    conf.iConnectionID = 0;
    ConnectionConf::AddNewConnection(conf, user);
    const std::string target =
        ConnectionConf::GetConnectionDir(user, conf.iConnectionID) + "/login.oauth";
    const std::string pending = OAuth::Get_New_OAuth_Path(user);
    AsUser asUser(user);
    if (rename(pending.c_str(), target.c_str()) != 0) {
        THROW_SYSTEM_ERROR_MSG(errno, "rename oauth failed");
    }
}

void RemoveConnection(std::string user, int connection_id) {
    auto upLock = GetConnectionListLock(user, kLockExclusive);
    DaemonControlLock lock(user, connection_id);
    StopConnectionDaemon(user, connection_id, kRemoveTimeoutMs);
    ConnectionConf::RemoveConnection(connection_id, user);
    if (ConnectionConf::GetUserConnectionList(user).empty()) RemoveUserFromStartList(user);
}

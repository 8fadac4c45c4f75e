/*
 * Keeps a connection's account name and quota in a JSON cache, guarded by a lock file beside it.
 * Saving takes the lock exclusively and reading takes it shared, both as the user. The age test
 * takes no lock, so the cache can still vanish or be replaced between a positive answer and the
 * read; a caller must expect the reading constructor to raise even then.
 */
#include "config/connection_user_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/as_user.h"
#include "base/atomic_file.h"
#include "base/bounded_read.h"
#include "base/clock.h"
#include "base/fdlock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings_mode.h"
#include "base/throw.h"
#include "config/connection_conf.h"

namespace {

constexpr int kLockShared = 1;
constexpr int kLockExclusive = 2;
constexpr time_t kFreshSeconds = 600;

// A file of its own, so that the lock stays in place when a failed read unlinks the cache.
std::string LockPath(const std::string& path) {
    return path + ".lock";
}

}  // namespace

ConnectionUserInfo::ConnectionUserInfo(std::string user, int connection_id) {
    const std::string path = GetPath(user, connection_id);
    AsUser asUser(user);
    // Declared after asUser, so it is released before the switch back. The unlink below still runs
    // as the user and under this lock.
    FDLock lock(LockPath(path), kLockShared, kUserLockFileMode);
    try {
        FromJson(Json::ParseFromFile(path, kUserFileBound));
    } catch (const std::exception& error) {
        LogPrintf("Get ConnectionUserInfo failed %s\n", error.what());
        // Another reader may have removed it already; either way the next save starts over.
        unlink(path.c_str());
        throw;
    }
}

std::string ConnectionUserInfo::GetPath(std::string user, int connection_id) {
    return Path_Join(ConnectionConf::GetConnectionDir(user, connection_id), "user_info.json");
}

void ConnectionUserInfo::FromJson(Json value) {
    // Every key is read before a member changes, so a missing one leaves the object as it was.
    int64_t total = value.Get("quota").ToInt64();
    int64_t used = value.Get("normal").ToInt64();
    int64_t available = value.Get("available").ToInt64();
    strUserName = value.Get("user_name").ToString();
    i64Total = total;
    i64Used = used;
    i64Free = available;
}

bool ConnectionUserInfo::bCheckCache(std::string user, int connection_id) {
    try {
        const std::string path = GetPath(user, connection_id);
        AsUser asUser(user);
        struct stat st;
        if (access(path.c_str(), R_OK) != 0 || stat(path.c_str(), &st) != 0) return false;
        // An age of exactly 600 s is still fresh, 601 s is not.
        return ClockTime() - st.st_mtime <= kFreshSeconds;
    } catch (const std::exception&) {
        return false;  // no home folder: no cache
    }
}

void ConnectionUserInfo::SaveToCache(std::string user, int connection_id) {
    const std::string path = GetPath(user, connection_id);
    // Raises for a user without ids before anything is written.
    AsUser asUser(user);
    FDLock lock(LockPath(path), kLockExclusive, kUserLockFileMode);

    Json value;
    value.AddObject("quota", Json(static_cast<long>(i64Total)));
    value.AddObject("normal", Json(static_cast<long>(i64Used)));
    value.AddObject("available", Json(static_cast<long>(i64Free)));
    value.AddObject("user_name", Json(strUserName));

    // Made as the user, the file is the user's from its first moment.
    AtomicWriteOptions options;
    options.mode = kSettingsFileMode;
    value.ToFile(path, options);
}

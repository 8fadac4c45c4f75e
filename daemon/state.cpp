// The sync daemon's process-wide objects. They live apart from the daemon's main function so
// that the tests of the index and the engine link the very definitions the daemon uses.
// Static initialisation builds them in the order written here and exit destroys them in
// reverse: the tasks go before the event log, the credential object and the transfer queue
// they use.

#include "daemon/state.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "index/file_db.h"

std::recursive_mutex mutexConnConf;
std::recursive_mutex mutexSyncTask;
std::recursive_mutex mutexConnErrorStatus;
std::recursive_mutex mutexConnUserInfo;

std::string strHashType;
const std::map<FileDB::EventType, std::string> FileDB::mapEventTypeName = {
    {FileDB::None, "None"},   {FileDB::New, "New"},         {FileDB::Changed, "Changed"},
    {FileDB::Moved, "Moved"}, {FileDB::Deleted, "Deleted"},
};
TransmissionManager transManager;
BandwidthLimiter uploadBandwidth;
BandwidthLimiter downloadBandwidth;
ConnectionConf connConf;
std::unique_ptr<FileSystem> upConnRemoteFS;
std::unique_ptr<OAuth> upOauth;
std::unique_ptr<SqliteLog> upLogDB;
ConnectionUserInfo connUserInfo;

namespace {

// An error escaping a static initialiser would end the process before main; a user the
// password database does not know leaves the name empty instead.
std::string EffectiveUser() {
    try {
        return Get_Current_User();
    } catch (const std::exception&) {
        return "";
    }
}

std::atomic<bool> bHashTypePublished{false};

// A week of hourly slots: the search for the next allowed hour looks no further.
constexpr int kWeekHours = 7 * 24;

}  // namespace

std::string strUser = EffectiveUser();
std::map<int32_t, std::unique_ptr<SyncTask>> mSyncTask;
std::set<SyncStatus::Status> setConnErrorStatus;

std::atomic<bool> bRunning{true};
bool bScheduleRunning = false;
std::atomic<SyncStatus::Status> lastStatus{SyncStatus::SYNCING};

bool g_bNeedPathNFC = false;
bool g_bCaseInsensitive = false;

std::string Normalize_Path(const std::string& path) {
    return g_bNeedPathNFC ? Normalize_To_NFC(path) : path;
}

std::string Make_Path_Key(const std::string& path) {
    std::string key = Normalize_Path(path);
    return g_bCaseInsensitive ? Casefold_UTF8(key) : key;
}

void PublishHashType(const std::string& hashType) {
    if (bHashTypePublished.load()) return;
    strHashType = hashType;
    bHashTypePublished.store(true);
}

bool IsHashTypePublished() {
    return bHashTypePublished.load();
}

void SetConnectionError(SyncStatus::Status status) {
    std::lock_guard<std::recursive_mutex> guard(mutexConnErrorStatus);
    LogPrintf("SetConnectionError %s\n", SyncStatus::NameOf(status).c_str());
    setConnErrorStatus.insert(status);
}

void ResetConnectionError(SyncStatus::Status status) {
    std::lock_guard<std::recursive_mutex> guard(mutexConnErrorStatus);
    LogPrintf("ResetConnectionError %s\n", SyncStatus::NameOf(status).c_str());
    setConnErrorStatus.erase(status);
}

void SetConnectionConf(ConnectionConf conf) {
    std::lock_guard<std::recursive_mutex> guard(mutexConnConf);
    connConf = std::move(conf);
}

ConnectionUserInfo GetUserInfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexConnUserInfo);
    if (connUserInfo.i64Total == 0 && connUserInfo.i64Used == 0 && connUserInfo.i64Free == 0) {
        try {
            connUserInfo = ConnectionUserInfo(strUser, connConf.iConnectionID);
        } catch (const std::exception&) {
            // No cache yet or an unreadable one: the record stays as it was.
        }
    }
    return connUserInfo;
}

void SetUserInfo(ConnectionUserInfo info) {
    std::lock_guard<std::recursive_mutex> guard(mutexConnUserInfo);
    connUserInfo = std::move(info);
    connUserInfo.SaveToCache(strUser, connConf.iConnectionID);
}

bool IsScheduledRunning(time_t t) {
    std::lock_guard<std::recursive_mutex> guard(mutexConnConf);
    return connConf.schedule.IsAllowed(t);
}

SyncStatus::Status GetSyncStatus() {
    std::lock_guard<std::recursive_mutex> tasks(mutexSyncTask);
    std::lock_guard<std::recursive_mutex> errors(mutexConnErrorStatus);
    if (!setConnErrorStatus.empty()) return *setConnErrorStatus.begin();
    int status = 0;
    for (auto& [id, task] : mSyncTask) status = std::max<int>(status, task->GetStatus());
    if (status == SyncStatus::PAUSE) return SyncStatus::SYNCING;
    return static_cast<SyncStatus::Status>(status);
}

ConnectionStatus GetConnectionStatus() {
    ConnectionStatus record;
    const time_t now = ClockTime();
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConnConf);
        record.iConnectionID = connConf.iConnectionID;
        record.strConnectionName = connConf.strConnectionName;
    }
    if (upOauth) record.strServiceType = upOauth->Get_Service_Type();
    record.userInfo = GetUserInfo();
    record.bDaemonRunning = true;
    if (IsScheduledRunning(now)) {
        record.eStatus = GetSyncStatus();
    } else {
        record.eStatus = SyncStatus::SCHEDULED;
        // A schedule that allows no hour at all has no next time: the record keeps 0.
        time_t t = now - now % 3600 + 3600;
        for (int slot = 0; slot < kWeekHours; ++slot, t += 3600) {
            if (IsScheduledRunning(t)) {
                record.i64NextTime = t;
                break;
            }
        }
    }
    record.eLastStatus = lastStatus.load();
    std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
    for (auto& [id, task] : mSyncTask) {
        for (auto& [path, info] : task->GetFailedFileInfo()) record.vecFailedList.push_back(info);
        // A throttled file waits for its next try outside the task's pending rows.
        record.iUnsyncFiles +=
            task->nPendingCount.load() + static_cast<int>(task->CountThrottled());
        if (SyncStatus::IsErrorStatus(task->GetStatus())) record.bHasTaskError = true;
    }
    record.iUnsyncFiles += transManager.GetTaskSize();
    return record;
}

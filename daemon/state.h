#pragma once
// The sync daemon's process-wide objects. They are defined by the daemon (daemon/state.cpp),
// never by the shared library: only programs that link the daemon's state have them. The
// path rules and the hash type are declared with the index (index/path_rules.h).
//
// Lock order: mutexSyncTask before mutexConnErrorStatus, before a task's own locks and the
// transfer queue's; mutexConnConf is never held while another of the four is taken.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/connection_conf.h"
#include "config/connection_user_info.h"
#include "config/sqlite_log.h"
#include "config/sync_status.h"
#include "engine/sync_task.h"
#include "engine/transmission_manager.h"
#include "index/path_rules.h"
#include "net/bandwidth_limiter.h"
#include "net/oauth.h"
#include "storage/file_system.h"

// Guards of the objects below; recursive, taken in the order above.
extern std::recursive_mutex mutexConnConf;
extern std::recursive_mutex mutexSyncTask;
extern std::recursive_mutex mutexConnErrorStatus;
extern std::recursive_mutex mutexConnUserInfo;

// The one transfer queue; its monitor thread runs from static initialisation on.
extern TransmissionManager transManager;
// Rate limits shared by every upload and every download of the process.
extern BandwidthLimiter uploadBandwidth;
extern BandwidthLimiter downloadBandwidth;
// The connection's settings; the connection id never changes while the process runs.
extern ConnectionConf connConf;
// The connection-level driver built at sign-in, for the hash type and the account; main
// thread only.
extern std::unique_ptr<FileSystem> upConnRemoteFS;
// The connection's credential object, on which every remote driver of the process is built.
extern std::unique_ptr<OAuth> upOauth;
// The connection's event log.
extern std::unique_ptr<SqliteLog> upLogDB;
// The account name and bytes as last fetched or read from the cache file.
extern ConnectionUserInfo connUserInfo;
// The user the daemon runs as, who owns the connection.
extern std::string strUser;
// The connection's sync tasks by task id; every walk goes in ascending id.
extern std::map<int32_t, std::unique_ptr<SyncTask>> mSyncTask;
// The connection-level error states now in force (set by the sign-in).
extern std::set<SyncStatus::Status> setConnErrorStatus;

// The process run flag, also written from the signal handler.
extern std::atomic<bool> bRunning;
// The schedule allowed syncing at its last check; main thread only.
extern bool bScheduleRunning;
// The connection's status when the schedule last stopped the tasks.
extern std::atomic<SyncStatus::Status> lastStatus;

// Tasks may be started before the sign-in has told the hash type: strHashType is written
// once and then published, and no run is prepared before that.
void PublishHashType(const std::string& hashType);
bool IsHashTypePublished();

void SetConnectionError(SyncStatus::Status status);
void ResetConnectionError(SyncStatus::Status status);
void SetConnectionConf(ConnectionConf conf);
// The cached account record; read from the cache file while all its byte counts are 0.
ConnectionUserInfo GetUserInfo();
// Replaces the account record and writes the cache; a failed write reaches the caller.
void SetUserInfo(ConnectionUserInfo info);
// Whether the weekly schedule allows syncing at `t` (device local time).
bool IsScheduledRunning(time_t t);
// The connection's overall status: its smallest error, else the tasks' largest status
// (pause shown as syncing), 0 with no task.
SyncStatus::Status GetSyncStatus();
// The daemon's status record of its connection.
ConnectionStatus GetConnectionStatus();

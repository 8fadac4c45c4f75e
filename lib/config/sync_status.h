#pragma once
// The states of a connection or a sync task with their names, and the status records that
// carry them to the web interface and the control tool. In JSON a state is always its name.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/connection_user_info.h"
#include "config/failed_list.h"
#include "config/task_conf.h"

class SyncStatus {
  public:
    enum Status : int32_t {
        REMOTE_NO_SPACE = 0,
        LOCAL_NO_SPACE = 1,
        LOST_LOCAL_FOLDER = 2,
        LOST_REMOTE_FOLDER = 3,
        TOO_MANY_FAILED = 4,
        DONE = 5,
        PAUSE = 6,
        SYNCING = 7,
        SCHEDULED = 8,
        AUTH_FAILED = 9,
        LUMORA_VOLUME_FAILED = 10,
        DISCONNECTED = 11,
        DROPBOX_INVALID_ROOT = 12,
    };

    SyncStatus() = delete;

    static const std::map<Status, std::string> mapNames;
    static const std::map<std::string, Status> mapStatus;

    static bool IsErrorStatus(Status status);
    // The name written for a value; a value outside the table is written as "".
    static std::string NameOf(Status status);
    // The value read for a name; a name outside the table, "" included, reads as 0.
    static Status StatusOf(const std::string& name);
};

class ConnectionStatus {
  public:
    ConnectionStatus() = default;
    explicit ConnectionStatus(Json value);

    Json GetJson() const;
    // Every key is required; failed files are appended behind those already held.
    void FromJson(Json value);

    std::string strConnectionName;
    int32_t iConnectionID = 0;
    std::string strServiceType;
    bool bDaemonRunning = false;
    bool bHasTaskError = false;
    SyncStatus::Status eStatus = SyncStatus::PAUSE;
    SyncStatus::Status eLastStatus = SyncStatus::PAUSE;
    std::vector<FailedFileInfo> vecFailedList;
    ConnectionUserInfo userInfo;
    // With eStatus "scheduled": the next whole hour the schedule allows; otherwise 0.
    int64_t i64NextTime = 0;
    int32_t iUnsyncFiles = 0;
};

class TaskStatus {
  public:
    TaskStatus() = default;
    explicit TaskStatus(TaskConf conf);
    explicit TaskStatus(Json value);

    // Raises system_error 22 "sync_type" for settings without a direction.
    Json GetJson() const;
    // The task id comes from "task_setting"; the outer "task_id" is not read.
    void FromJson(Json value);

    TaskConf taskSetting;
    SyncStatus::Status eStatus = SyncStatus::PAUSE;
    std::vector<FailedFileInfo> vecFailedList;
};

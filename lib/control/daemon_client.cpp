#include "control/daemon_client.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "base/as_user.h"
#include "base/autofd.h"
#include "base/clock.h"
#include "base/local_socket.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "config/connection_user_info.h"
#include "config/failed_list.h"
#include "control/account_refresh.h"
#include "control/daemon_control.h"
#include "control/oauth_factory.h"
#include "control/start_list.h"
#include "engine/task_scope.h"

namespace {

constexpr int kNoTimeout = -1;
constexpr int kStatusReadMs = 3000;
constexpr long kStatusRetryPauseMs = 100;
// Elapsed time, not processor time: a daemon that accepts and never answers uses none, and
// every request for the connection waits on the control lock meanwhile.
constexpr auto kStatusBudget = std::chrono::seconds(10);
constexpr int kSilentStopMs = 5000;
constexpr int kStopTimeoutMs = 20000;

// Connected as the user: the daemon's socket is its user's alone, so a link to another
// user's connection folder cannot hand this request to that user's daemon.
int ConnectAsUser(const std::string& user, int connection_id) {
    const std::string path = ConnectionConf::GetConnectionDir(user, connection_id) + "/sock";
    AsUser asUser(user);
    return ConnectLocalSocket(path);
}

// One exchange with the daemon; the socket stays open while the object lives.
class DaemonRequest {
  public:
    DaemonRequest(const std::string& user, int connection_id)
        : socket(ConnectAsUser(user, connection_id)) {}

    // Sends `request` and returns the reply; a reply without "success" true raises its
    // "error_msg".
    Json Ask(const Json& request, int timeout) {
        SocketWriteJson(socket.fd, request);
        Json reply = SocketReadJson(socket.fd, timeout);
        Json success = reply["success"];
        if (success.GetType() != Json::Boolean || !success.ToBoolean()) {
            THROW_RUNTIME_ERROR(reply.Get("error_msg").ToString());
        }
        return reply;
    }

  private:
    AutoFD socket;
};

Json Act(const char* act) {
    Json request;
    request.AddObject("act", Json(act));
    return request;
}

// The connection goes with its last task, under the control lock the caller holds.
void RemoveConnectionWithoutTasks(const std::string& user, int connection_id, bool bDaemonRan) {
    if (bDaemonRan) StopConnectionDaemon(user, connection_id, kStopTimeoutMs);
    ConnectionConf::RemoveConnection(connection_id, user);
    if (ConnectionConf::GetUserConnectionList(user).empty()) RemoveUserFromStartList(user);
}

// The task's index and cursor files are this followed by their suffixes.
std::string TaskIndexBase(const std::string& user, int connection_id, int task_id) {
    return Path_Join(TaskConf::GetTaskDir(user, connection_id), std::to_string(task_id));
}

// The daemon drops a task's index and cursor when the task's roots change under it; with the
// daemon stopped the settings change here, and an index bound to the old roots would hold
// the task as lost at the next start.
void DropTaskIndex(const std::string& user, int connection_id, int task_id) {
    const std::string base = TaskIndexBase(user, connection_id, task_id);
    AsUser asUser(user);
    for (const char* suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".cursor.json"}) {
        unlink((base + suffix).c_str());
    }
}

ConnectionStatus StatusFromDaemon(const std::string& user, int connection_id, bool& bAnswered) {
    LogPrintf("GetConnectionStatus %d from daemon\n", connection_id);
    const auto start = Clock().SteadyNow();
    for (;;) {
        try {
            DaemonRequest request(user, connection_id);
            Json reply = request.Ask(Act("get_connection_status"), kStatusReadMs);
            ConnectionStatus status(reply.Get("connection_status"));
            bAnswered = true;
            return status;
        } catch (const std::exception&) {
            LogPrintf("GetConnectionStatus %d from daemon failed\n", connection_id);
        }
        if (Clock().SteadyNow() - start >= kStatusBudget) {
            StopConnectionDaemon(user, connection_id, kSilentStopMs);
            break;
        }
        LogPrintf("Retry...\n");
        ClockSleepMilliseconds(kStatusRetryPauseMs);
        if (!IsConnectionDaemonRunning(user, connection_id)) break;
    }
    bAnswered = false;
    return ConnectionStatus();
}

}  // namespace

ConnectionStatus GetConnectionStatus(std::string user, int connection_id) {
    LogPrintf("GetConnectionStatus %d\n", connection_id);
    auto upLock = std::make_unique<DaemonControlLock>(user, connection_id);
    if (IsConnectionDaemonRunning(user, connection_id)) {
        bool bAnswered = false;
        ConnectionStatus status = StatusFromDaemon(user, connection_id, bAnswered);
        if (bAnswered) return status;
    }

    LogPrintf("GetConnectionStatus %d from file\n", connection_id);
    std::unique_ptr<OAuth> upOauth = GetOauthFromConnectionID(user, connection_id);
    const ConnectionConf conf = ConnectionConf::GetUserConnection(user, connection_id);
    upLock.reset();

    ConnectionStatus result;
    result.iConnectionID = conf.iConnectionID;
    result.strConnectionName = conf.strConnectionName;
    result.strServiceType = upOauth->Get_Service_Type();
    result.eStatus = SyncStatus::PAUSE;
    result.vecFailedList = FailedFileInfo::LoadConnectionList(user, connection_id);
    bool bRefresh = false;
    try {
        result.userInfo = ConnectionUserInfo(user, connection_id);
    } catch (const std::exception&) {
        bRefresh = true;
    }
    if (!ConnectionUserInfo::bCheckCache(user, connection_id)) bRefresh = true;
    if (bRefresh) {
        LogPrintf("bRefresh ConnectionUserInfo\n");
        StartAccountRefresh(user, connection_id, true);
    }
    return result;
}

Json ListTransStatus(std::string user, int connection_id) {
    DaemonControlLock lock(user, connection_id);
    if (!IsConnectionDaemonRunning(user, connection_id)) return Json(Json::Array);
    DaemonRequest request(user, connection_id);
    return request.Ask(Act("list_trans_status"), kNoTimeout).Get("list");
}

std::vector<TaskStatus> ListTaskStatus(std::string user, int connection_id) {
    DaemonControlLock lock(user, connection_id);
    std::vector<TaskStatus> result;
    if (IsConnectionDaemonRunning(user, connection_id)) {
        DaemonRequest request(user, connection_id);
        Json list = request.Ask(Act("list_task_status"), kNoTimeout).Get("list");
        for (int i = 0; i < list.GetArraySize(); ++i) result.emplace_back(list[i]);
        return result;
    }
    for (const TaskConf& conf : TaskConf::GetTaskList(user, connection_id)) {
        result.emplace_back(conf);
    }
    for (TaskStatus& status : result) {
        status.vecFailedList =
            FailedFileInfo::LoadList(user, connection_id, status.taskSetting.iTaskID);
    }
    return result;
}

void SetTaskSetting(std::string user, int connection_id, TaskConf& conf) {
    DaemonControlLock lock(user, connection_id);
    if (IsConnectionDaemonRunning(user, connection_id)) {
        Json request = Act("set_task_setting");
        request.AddObject("task_setting", conf.GetJson());
        DaemonRequest daemon(user, connection_id);
        conf.FromJson(daemon.Ask(request, kNoTimeout).Get("task_setting"));
        return;
    }
    if (conf.iTaskID == 0) {
        TaskConf::AddNewTask(conf, user, connection_id);
        return;
    }
    // A missing task raises the file reader's error 2, as the daemon answers.
    const TaskConf stored = TaskConf::GetUserConnectionTask(user, connection_id, conf.iTaskID);
    if (stored.strLocalRoot != conf.strLocalRoot || stored.strRemoteRoot != conf.strRemoteRoot) {
        DropTaskIndex(user, connection_id, conf.iTaskID);
    } else {
        // Deletions the old settings held back must not be carried out at the next start
        // because the new settings reach them, as the daemon treats a change it applies.
        const std::string index = TaskIndexBase(user, connection_id, conf.iTaskID) + ".sqlite";
        AsUser asUser(user);
        ReleaseStoredHeldDeletions(index, stored, conf);
    }
    TaskConf::SetUserConnectionTask(conf, user, connection_id);
}

void RemoveTask(std::string user, int connection_id, int task_id) {
    DaemonControlLock lock(user, connection_id);
    if (IsConnectionDaemonRunning(user, connection_id)) {
        Json request = Act("remove_task");
        request.AddObject("task_id", Json(task_id));
        request.AddObject("connection_id", Json(connection_id));
        DaemonRequest daemon(user, connection_id);
        if (daemon.Ask(request, kNoTimeout).Get("no_task").ToBoolean()) {
            RemoveConnectionWithoutTasks(user, connection_id, true);
        }
        return;
    }
    TaskConf::RemoveTask(task_id, user, connection_id);
    if (TaskConf::GetTaskList(user, connection_id).empty()) {
        RemoveConnectionWithoutTasks(user, connection_id, false);
    }
}

void SetConnectionSetting(std::string user, ConnectionConf& conf) {
    DaemonControlLock lock(user, conf.iConnectionID);
    if (IsConnectionDaemonRunning(user, conf.iConnectionID)) {
        Json request = Act("set_connection_setting");
        request.AddObject("connection_setting", conf.GetJson());
        DaemonRequest daemon(user, conf.iConnectionID);
        daemon.Ask(request, kNoTimeout);
        return;
    }
    ConnectionConf::SetUserConnection(conf, user);
}

void UpdateConnectionUserInfo(std::string user, int connection_id) {
    StartAccountRefresh(user, connection_id, false);
}

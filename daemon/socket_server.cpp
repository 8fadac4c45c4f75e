#include "daemon/socket_server.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/autofd.h"
#include "base/local_socket.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "daemon/state.h"

namespace {

// One second: the wait for a client notices a cleared run flag within it.
constexpr int kAcceptTimeoutMs = 1000;

Json ListTaskStatus() {
    Json list(Json::Array);
    std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
    for (auto& [id, task] : mSyncTask) list.ArrayAdd(task->GetTaskStatus().GetJson());
    return list;
}

Json SetTaskSetting(Json request) {
    TaskConf conf(request.Get("task_setting"));
    conf.SetServiceFilter(upOauth->Get_Service_Type());
    const int connectionID = connConf.iConnectionID;
    std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
    if (conf.iTaskID != 0) {
        auto found = mSyncTask.find(conf.iTaskID);
        if (found == mSyncTask.end()) THROW_SYSTEM_ERROR(ENOENT);
        SyncTask& task = *found->second;
        task.UpdateTaskConf(conf);
        {
            std::lock_guard<std::recursive_mutex> confGuard(task.mutexConf);
            TaskConf::SetUserConnectionTask(task.taskConf, strUser, connectionID);
        }
        return conf.GetJson();
    }
    LogPrintf("Write new task conf\n");
    TaskConf::AddNewTask(conf, strUser, connectionID);
    // Only a task file removed behind the daemon's back can give a running task's id again.
    if (mSyncTask.count(conf.iTaskID) != 0) THROW_SYSTEM_ERROR(EEXIST);
    // The task is keyed by the id its file was stored under, which the reply carries: a task
    // file left behind by an earlier failure must not make the map and the files disagree.
    LogPrintf("add mSyncTask\n");
    auto task = std::make_unique<SyncTask>(strUser, conf);
    SyncTask& started = *task;
    mSyncTask[conf.iTaskID] = std::move(task);
    started.Start();
    LogPrintf("Send response\n");
    return conf.GetJson();
}

void SetConnectionSetting(Json request) {
    ConnectionConf conf(request.Get("connection_setting"));
    if (conf.iConnectionID != connConf.iConnectionID) {
        THROW_RUNTIME_ERROR("connection id not match");
    }
    SetConnectionConf(conf);
    ConnectionConf::SetUserConnection(conf, strUser);
    uploadBandwidth.SetBandwidth(conf.iUploadBW);
    downloadBandwidth.SetBandwidth(conf.iDownloadBW);
    transManager.SetMaxRunningSize(conf.iConcurrentTransfer);
    if (upLogDB) upLogDB->SetLimit(conf.iLogSize);
}

bool RemoveTask(Json request) {
    const int taskID = request.Get("task_id").ToInt();
    const int connectionID = request.Get("connection_id").ToInt();
    if (connectionID != connConf.iConnectionID) THROW_RUNTIME_ERROR("connection_id not match");
    std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
    auto found = mSyncTask.find(taskID);
    if (found == mSyncTask.end()) THROW_RUNTIME_ERROR("task_id not match");
    found->second->Stop();
    mSyncTask.erase(found);
    LogPrintf("remove_task %d\n", taskID);
    TaskConf::RemoveTask(taskID, strUser, connectionID);
    if (!mSyncTask.empty()) return false;
    LogPrintf("no_task\n");
    bRunning = false;
    return true;
}

// A time-out or a signal only repeats the wait for a client.
bool IsRetriedAcceptError(const std::system_error& e) {
    const int code = e.code().value();
    return code == EAGAIN || code == EINTR;
}

}  // namespace

Json DispatchRequest(Json request) {
    const std::string act = request.Get("act").ToString();
    Json reply;
    try {
        if (act == "list_task_status") {
            reply.AddObject("list", ListTaskStatus());
        } else if (act == "list_trans_status") {
            reply.AddObject("list", transManager.GetTransList());
        } else if (act == "get_connection_status") {
            reply.AddObject("connection_status", GetConnectionStatus().GetJson());
        } else if (act == "set_task_setting") {
            reply.AddObject("task_setting", SetTaskSetting(request));
        } else if (act == "set_connection_setting") {
            SetConnectionSetting(request);
        } else if (act == "remove_task") {
            reply.AddObject("no_task", Json(RemoveTask(request)));
        } else {
            THROW_RUNTIME_ERROR("unknow act " + act);
        }
        reply.AddObject("success", Json(true));
    } catch (const std::exception& e) {
        // The act's own keys do not travel with a failure.
        reply = Json();
        reply.AddObject("success", Json(false));
        reply.AddObject("error_msg", Json(e.what()));
    }
    return reply;
}

void SocketHandler(int listening_fd) {
    while (bRunning) {
        AutoFD client;
        try {
            // Accept raises (and so logs) each time its wait ends empty: an idle daemon would
            // log a line a second. The wait comes first, and accept only once a client is there.
            if (!IsFDReadyToRead(listening_fd, kAcceptTimeoutMs)) continue;
            client.fd = AcceptLocalSocket(listening_fd, kAcceptTimeoutMs);
        } catch (const std::system_error& e) {
            if (IsRetriedAcceptError(e)) continue;
            LogPrintf("accept %s\n", e.what());
            break;
        } catch (const std::exception& e) {
            LogPrintf("accept %s\n", e.what());
            break;
        }
        try {
            while (bRunning) {
                Json request = SocketReadJson(client.fd, -1);
                SocketWriteJson(client.fd, DispatchRequest(request));
            }
        } catch (const std::exception& e) {
            // The client went, sent something that is not a request, or cannot be answered.
            LogPrintf("client %s\n", e.what());
        }
    }
    LogPrintf("SocketHandler exit\n");
}

void SocketThread() {
    const std::string path =
        Path_Join(ConnectionConf::GetConnectionDir(strUser, connConf.iConnectionID), "sock");
    AutoFD listening;
    try {
        listening.fd = BindLocalSocket(path);
    } catch (const std::exception& e) {
        LogPrintf("BindLocalSocket %s %s\n", path.c_str(), e.what());
        return;
    }
    SocketHandler(listening.fd);
}

// The status commands through the web server, for stopped connections (answered from the
// stored files) and running ones (answered by the stand-in daemon).

#include <gtest/gtest.h>

#include <string>

#include "config/sync_status.h"
#include "config/task_conf.h"
#include "control/daemon_client.h"
#include "control/daemon_control.h"
#include "served_control.h"

namespace {

constexpr const char* kTask =
    R"({"task_id": 0, "local_root": "/srv/home/Sync", "remote_root": "root-id", )"
    R"("local_root_path": "/Home/Sync", "remote_root_path": "/Sync", "delete_remote": true, )"
    R"("delete_local": true, "sync_abuse": false, "trans_gdoc": false, "size_limit": 0, )"
    R"("sync_type": "download"})";

class StatusCommands : public ServedControl {
  protected:
    // A running stand-in daemon of connection 1 answering every status request.
    void StartScriptedDaemon() {
        ConnectionStatus status;
        status.iConnectionID = 1;
        status.strConnectionName = "Live";
        status.strServiceType = "googledrive";
        status.bDaemonRunning = true;
        status.eStatus = SyncStatus::SYNCING;
        TaskStatus task(TaskConf(Json::ParseString(kTask)));
        task.eStatus = SyncStatus::SYNCING;
        strLiveStatus = status.GetJson().ToJsonString(false);
        strLiveTask = task.GetJson().ToJsonString(false);
        WriteScript(1, R"({"replies": {)"
                       R"("get_connection_status": {"success": true, "connection_status": )" +
                           strLiveStatus +
                           R"(}, "list_trans_status": {"success": true, "list": )"
                           R"([{"path": "/a.txt", "progress": 10}]}, )"
                           R"("list_task_status": {"success": true, "list": [)" +
                           strLiveTask + "]}}}");
        StartConnectionDaemon(strUser, 1);
        WaitForSocket(1);
    }

    std::string strLiveStatus;
    std::string strLiveTask;
};

TEST_F(StatusCommands, ConnectionStatusWithAndWithoutTransfers) {
    EXPECT_EQ(Ask({{"act", "list_connection_status"}}), "{ \"success\": true, \"list\": [ ] }");

    MakeConnection(1, "Stopped");
    const std::string stopped = GetConnectionStatus(strUser, 1).GetJson().ToJsonString(false);
    const std::string list = "{ \"success\": true, \"list\": [ " + stopped + " ]";
    for (const char* ask : {"0", "-1", "abc", ""}) {
        EXPECT_EQ(Ask({{"act", "list_connection_status"}, {"list_trans_status", ask}}), list + " }")
            << ask;
    }
    EXPECT_EQ(Ask({{"act", "list_connection_status"}}), list + " }");
    EXPECT_EQ(Ask({{"act", "list_connection_status"}, {"list_trans_status", "1"}}),
              list + ", \"trans_status\": [ ] }");

    StartScriptedDaemon();
    EXPECT_EQ(Ask({{"act", "list_connection_status"}, {"list_trans_status", "1"}}),
              "{ \"success\": true, \"list\": [ " + strLiveStatus +
                  " ], \"trans_status\": [ { \"path\": \"\\/a.txt\", \"progress\": 10 } ] }");
}

TEST_F(StatusCommands, TaskStatusFromTheFilesOrTheDaemon) {
    EXPECT_EQ(Ask({{"act", "list_task_status"}}), Invalid("connection_id"));
    // A connection that does not exist has no control lock to take. The reply names the lock
    // as the web client names the home; the log keeps the server's path.
    Json missing;
    missing.AddObject("success", Json(false));
    missing.AddObject(
        "detail_msg",
        Json("/Home/.tarnwell/connections/4/control_lock: No such file or directory"));
    missing.AddObject("error_code", Json(5028));
    missing.AddObject("error_msg", Json("Authentication file is not found. User is not login!"));
    const std::string reply = Ask({{"act", "list_task_status"}, {"connection_id", "4"}});
    EXPECT_EQ(reply, missing.ToJsonString(false));
    EXPECT_EQ(reply.find(strHome), std::string::npos);
    EXPECT_NE(server->ProgramLog().find(ConnDir(4) + "/control_lock"), std::string::npos);

    MakeConnection(1);
    TaskConf stored(Json::ParseString(kTask));
    TaskConf::AddNewTask(stored, strUser, 1);
    EXPECT_EQ(Ask({{"act", "list_task_status"}, {"connection_id", "1"}}),
              "{ \"success\": true, \"list\": [ " +
                  TaskStatus(stored).GetJson().ToJsonString(false) + " ] }");

    StartScriptedDaemon();
    EXPECT_EQ(Ask({{"act", "list_task_status"}, {"connection_id", "1"}}),
              "{ \"success\": true, \"list\": [ " + strLiveTask + " ] }");
}

}  // namespace

// A connection's whole life through the web server with the real daemon: a sign-in at the
// Drive fake becomes a connection whose daemon, started by start-stop-daemon as the test
// user, syncs; the commands then read, change, stop, start and remove it.

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "config/connection_conf.h"
#include "config/sync_status.h"
#include "config/task_conf.h"
#include "control/daemon_control.h"
#include "control/oauth_factory.h"
#include "control/start_list.h"
#include "served_control.h"
#include "support/drive_sign_in.h"

namespace {

// Puts the real daemon binary and a fake Drive service under the web program, then drives one
// connection from sign-in to removal in a single long test. Requests go in through Ask, and the
// effects are checked in the reply text, in whether the daemon runs, and in what the fake or the
// connection's folder holds. The stages share one state: each starts from what the stage before it
// left, so they cannot be reordered or run alone. TaskText and SignIn supply the input, while
// RemoteHas and Parsed do the checking.
class EndToEnd : public ServedControl {
  protected:
    void SetUp() override {
        ServedControl::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it must
        // be asked for here before anything else is built on it.
        if (IsSkipped() || HasFatalFailure()) return;
        fake = StartDriveFake();
        // The fake has to run first, since the text of services.json is made from it.
        WriteTextFile(app.EtcPath() + "/services.json", DriveServicesJson(*fake));
        // Without overwrite_existing, copy_file would throw if a file already stood at the
        // daemon's path.
        std::filesystem::copy_file(REAL_DAEMON_PATH, Get_Daemon_Path(),
                                   std::filesystem::copy_options::overwrite_existing);
        // The daemon is started as the test user, so the copy must be executable for others than
        // its owner, whatever mode the built file had.
        ASSERT_EQ(chmod(Get_Daemon_Path().c_str(), 0755), 0);
        // This is the folder that TaskText names as /Home/Sync.
        MakeOwnedDir(strHome + "/Sync");
    }

    // A sign-in at the fake, left pending as the web API's sign-in commands leave it.
    void SignIn() {
        const std::string code = fake->Control("oauth/code", std::string(R"({"redirect_uri": ")") +
                                                                 DriveFakeClient::kRedirect + "\"}")
                                     .Get("code")
                                     .ToString();
        // Called directly in the test process, not through the web server; the next
        // add_new_connection request picks up the sign-in it leaves.
        LoginOauth(strUser, "googledrive", code);
    }

    // Task id 0 marks a task not stored yet; the reply to the add carries id 1 instead. The remote
    // id is pasted in without escaping, so it must hold no quote or backslash.
    std::string TaskText(const std::string& remoteId) const {
        return R"({"task_id": 0, "local_root": "/Home/Sync", "remote_root": ")" + remoteId +
               R"(", "local_root_path": "/Home/Sync", "remote_root_path": "/Sync", )"
               R"("delete_remote": true, "delete_local": true, "sync_abuse": false, )"
               R"("trans_gdoc": false, "size_limit": 0, "sync_type": "two_way"})";
    }

    // Whether the fake holds a file `name` in the folder `parent`.
    bool RemoteHas(const std::string& parent, const std::string& name) {
        // The tree is fetched anew on each call, so a caller that polls sees files arrive.
        Json items = fake->Control("drive/tree");
        for (int i = 0; i < items.GetArraySize(); ++i) {
            Json item = items[i];
            // Has is asked before each key is read, so an item without a name or without parents
            // is passed over.
            if (!item.Has("name") || item["name"].ToString() != name || !item.Has("parents")) {
                continue;
            }
            for (int p = 0; p < item["parents"].GetArraySize(); ++p) {
                // An item may list several parents; one match is enough.
                if (item["parents"][p].ToString() == parent) return true;
            }
        }
        return false;
    }

    // The reply parsed, after checking its keys and their order.
    static Json Parsed(const std::string& reply, const std::vector<std::string>& keys) {
        Json parsed = Json::ParseString(reply);
        std::vector<std::string> seen;
        json_object* node = parsed.GetJsonC();  // a reference of its own, put below
        // json-c walks the keys in the order they were added, so the comparison below fails on a
        // missing, an extra and a misplaced key alike.
        json_object_object_foreach(node, key, value) {
            (void)value;
            seen.push_back(key);
        }
        json_object_put(node);
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_EQ(seen, keys) << reply;
        return parsed;
    }

    std::unique_ptr<FakeService> fake;
};

TEST_F(EndToEnd, ASignInBecomesASyncingConnectionThatTheCommandsRun) {
    using namespace std::chrono_literals;
    WriteTextFile(strHome + "/Sync/a.txt", "hello");
    // The file is written by the test process and must be handed to the user the daemon runs as.
    ASSERT_EQ(chown((strHome + "/Sync/a.txt").c_str(), uid, gid), 0);
    const std::string remoteId =
        fake->Control("drive/create", R"({"name": "Sync", "type": "folder"})").Get("id").ToString();

    SignIn();
    vecConnections.push_back(1);
    const std::string added =
        Ask({{"act", "add_new_connection"},
             {"connection_setting", ConnectionConf().GetJson().ToJsonString(false)},
             {"task_setting", TaskText(remoteId)}});
    // The request went out with a default ConnectionConf and task id 0; the reply must be the same
    // settings with both ids set to 1.
    ConnectionConf connection;
    connection.iConnectionID = 1;
    TaskConf task(Json::ParseString(TaskText(remoteId)));
    task.iTaskID = 1;
    Json expected;
    expected.AddObject("success", Json(true));
    expected.AddObject("connection_setting", connection.GetJson());
    expected.AddObject("task_setting", task.GetJson());
    // Fatal, since every later stage needs connection 1.
    ASSERT_EQ(added, expected.ToJsonString(false)) << server->ProgramLog();
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    const auto names = ReadStartList();
    // The start list holds user names, not connection ids.
    EXPECT_NE(std::find(names.begin(), names.end(), strUser), names.end());

    // The daemon syncs the local file up.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // With 500 ms between looks, the 120 seconds allow at most about 240 of them. A timeout ends
    // the loop quietly; the check after it then fails and prints the daemon's log.
    while (!RemoteHas(remoteId, "a.txt") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(RemoteHas(remoteId, "a.txt")) << ReadTextFile(ConnDir(1) + "/log.txt");

    // Status from the running daemon, in the records' own shapes.
    Json status = Parsed(Ask({{"act", "list_connection_status"}, {"list_trans_status", "1"}}),
                         {"success", "list", "trans_status"});
    ASSERT_EQ(status["list"].GetArraySize(), 1);
    const ConnectionStatus live(status["list"][0]);
    EXPECT_EQ(live.iConnectionID, 1);
    EXPECT_EQ(live.strServiceType, "googledrive");
    EXPECT_TRUE(live.bDaemonRunning);
    // Reading the record and writing it again must give the same text, so a key that
    // ConnectionStatus does not know or puts elsewhere shows up here.
    EXPECT_EQ(live.GetJson().ToJsonString(false), status["list"][0].ToJsonString(false));
    // Only the type is checked while the daemon runs, as the transfers of the moment vary; once it
    // is stopped the list must be exactly empty.
    EXPECT_EQ(status["trans_status"].GetType(), Json::Array);

    Json tasks =
        Parsed(Ask({{"act", "list_task_status"}, {"connection_id", "1"}}), {"success", "list"});
    ASSERT_EQ(tasks["list"].GetArraySize(), 1);
    EXPECT_EQ(TaskStatus(tasks["list"][0]).GetJson().ToJsonString(false),
              tasks["list"][0].ToJsonString(false));

    Json log =
        Parsed(Ask({{"act", "list_log"}, {"connection_id", "1"}}), {"total", "success", "list"});
    EXPECT_GE(log["total"].ToInt(), 1);
    EXPECT_EQ(log["total"].ToInt(), log["list"].GetArraySize());

    // Settings: read from the files, changed through the daemon.
    EXPECT_EQ(
        Ask({{"act", "get_task_setting"}, {"connection_id", "1"}, {"task_id", "1"}}),
        "{ \"success\": true, \"task_setting\": " + task.GetJson().ToJsonString(false) + " }");
    // Differs from the 0 in TaskText, so the 7 read back after the stop proves that the change was
    // stored.
    task.i64SizeLimit = 7;
    EXPECT_EQ(
        Ask({{"act", "set_task_setting"},
             {"connection_id", "1"},
             {"task_setting", task.GetJson().ToJsonString(false)}}),
        "{ \"success\": true, \"task_setting\": " + task.GetJson().ToJsonString(false) + " }");
    connection.strConnectionName = "Renamed";
    const std::string renamed = connection.GetJson().ToJsonString(false);
    EXPECT_EQ(Ask({{"act", "set_connection_setting"}, {"connection_setting", renamed}}),
              "{ \"success\": true, \"connection_setting\": " + renamed + " }");
    EXPECT_EQ(Ask({{"act", "get_connection_setting"}, {"connection_id", "1"}}),
              "{ \"success\": true, \"connection_setting\": " + renamed + " }");

    // Stopped, the same commands answer from the files.
    EXPECT_EQ(Ask({{"act", "stop_connection"}, {"connection_id", "1"}}), kSuccess);
    // Asked straight after the reply with no wait, so stop_connection may only answer once the
    // daemon has ended. The start and the removals below are held to the same.
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    status = Parsed(Ask({{"act", "list_connection_status"}, {"list_trans_status", "1"}}),
                    {"success", "list", "trans_status"});
    ASSERT_EQ(status["list"].GetArraySize(), 1);
    const ConnectionStatus stopped(status["list"][0]);
    EXPECT_FALSE(stopped.bDaemonRunning);
    EXPECT_EQ(stopped.eStatus, SyncStatus::PAUSE);
    EXPECT_EQ(stopped.strConnectionName, "Renamed");
    EXPECT_EQ(status["trans_status"].ToJsonString(false), "[ ]");
    tasks = Parsed(Ask({{"act", "list_task_status"}, {"connection_id", "1"}}), {"success", "list"});
    ASSERT_EQ(tasks["list"].GetArraySize(), 1);
    EXPECT_EQ(TaskStatus(tasks["list"][0]).taskSetting.i64SizeLimit, 7);

    EXPECT_EQ(Ask({{"act", "start_connection"}, {"connection_id", "1"}}), kSuccess);
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));

    // A second sign-in made into a connection and removed as a whole.
    SignIn();
    vecConnections.push_back(2);
    // The values were compared for connection 1; here the keys suffice, and Parsed checks them
    // itself, so its result is dropped.
    Parsed(Ask({{"act", "add_new_connection"},
                {"connection_setting", ConnectionConf().GetJson().ToJsonString(false)},
                {"task_setting", TaskText(remoteId)}}),
           {"success", "connection_setting", "task_setting"});
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 2));
    EXPECT_EQ(Ask({{"act", "remove_connection"}, {"connection_id", "2"}}), kSuccess);
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 2));
    struct stat st;
    // A failing stat means that the connection's folder is gone, not just its daemon.
    EXPECT_NE(stat(ConnDir(2).c_str(), &st), 0);

    // The last task takes the running connection and the start-list entry along.
    EXPECT_EQ(Ask({{"act", "remove_task"}, {"connection_id", "1"}, {"task_id", "1"}}), kSuccess);
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_NE(stat(ConnDir(1).c_str(), &st), 0);
    // Connection 2 was removed before, so connection 1 was the user's last and his name must leave
    // the list.
    EXPECT_TRUE(ReadStartList().empty());
}

}  // namespace

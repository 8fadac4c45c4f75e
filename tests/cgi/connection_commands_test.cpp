// The connection commands through the web server, with the stand-in daemon run by the real
// start-stop-daemon as the test user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "control/daemon_control.h"
#include "control/start_list.h"
#include "served_control.h"

namespace {

// The id 0 is a placeholder: adding the connection is expected to give it the first free number,
// 1.
constexpr const char* kConnection =
    R"({"connection_id": 0, "connection_name": "Drive", "upload_bw": 0, "download_bw": 0, )"
    R"("log_size": 1000, "concurrent_transfer": 2, "schedule": {"weekday": []}})";

// The two paths are separate arguments because local_root is the folder that is synced and
// local_root_path the one that is shown. The task id 5 is replaced when the connection is added.
std::string TaskText(const std::string& localRootPath,
                     const std::string& localRoot = "/srv/home/Sync") {
    return R"({"task_id": 5, "local_root": ")" + localRoot +
           R"(", "remote_root": "root-id", )"
           R"("local_root_path": ")" +
           localRootPath +
           R"(", "remote_root_path": "/Sync", "delete_remote": true, "delete_local": true, )"
           R"("sync_abuse": false, "trans_gdoc": false, "size_limit": 0, "sync_type": "two_way"})";
}

// lstat does not follow links, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool Listed(const std::string& user) {
    const auto names = ReadStartList();
    return std::find(names.begin(), names.end(), user) != names.end();
}

class ConnectionCommands : public ServedControl {
  protected:
    std::string Pending() const { return ConnectionsDir() + "/new_login.oauth"; }
    // Gives the file to the test user. A failed ASSERT here returns from this helper only; the
    // calling test carries on.
    void WritePending(const std::string& text) const {
        WriteTextFile(Pending(), text);
        ASSERT_EQ(chown(Pending().c_str(), uid, gid), 0);
    }
};

// A valid sign-in is pending throughout, so no refusal can be blamed on its absence. With both
// settings missing the reply names connection_setting, which shows that it is looked at first.
TEST_F(ConnectionCommands, AddNewConnectionChecksEverythingBeforeItCreates) {
    WritePending(kToken);
    const std::string recycled = TaskText("/Home/#Recycle/Sync");
    const struct {
        Params params;
        std::string reply;
    } cases[] = {
        {{}, Invalid("connection_setting")},
        {{{"task_setting", TaskText("/Home/Sync")}}, Invalid("connection_setting")},
        {{{"connection_setting", kConnection}}, Invalid("task_setting")},
        {{{"connection_setting", "{"}, {"task_setting", TaskText("/Home/Sync")}},
         Failure5401("json_tokener_parse_verbose error.")},
        {{{"connection_setting", kConnection}, {"task_setting", "{}"}},
         Failure5401("Key not exist 'task_id'.", "Key not exist 'task_id'.")},
        {{{"connection_setting", kConnection}, {"task_setting", recycled}},
         Invalid("LocalPath contain '.tarnwell' or '#Recycle'. ")},
        // The synced root is "local_root", whatever the shown one says.
        {{{"connection_setting", kConnection},
          {"task_setting", TaskText("/Home/Sync", "/Home/.tarnwell")}},
         Invalid("LocalPath contain '.tarnwell' or '#Recycle'. ")},
        {{{"connection_setting", kConnection},
          {"task_setting", TaskText("/Home/Sync", "/Home/../../../etc")}},
         Invalid("local_root")},
    };
    for (const auto& c : cases) {
        Params params = c.params;
        // The table rows leave out the command they share; it is added to a copy because the table
        // is const.
        params.insert(params.begin(), {"act", "add_new_connection"});
        EXPECT_EQ(Ask(params), c.reply);
    }
    // Once all the refusals are through, the pending sign-in must be untouched and still usable
    // for a correct request, with no connection folder made and the user not on the start list.
    EXPECT_FALSE(Exists(ConnDir(1)));
    EXPECT_EQ(ReadTextFile(Pending()), kToken);
    EXPECT_FALSE(Listed(strUser));
}

TEST_F(ConnectionCommands, AddNewConnectionWithoutAPendingSignInIsNotStarted) {
    vecConnections.push_back(1);
    // Both settings are valid, so the request gets as far as moving the pending sign-in into
    // place, and that rename fails with ENOENT. The reply turns this into error 5028, and neither
    // the start list nor the daemon may have been touched.
    EXPECT_EQ(Ask({{"act", "add_new_connection"},
                   {"connection_setting", kConnection},
                   {"task_setting", TaskText("/Home/Sync")}}),
              "{ \"success\": false, \"detail_msg\": \"rename oauth failed: No such file or "
              "directory\", \"error_code\": 5028, \"error_msg\": \"Authentication file is not "
              "found. User is not login!\" }");
    EXPECT_FALSE(Listed(strUser));
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
}

TEST_F(ConnectionCommands, AddNewConnectionMakesAStartedConnectionWithItsTask) {
    WritePending(kToken);
    vecConnections.push_back(1);
    const std::string reply = Ask({{"act", "add_new_connection"},
                                   {"connection_setting", kConnection},
                                   {"task_setting", TaskText("/Home/Sync")}});

    // The expected reply is built from the same texts that were sent, passed through the
    // configuration types so that member order and formatting agree. Only the ids differ:
    // connection 0 becomes 1 and task 5 becomes 1.
    ConnectionConf connection(Json::ParseString(kConnection));
    connection.iConnectionID = 1;
    TaskConf task(Json::ParseString(TaskText("/Home/Sync")));
    task.iTaskID = 1;
    Json expected;
    expected.AddObject("success", Json(true));
    expected.AddObject("connection_setting", connection.GetJson());
    expected.AddObject("task_setting", task.GetJson());
    EXPECT_EQ(reply, expected.ToJsonString(false));

    // The sign-in is moved, not copied: its text is now in the connection's folder and the pending
    // file is gone.
    EXPECT_EQ(ReadTextFile(ConnDir(1) + "/login.oauth"), kToken);
    EXPECT_FALSE(Exists(Pending()));
    // Reads the task back from storage, since a correct reply alone would not show that it was
    // saved.
    EXPECT_EQ(TaskConf::GetUserConnectionTask(strUser, 1, 1).GetJson().ToJsonString(false),
              task.GetJson().ToJsonString(false));
    EXPECT_TRUE(Listed(strUser));
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
}

TEST_F(ConnectionCommands, CancelNewConnection) {
    // No pending sign-in: nothing to cancel, nothing deleted.
    MakeConnection(1);
    EXPECT_EQ(Ask({{"act", "cancel_new_connection"}}), kMissingFile);
    // An established connection has its own login file, which cancelling must leave alone.
    EXPECT_TRUE(Exists(ConnDir(1) + "/login.oauth"));

    // A pending file without its service.
    WritePending(R"({"access_token": "a"})");
    EXPECT_EQ(Ask({{"act", "cancel_new_connection"}}),
              Failure5401("Key not exist 'service_type'.", "Key not exist 'service_type'."));
    // This failure comes before the deletion, so the file stays, unlike in the unreachable-service
    // case below.
    EXPECT_TRUE(Exists(Pending()));

    // The service cannot be reached (services.json points at a closed port): the sign-in
    // is thrown away all the same.
    WritePending(kToken);
    EXPECT_EQ(Ask({{"act", "cancel_new_connection"}}), kSuccess);
    EXPECT_FALSE(Exists(Pending()));
    EXPECT_TRUE(Exists(ConnDir(1) + "/login.oauth"));
}

TEST_F(ConnectionCommands, StartAndStopSucceedWhateverStateTheDaemonIsIn) {
    MakeConnection(1);
    // A missing id and one that is not a number get the same answer from all three commands.
    for (const char* act : {"start_connection", "stop_connection", "remove_connection"}) {
        EXPECT_EQ(Ask({{"act", act}}), Invalid("connection_id")) << act;
        EXPECT_EQ(Ask({{"act", act}, {"connection_id", "one"}}), Invalid("connection_id")) << act;
    }

    // Stopping a daemon that was never started succeeds, and does not put the user on the start
    // list.
    EXPECT_EQ(Ask({{"act", "stop_connection"}, {"connection_id", "1"}}), kSuccess);
    EXPECT_FALSE(Listed(strUser));
    EXPECT_EQ(Ask({{"act", "start_connection"}, {"connection_id", "1"}}), kSuccess);
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_TRUE(Listed(strUser));
    // A second start finds the daemon already running and still reports success.
    EXPECT_EQ(Ask({{"act", "start_connection"}, {"connection_id", "1"}}), kSuccess);
    EXPECT_EQ(Ask({{"act", "stop_connection"}, {"connection_id", "1"}}), kSuccess);
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    // Stopping keeps the connection on the start list.
    EXPECT_TRUE(Listed(strUser));
}

// The daemon lives on after the request: it must not keep the request's password, query or
// user in its environment, nor hand them to what it starts.
TEST_F(ConnectionCommands, ADaemonStartedThroughTheWebHoldsNoneOfTheRequest) {
    MakeConnection(1);
    // The extra "note" parameter carries a marker that is easy to find, so any copy of the query
    // in the daemon's environment shows up below.
    const std::string query =
        WebServer::Form({{"act", "start_connection"}, {"connection_id", "1"}, {"note", "q-x9"}});
    const auto reply = server->Get(server->AuthPath() + "?" + query, strUser);
    ASSERT_EQ(reply.strBody, kSuccess) << server->ProgramLog();
    ASSERT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    const std::string pid = ReadTextFile(ConnDir(1) + "/pid");
    // The kernel shows here the environment the process was started with, which is what the
    // request handler passed on. stoi reads the leading digits and ignores a line end after them
    // in the pid file.
    const std::string environment =
        ReadTextFile("/proc/" + std::to_string(std::stoi(pid)) + "/environ");
    // An empty text would skip the loop below and let its expectations pass without testing a
    // thing.
    ASSERT_FALSE(environment.empty());
    std::vector<std::string> names;
    // Entries end in a zero byte. For "HOME=/x" at the start, the zero is at 7, the entry is the
    // first seven characters and the next begins at 8. Taking the minimum with the size handles a
    // last entry that has no zero after it.
    for (size_t at = 0; at < environment.size();) {
        const size_t end = std::min(environment.find('\0', at), environment.size());
        const std::string entry = environment.substr(at, end - at);
        names.push_back(entry.substr(0, entry.find('=')));
        EXPECT_EQ(entry.find("q-x9"), std::string::npos) << entry;
        at = end + 1;
    }
    // This is a list of what may be present, so a variable nobody thought of, such as a CGI one
    // like QUERY_STRING, fails the test by its name alone.
    const std::vector<std::string> fixed = {
        "PATH",         "HOME",          "USER",        "LANG", "TARNWELL_APP_DIR",
        "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    for (const std::string& name : names) {
        const bool bAllowed = std::find(fixed.begin(), fixed.end(), name) != fixed.end() ||
                              name.rfind("TARNWELL_TEST_", 0) == 0;
        EXPECT_TRUE(bAllowed) << name;
    }
    // Also shows that the split gave real names and that the environment was not simply emptied.
    EXPECT_NE(std::find(names.begin(), names.end(), "HOME"), names.end());
}

TEST_F(ConnectionCommands, SettingsAreReadFromTheFileAndStoredStoppedOrRunning) {
    MakeConnection(1, "First");
    // Reads the file anew at each call, so a comparison sees what is stored at that moment.
    const auto stored = [&] {
        return ConnectionConf::GetUserConnection(strUser, 1).GetJson().ToJsonString(false);
    };
    EXPECT_EQ(Ask({{"act", "get_connection_setting"}}), Invalid("connection_id"));
    EXPECT_EQ(Ask({{"act", "get_connection_setting"}, {"connection_id", "2"}}), kMissingFile);
    EXPECT_EQ(Ask({{"act", "get_connection_setting"}, {"connection_id", "1"}}),
              "{ \"success\": true, \"connection_setting\": " + stored() + " }");

    EXPECT_EQ(Ask({{"act", "set_connection_setting"}}), Invalid("connection_setting"));
    EXPECT_EQ(Ask({{"act", "set_connection_setting"}, {"connection_setting", "[1"}}),
              Failure5401("json_tokener_parse_verbose error."));
    EXPECT_EQ(Ask({{"act", "set_connection_setting"}, {"connection_setting", "{}"}}),
              Failure5401("Key not exist 'connection_id'.", "Key not exist 'connection_id'."));

    // Stopped: the stored file takes the settings.
    ConnectionConf changed = ConnectionConf::GetUserConnection(strUser, 1);
    changed.strConnectionName = "Renamed";
    changed.iUploadBW = 300;
    // The same text serves as the request, as part of the expected reply and as the expected file
    // content, so a setting lost on the way would show.
    const std::string text = changed.GetJson().ToJsonString(false);
    EXPECT_EQ(Ask({{"act", "set_connection_setting"}, {"connection_setting", text}}),
              "{ \"success\": true, \"connection_setting\": " + text + " }");
    EXPECT_EQ(stored(), text);

    // Running: the daemon takes them (and stores them itself).
    WriteScript(1, R"({"replies": {"set_connection_setting": {"success": true}}})");
    // The scripted daemon only answers success and does not store the settings. That makes it
    // possible to tell who writes the file.
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    changed.strConnectionName = "Live";
    const std::string live = changed.GetJson().ToJsonString(false);
    EXPECT_EQ(Ask({{"act", "set_connection_setting"}, {"connection_setting", live}}),
              "{ \"success\": true, \"connection_setting\": " + live + " }");
    // The file still holds the earlier "Renamed" settings although the reply shows "Live": with a
    // daemon running, the command must leave the storing to it.
    EXPECT_EQ(stored(), text);
    // Has to be an ASSERT, because the next line indexes the first request.
    ASSERT_EQ(Requests(1).size(), 1u);
    EXPECT_NE(Requests(1)[0].find("\"Live\""), std::string::npos);
    // The settings page reads the file, not the daemon.
    EXPECT_EQ(Ask({{"act", "get_connection_setting"}, {"connection_id", "1"}}),
              "{ \"success\": true, \"connection_setting\": " + text + " }");
}

TEST_F(ConnectionCommands, RemoveConnectionTakesTheUserOffTheListWithTheLastOne) {
    MakeConnection(1);
    MakeConnection(2);
    AddUserToStartList(strUser);
    // Only the first connection gets a daemon, so the two removals cover a running connection and
    // a stopped one.
    StartConnectionDaemon(strUser, 1);
    EXPECT_EQ(Ask({{"act", "remove_connection"}, {"connection_id", "1"}}), kSuccess);
    EXPECT_FALSE(Exists(ConnDir(1)));
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    // Connection 2 remains, so the user must stay on the start list until it is removed as well.
    EXPECT_TRUE(Listed(strUser));
    EXPECT_EQ(Ask({{"act", "remove_connection"}, {"connection_id", "2"}}), kSuccess);
    EXPECT_FALSE(Exists(ConnDir(2)));
    EXPECT_FALSE(Listed(strUser));
}

}  // namespace

/*
 * Runs the control tool as a separate process and checks its exit status, standard output and
 * standard error. ToolWords covers command lines that need no connection, while Tool works on
 * connections and on daemons started through the library. Where a daemon has to give a set answer,
 * its script is written first, then the daemon is started, and the tool runs once the socket is
 * there. Library errors end the tool with 1 and a reason on standard error, but a wrong or
 * incomplete command line still ends it with 0.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "config/connection_conf.h"
#include "config/execute_by.h"
#include "config/task_conf.h"
#include "control/daemon_control.h"
#include "control/start_list.h"
#include "control_fixture.h"

namespace {

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // True when standard output must hold exactly the usage text; false when it must stay empty.
    bool bUsage;
};

class ToolWords : public testing::TestWithParam<UsageCase> {
  protected:
    TestAppDir app;
};

TEST_P(ToolWords, EndNormallyWithUsageOrNothing) {
    std::vector<std::string> argv{CONTROL_TOOL_PATH};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramRun run = RunProgram(argv);
    EXPECT_EQ(run.iStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, GetParam().bUsage ? std::string("Usage:\n\t") + CONTROL_TOOL_PATH +
                                                  " startall|stopall\n"
                                            : "");
}

// The lambda makes each row's name part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Words, ToolWords,
    testing::Values(UsageCase{"NoArgument", {}, true},
                    UsageCase{"StatusWithoutId", {"get_connection_status", "nobody"}, true},
                    UsageCase{"TasksWithoutUser", {"list_task_status"}, true},
                    UsageCase{"StartAllWithoutList", {"startall"}, false},
                    UsageCase{"StopAllWithoutList", {"stopall"}, false},
                    UsageCase{"UnknownWord", {"StartAll"}, false}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

class Tool : public ControlTest {
  protected:
    // The id is passed as text, so a test can also hand the tool something that is not a number.
    ProgramRun Run(const std::string& command, const std::string& id) const {
        return RunProgram({CONTROL_TOOL_PATH, command, strUser, id});
    }
};

TEST_F(Tool, PrintsOneJsonLinePerRecordInTheSameShapeRunningOrStopped) {
    MakeConnection(1, "Photos");
    ProgramRun run = Run("list_task_status", "1");
    EXPECT_EQ(run.iStatus, 0);
    // A connection without tasks is no error: it gives no lines and status 0.
    EXPECT_EQ(run.strOut, "");

    TaskConf task;
    task.strLocalRoot = "/Home/a";
    task.strRemoteRoot = "id-a";
    // Adding the same object twice makes two records, which the line count below relies on.
    TaskConf::AddNewTask(task, strUser, 1);
    TaskConf::AddNewTask(task, strUser, 1);
    run = Run("list_task_status", "1");
    EXPECT_EQ(run.iStatus, 0);
    // This is an ASSERT because the parsing that follows needs a complete first line.
    ASSERT_EQ(std::count(run.strOut.begin(), run.strOut.end(), '\n'), 2) << run.strOut;
    const Json firstTask = Json::ParseString(run.strOut.substr(0, run.strOut.find('\n')));
    EXPECT_EQ(firstTask["status"].ToString(), "pause");

    run = Run("get_connection_status", "1");
    EXPECT_EQ(run.iStatus, 0) << run.strErr;
    ASSERT_EQ(std::count(run.strOut.begin(), run.strOut.end(), '\n'), 1) << run.strOut;
    const Json stopped = Json::ParseString(run.strOut);
    EXPECT_EQ(stopped["connection_name"].ToString(), "Photos");
    EXPECT_FALSE(stopped["running"].ToBoolean());

    // The daemon answers with the record it was given; the tool prints it in the same form.
    Json live = Json::ParseString(run.strOut);
    // The expected line is the stopped record with only "running" turned to true, so any other
    // difference in the tool's output fails the comparison.
    live.AddObject("running", Json(true));
    Json script = Json::ParseString(R"({"replies": {"get_connection_status": {"success": true}}})");
    script["replies"]["get_connection_status"].AddObject("connection_status", live);
    // The script has to be in place before the start, because the daemon reads it once, before it
    // binds its socket.
    WriteScript(1, script.ToJsonString(false));
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    run = Run("get_connection_status", "1");
    EXPECT_EQ(run.iStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, live.ToJsonString(false) + "\n");
}

TEST_F(Tool, LibraryErrorsExitOneWithNothingOnStandardOutput) {
    MakeConnection(1);
    // "abc" reads as connection 0, which does not exist.
    ProgramRun run = Run("get_connection_status", "abc");
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_EQ(run.strOut, "");
    EXPECT_NE(run.strErr.find("GetConnectionStatus 0\n"), std::string::npos) << run.strErr;
    EXPECT_NE(run.strErr.find("\ntarnwell_control: "), std::string::npos) << run.strErr;

    // A reply with "success" false becomes an error in the tool: its "error_msg" goes to standard
    // error after the program's name, and the status is 1.
    WriteScript(1, R"({"replies": {"list_task_status": {"success": false, "error_msg": "busy"}}})");
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    run = Run("list_task_status", "1");
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_EQ(run.strOut, "");
    EXPECT_NE(run.strErr.find("tarnwell_control: busy\n"), std::string::npos) << run.strErr;
}

// A stop at shutdown must not leave later users running: an entry of the start list that
// names no one is skipped and reported, like an unknown user, and the walk goes on.
TEST_F(Tool, AnEntryThatNamesNoOneIsSkippedAndTheWalkGoesOn) {
    const struct passwd* games = getpwnam("games");
    if (!games) GTEST_SKIP() << "no user games";
    // getpwnam returns a pointer to static storage that a later lookup may overwrite, so the
    // values are copied out at once.
    const std::string other = games->pw_name;
    const uid_t otherUid = games->pw_uid;
    const gid_t otherGid = games->pw_gid;
    const std::string otherHome = dir / "games";
    // Parents come before their children, since mkdir makes one level at a time. Giving the
    // folders to another user needs root.
    for (const std::string& folder :
         {otherHome, otherHome + "/.tarnwell", otherHome + "/.tarnwell/connections",
          otherHome + "/.tarnwell/connections/1"}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), otherUid, otherGid), 0);
    }
    // This replaces the whole platform file, so it repeats the run folder and this user's home
    // beside the new one. It comes before SetUserConnection, which needs the other user's home to
    // find the connection folder.
    app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + R"(", "home": {"users": {")" + strUser +
                          R"(": ")" + strHome + R"(", ")" + other + R"(": ")" + otherHome +
                          R"("}}})");
    ConnectionConf conf;
    conf.iConnectionID = 1;
    ConnectionConf::SetUserConnection(conf, other);
    // The destructor also runs when an assertion leaves the test early, so the other user's daemon
    // does not outlive it. "-x" together with the pid file limits the kill to a process running
    // the daemon's program.
    struct KillOnExit {
        std::string strPid;
        ~KillOnExit() {
            Execute_By(true, "games", "/sbin/start-stop-daemon", "start-stop-daemon", "-qK", "-s",
                       "KILL", "-x", Get_Daemon_Path().c_str(), "-p", strPid.c_str(), nullptr);
        }
    } killOther{otherHome + "/.tarnwell/connections/1/pid"};
    MakeConnection(1);
    // The number stands between the two users, so the second daemon's state shows whether the walk
    // went on past it.
    WriteTextFile(Get_User_List_Path(), "[\"" + strUser + "\", 1, \"" + other + "\"]");

    ProgramRun run = RunProgram({CONTROL_TOOL_PATH, "startall"});
    // One skipped entry is enough for status 1, even though both daemons were started.
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_NE(run.strErr.find("entry 1: no user"), std::string::npos) << run.strErr;
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_TRUE(IsConnectionDaemonRunning(other, 1));

    run = RunProgram({CONTROL_TOOL_PATH, "stopall"});
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_NE(run.strErr.find("entry 1: no user"), std::string::npos) << run.strErr;
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_FALSE(IsConnectionDaemonRunning(other, 1));
}

}  // namespace

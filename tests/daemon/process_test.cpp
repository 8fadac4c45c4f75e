// The daemon program as a whole process against the Drive fake: its command line, its
// control socket, its instance lock and its stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/local_socket.h"
#include "base/paths.h"
#include "config/task_conf.h"
#include "daemon_process.h"

namespace {

using namespace std::chrono_literals;

std::string Text(const Json& value) {
    return value.ToJsonString(false);
}

// A "set_task_setting" request for `conf` with its id and local root replaced.
std::string TaskSettingRequest(TaskConf conf, int id, const std::string& localRoot) {
    // conf is taken by value, so the caller's settings stay as they were and can be reused. The
    // tests pass id 0 to ask for a new task, and a positive id to address a task by its number.
    conf.iTaskID = id;
    conf.strLocalRoot = localRoot;
    Json request;
    request.AddObject("act", Json("set_task_setting"));
    request.AddObject("task_setting", conf.GetJson());
    return request.ToJsonString(false);
}

TEST_F(DaemonProcess, AMissingOrNonPositiveIdPrintsTheUsage) {
    // The first entry is an empty argument list. "abc" has no leading number and is treated like a
    // zero id.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"0"}, {"-3"}, {"abc"}}) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        const pid_t pid = Start(args);
        // Printing the usage counts as a normal end, so the exit status is 0 for these arguments
        // too.
        EXPECT_EQ(WaitExit(pid, 30s), 0);
        EXPECT_EQ(ReadTextFile(OutPath(pid)),
                  std::string("Usage:\n\t") + DAEMON_PATH + " connection_id\n");
    }
    // A bad id must be turned down before the daemon creates anything in the user's home.
    EXPECT_FALSE(std::filesystem::exists(strHome + "/.tarnwell"));
}

TEST_F(DaemonProcess, ALeadingNumberNamesTheConnectionAndTermEndsIt) {
    MakeConnection(12);
    // Digits at the start are enough: "12abc" runs connection 12, as the reply and the log below
    // confirm.
    const pid_t pid = Start({"12abc"});
    ASSERT_TRUE(WaitForSocket(12, pid));
    Json reply = Request(12, R"({"act": "get_connection_status"})");
    EXPECT_TRUE(reply["success"].ToBoolean()) << Text(reply);
    EXPECT_EQ(reply["connection_status"]["connection_id"].ToInt(), 12);
    EXPECT_EQ(reply["connection_status"]["service_type"].ToString(), "googledrive");
    struct stat info {};
    ASSERT_EQ(stat((ConnDir(12) + "/sock").c_str(), &info), 0);
    // The mask leaves out the file type bits, so only the permissions are compared: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Terminate(pid), 0);
    // Read after the process has ended, since the exit line is among the last things logged. The
    // 15 in the handler's line is SIGTERM.
    const std::string log = ReadTextFile(ConnDir(12) + "/log.txt");
    EXPECT_NE(log.find(strUser + " start connection 12 daemon"), std::string::npos);
    EXPECT_NE(log.find("sigint_handler 15"), std::string::npos);
    EXPECT_NE(log.find("connection exit"), std::string::npos);
}

TEST_F(DaemonProcess, ActsAnswerWithTheirRepliesAndErrorTexts) {
    MakeConnection(1);
    AddTask(1, "One");
    AddTask(1, "Two");
    AddTask(1, "Three");
    // Removed before the daemon starts, which leaves ids 1 and 3. The list at the end must show
    // that gap and not number the tasks anew.
    TaskConf::RemoveTask(2, strUser, 1);
    // The file's exact text is kept, to compare it once the root change has been refused.
    const std::string task1 = ReadTextFile(TaskConf::GetTaskDir(strUser, 1) + "/1.conf");
    const TaskConf conf1 = TaskConf::GetUserConnectionTask(strUser, 1, 1);
    // Both requests start from the settings stored for task 1, so the id or the root is the one
    // thing that can cause the refusal.
    const std::string unknownTask = TaskSettingRequest(conf1, 7, conf1.strLocalRoot);
    const std::string rootChange = TaskSettingRequest(conf1, 1, "/Home/Other");
    const pid_t pid = Start({"1"});
    ASSERT_TRUE(WaitForSocket(1, pid));

    struct Case {
        std::string request;
        bool bSuccess;
        std::string strError;  // contained in "error_msg"
    };
    // The cases run in order against one daemon. In the first remove_task both ids are wrong and
    // the connection's is reported, so that one is checked first. The rename comes last, and the
    // checks after the loop rely on it.
    const Case cases[] = {
        {R"({"act": "list_trans_status"})", true, ""},
        {R"({"act": "get_connection_status"})", true, ""},
        {R"({"act": "foo"})", false, "unknow act foo"},
        {R"({"act": "remove_task", "task_id": 5, "connection_id": 2})", false,
         "connection_id not match"},
        {R"({"act": "remove_task", "task_id": 5, "connection_id": 1})", false, "task_id not match"},
        {R"({"act": "remove_task", "connection_id": 1})", false, "Key not exist 'task_id'"},
        {unknownTask, false, "No such file or directory"},
        {rootChange, false, "Can't change the root."},
        {R"({"act": "set_connection_setting", "connection_setting": {"connection_id": 2,
             "connection_name": "x", "upload_bw": 0, "download_bw": 0, "log_size": 10,
             "concurrent_transfer": 2, "schedule": {"weekday": []}}})",
         false, "connection id not match"},
        {R"({"act": "set_connection_setting", "connection_setting": {"connection_id": 1,
             "connection_name": "renamed", "upload_bw": 0, "download_bw": 0, "log_size": 10,
             "concurrent_transfer": 2, "schedule": {"weekday": []}}})",
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Json reply = Request(1, c.request);
        // An empty Json means that the daemon closed the connection without answering; stopping
        // here keeps that apart from a reply with the wrong content.
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(reply["success"].ToBoolean(), c.bSuccess) << Text(reply);
        if (!c.bSuccess) {
            EXPECT_NE(reply["error_msg"].ToString().find(c.strError), std::string::npos)
                << Text(reply);
        }
    }
    // A refused root change leaves the task's file as it was; accepted settings are stored
    // and shown.
    EXPECT_EQ(ReadTextFile(TaskConf::GetTaskDir(strUser, 1) + "/1.conf"), task1);
    // The file is read as well as the status reply, because a setting could be taken over in
    // memory and still be lost at the next start.
    Json stored = Json::ParseFromFile(ConnDir(1) + "/connection.conf");
    EXPECT_EQ(stored["concurrent_transfer"].ToInt(), 2);
    Json status = Request(1, R"({"act": "get_connection_status"})");
    EXPECT_EQ(status["connection_status"]["connection_name"].ToString(), "renamed");

    Json list = Request(1, R"({"act": "list_task_status"})");
    EXPECT_TRUE(list["success"].ToBoolean());
    ASSERT_EQ(list["list"].GetArraySize(), 2);
    EXPECT_EQ(list["list"][0]["task_id"].ToInt(), 1);
    EXPECT_EQ(list["list"][1]["task_id"].ToInt(), 3);
    EXPECT_EQ(Terminate(pid), 0);
}

TEST_F(DaemonProcess, ANewTaskTakesItsStoredIdAndStartsOutsideTheSchedule) {
    // One "0" for each hour of the day, so the schedule never starts a task by itself.
    const std::string never(24, '0');
    MakeConnection(1, never);
    AddTask(1, "One");
    AddTask(1, "Two");
    AddTask(1, "Three");
    TaskConf::RemoveTask(2, strUser, 1);
    const std::string tasks = TaskConf::GetTaskDir(strUser, 1);
    const pid_t pid = Start({"1"});
    ASSERT_TRUE(WaitForSocket(1, pid));

    TaskConf conf = TaskConf::GetUserConnectionTask(strUser, 1, 1);
    conf.strRemoteRoot = "root";
    // "/Home/New" in the request stands for this folder below the user's home, which is made
    // before the daemon is asked to sync it.
    std::filesystem::create_directories(strHome + "/New");
    Json reply = Request(1, TaskSettingRequest(conf, 0, "/Home/New"));
    ASSERT_TRUE(reply["success"].ToBoolean()) << Text(reply);
    // With 1 and 3 in use, the new task gets 4: the free number 2 of the removed task isn't given
    // out again.
    EXPECT_EQ(reply["task_setting"]["task_id"].ToInt(), 4);
    EXPECT_TRUE(std::filesystem::exists(tasks + "/4.conf"));
    Json list = Request(1, R"({"act": "list_task_status"})");
    ASSERT_EQ(list["list"].GetArraySize(), 3);
    EXPECT_EQ(list["list"][2]["task_id"].ToInt(), 4);
    // Tasks of the schedule wait for an allowed hour; the new one runs at once.
    EXPECT_EQ(list["list"][0]["status"].ToString(), "pause");
    EXPECT_EQ(list["list"][1]["status"].ToString(), "pause");
    EXPECT_NE(list["list"][2]["status"].ToString(), "pause");
    Json status = Request(1, R"({"act": "get_connection_status"})");
    // A running new task doesn't change the connection's own status, which goes by the schedule.
    EXPECT_EQ(status["connection_status"]["status"].ToString(), "scheduled");

    // A task file that a request which failed halfway left behind: stored as 5, never a task
    // of the daemon. The next new task is stored as 6 and is task 6 of the daemon as well,
    // so the id of the reply removes it, with its own files only.
    ASSERT_EQ(AddTask(1, "Orphan"), 5);
    reply = Request(1, TaskSettingRequest(conf, 0, "/Home/New"));
    ASSERT_TRUE(reply["success"].ToBoolean()) << Text(reply);
    EXPECT_EQ(reply["task_setting"]["task_id"].ToInt(), 6);
    list = Request(1, R"({"act": "list_task_status"})");
    ASSERT_EQ(list["list"].GetArraySize(), 4);
    // The daemon's tasks are now 1, 3, 4 and 6. The orphan 5 takes up a number on disk but has no
    // entry in the list.
    EXPECT_EQ(list["list"][3]["task_id"].ToInt(), 6);
    Json removed = Request(1, R"({"act": "remove_task", "task_id": 6, "connection_id": 1})");
    EXPECT_TRUE(removed["success"].ToBoolean()) << Text(removed);
    // Tasks 1, 3 and 4 remain, so the daemon isn't told to end; compare
    // RemovingTheLastTaskEndsTheDaemon.
    EXPECT_FALSE(removed["no_task"].ToBoolean());
    EXPECT_FALSE(std::filesystem::exists(tasks + "/6.conf"));
    EXPECT_TRUE(std::filesystem::exists(tasks + "/5.conf"));
    EXPECT_EQ(Terminate(pid), 0);
}

TEST_F(DaemonProcess, FramingOfRequestsOnOneConnection) {
    MakeConnection(1);
    AddTask(1, "One");
    const pid_t pid = Start({"1"});
    ASSERT_TRUE(WaitForSocket(1, pid));
    {
        // Two requests one after the other get two replies in order.
        AutoFD fd(ConnectLocalSocket(ConnDir(1) + "/sock"));
        SocketWriteJson(fd.fd, Json::ParseString(R"({"act": "list_task_status"})"));
        // Each reply is recognised by the key that belongs to its own request, so swapped replies
        // would fail here.
        EXPECT_TRUE(SocketReadJson(fd.fd, 30000).Has("list"));
        SocketWriteJson(fd.fd, Json::ParseString(R"({"act": "get_connection_status"})"));
        EXPECT_TRUE(SocketReadJson(fd.fd, 30000).Has("connection_status"));
    }
    // One request has no "act" and the other has a number where a string belongs. Unlike an
    // unknown act, which gets an error reply, these end the connection.
    for (const char* request : {R"({"task_id": 1})", R"({"act": 5})"}) {
        SCOPED_TRACE(request);
        EXPECT_FALSE(Request(1, request));  // closed without a reply
    }
    // The next client is served.
    EXPECT_TRUE(Request(1, R"({"act": "list_task_status"})")["success"].ToBoolean());
    EXPECT_EQ(Terminate(pid), 0);
}

TEST_F(DaemonProcess, RemovingTheLastTaskEndsTheDaemon) {
    MakeConnection(1);
    const int task = AddTask(1, "One");
    const pid_t pid = Start({"1"});
    ASSERT_TRUE(WaitForSocket(1, pid));
    // The id returned by AddTask is spliced in between the two raw strings, so the test doesn't
    // depend on which number the task was given.
    Json reply = Request(1, R"({"act": "remove_task", "task_id": )" + std::to_string(task) +
                                R"(, "connection_id": 1})");
    EXPECT_TRUE(reply["success"].ToBoolean()) << Text(reply);
    // This flag tells the client that the daemon is about to end, and the reply still has to
    // arrive before it does.
    EXPECT_TRUE(reply["no_task"].ToBoolean());
    // No signal is sent: the daemon leaves by itself, with status 0.
    EXPECT_EQ(WaitExit(pid, 30s), 0);
    // With the process gone nobody accepts on the socket, so the request throws instead of
    // returning an empty reply.
    EXPECT_THROW(Request(1, R"({"act": "list_task_status"})"), std::exception);
    EXPECT_NE(ReadTextFile(ConnDir(1) + "/log.txt").find("no_task"), std::string::npos);
}

TEST_F(DaemonProcess, AnotherUsersPeerGetsNoReply) {
    // Switching to another user id in the child takes root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    MakeConnection(1);
    const pid_t pid = Start({"1"});
    ASSERT_TRUE(WaitForSocket(1, pid));
    // The socket's mode already turns nobody away at connect; opened up, the daemon's own
    // check of the peer still does.
    const std::string sock = ConnDir(1) + "/sock";
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    // Reaching a socket takes search permission on the folders above it. The walk goes up from the
    // connection's folder and ends when it arrives at dir.Path().
    for (std::string folder = ConnDir(1); folder != dir.Path(); folder = Dirname(folder)) {
        chmod(folder.c_str(), 0755);
    }
    const pid_t peer = fork();
    ASSERT_GE(peer, 0);
    // The child leaves through _exit on all paths. Returning would run the rest of the test and
    // the fixture's clean-up a second time, on files and a daemon that the parent still uses.
    if (peer == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it. Status 10 keeps a failed switch apart from 1, which means the daemon
        // answered.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        try {
            AutoFD fd(ConnectLocalSocket(sock));
            SocketWriteJson(fd.fd, Json::ParseString(R"({"act": "get_connection_status"})"));
            SocketReadJson(fd.fd, 5000);
            _exit(1);  // answered
        } catch (const std::exception&) {
            _exit(0);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status));
    // 0 means that the exchange ended in an exception, with no reply read.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The daemon's own user must still be served after the other peer was turned away.
    EXPECT_TRUE(Request(1, R"({"act": "list_task_status"})")["success"].ToBoolean());
    EXPECT_EQ(Terminate(pid), 0);
}

TEST_F(DaemonProcess, ASecondInstanceLeavesTheRunningOnesLogAlone) {
    MakeConnection(1);
    const pid_t first = Start({"1"});
    ASSERT_TRUE(WaitForSocket(1, first));
    const std::string log = ConnDir(1) + "/log.txt";
    const std::string before = ReadTextFile(log);
    // Makes sure the copy already holds the first daemon's start line; comparing with an empty log
    // would prove nothing.
    ASSERT_NE(before.find("start connection 1 daemon"), std::string::npos);
    // The test build's clock runs the 25 minutes of lock retries in about two seconds.
    const pid_t second = Start({"1"}, SCALED_DAEMON_PATH, {{"TARNWELL_TEST_CLOCK_SCALE", "1000"}});
    // A lock that stays taken ends the second daemon with status 1. At scale 1000 the 1500 seconds
    // of retries shrink to 1.5, so the limit here is generous.
    EXPECT_EQ(WaitExit(second, 120s), 1);
    const std::string after = ReadTextFile(log);
    // The first daemon may go on logging, so the test asks that the old text is still the
    // beginning of the log, which a truncated or replaced file would fail.
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.find("Lock FD"), std::string::npos);
    // Until it holds the lock, the second daemon reports on its error output, so the retries and
    // the final failure are looked for there.
    const std::string err = ReadTextFile(ErrPath(second));
    EXPECT_NE(err.find("retry"), std::string::npos);
    EXPECT_NE(err.find("Lock FD Error: "), std::string::npos);
    EXPECT_TRUE(Request(1, R"({"act": "list_task_status"})")["success"].ToBoolean());
    EXPECT_EQ(Terminate(first), 0);
}

TEST_F(DaemonProcess, TermDuringASignInPauseEndsAtOnce) {
    MakeConnection(1);
    // Tokens the service no longer takes: every sign-in attempt fails.
    Json token = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    // Both tokens are revoked: with a valid refresh token left, the daemon could fetch a new
    // access token and sign in after all.
    for (const char* key : {"access_token", "refresh_token"}) {
        fake->Call("POST", "/o/oauth2/revoke", "token=" + token[key].ToString(),
                   {"Content-Type: application/x-www-form-urlencoded"});
    }
    const pid_t pid = Start({"1"});
    // Waiting for this line makes sure the signal arrives during the first pause and not before
    // the sign-in has begun.
    ASSERT_TRUE(WaitForText(ConnDir(1) + "/log.txt", "GetRemoteFileSystem failed waiting 16", 60s));
    // The control socket answers during the pause too, so a client can learn why the connection
    // isn't working.
    Json status = Request(1, R"({"act": "get_connection_status"})");
    EXPECT_EQ(status["connection_status"]["status"].ToString(), "auth_failed");
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(Terminate(pid), 0);
    // Well inside the 16-second pause: the pause is made of one-second steps.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
}

}  // namespace

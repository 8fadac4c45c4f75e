// The task commands through the web server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/task_conf.h"
#include "control/daemon_control.h"
#include "served_control.h"

namespace {

std::string TaskText(int id, long sizeLimit, const std::string& localRootPath = "/Home/Sync",
                     const std::string& localRoot = "/srv/home/Sync") {
    return R"({"task_id": )" + std::to_string(id) + R"(, "local_root": ")" + localRoot +
           R"(", "remote_root": "root-id", "local_root_path": ")" + localRootPath +
           R"(", "remote_root_path": "/Sync", "delete_remote": true, "delete_local": true, )"
           R"("sync_abuse": false, "trans_gdoc": false, "size_limit": )" +
           std::to_string(sizeLimit) + R"(, "sync_type": "two_way"})";
}

// The reply carrying `task`'s settings as the library writes them.
std::string TaskReply(const std::string& task) {
    return "{ \"success\": true, \"task_setting\": " +
           TaskConf(Json::ParseString(task)).GetJson().ToJsonString(false) + " }";
}

using TaskCommands = ServedControl;

TEST_F(TaskCommands, ParametersAreReadInOrderAndTheConnectionIsLoadedBeforeTheText) {
    MakeConnection(1);
    const struct {
        Params params;
        std::string reply;
    } cases[] = {
        {{{"act", "set_task_setting"}}, Invalid("connection_id")},
        {{{"act", "set_task_setting"}, {"task_setting", "{"}}, Invalid("connection_id")},
        {{{"act", "set_task_setting"}, {"connection_id", "1"}}, Invalid("task_setting")},
        {{{"act", "set_task_setting"}, {"connection_id", "7"}, {"task_setting", "{"}},
         kMissingFile},
        {{{"act", "set_task_setting"}, {"connection_id", "1"}, {"task_setting", "{"}},
         Failure5401("json_tokener_parse_verbose error.")},
        {{{"act", "set_task_setting"}, {"connection_id", "1"}, {"task_setting", "{}"}},
         Failure5401("Key not exist 'task_id'.", "Key not exist 'task_id'.")},
        {{{"act", "set_task_setting"},
          {"connection_id", "1"},
          {"task_setting", TaskText(0, 0, "/Home/.tarnwell/x")}},
         Invalid("LocalPath contain '.tarnwell' or '#Recycle'. ")},
        {{{"act", "get_task_setting"}, {"task_id", "1"}}, Invalid("connection_id")},
        {{{"act", "get_task_setting"}, {"connection_id", "1"}}, Invalid("task_id")},
        {{{"act", "get_task_setting"}, {"connection_id", "1"}, {"task_id", "x"}},
         Invalid("task_id")},
        // A task the connection does not hold is a wrong parameter, not a missing sign-in.
        {{{"act", "get_task_setting"}, {"connection_id", "1"}, {"task_id", "3"}},
         Invalid("task_id")},
        {{{"act", "get_task_setting"}, {"connection_id", "7"}, {"task_id", "1"}}, kMissingFile},
        {{{"act", "set_task_setting"}, {"connection_id", "1"}, {"task_setting", TaskText(3, 0)}},
         Invalid("task_id")},
        {{{"act", "remove_task"}, {"task_id", "1"}}, Invalid("connection_id")},
        {{{"act", "remove_task"}, {"connection_id", "1"}}, Invalid("task_id")},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.params) shown += name + "=" + value + " ";
        EXPECT_EQ(Ask(c.params), c.reply) << shown;
    }
    EXPECT_TRUE(TaskConf::GetTaskList(strUser, 1).empty());
}

TEST_F(TaskCommands, ANewTaskIsChangedReadAndRemovedWithItsConnection) {
    MakeConnection(1);
    const auto set = [&](const std::string& task) {
        return Ask({{"act", "set_task_setting"}, {"connection_id", "1"}, {"task_setting", task}});
    };
    const auto get = [&] {
        return Ask({{"act", "get_task_setting"}, {"connection_id", "1"}, {"task_id", "1"}});
    };
    // Id 0 adds a task; the reply carries its new id.
    EXPECT_EQ(set(TaskText(0, 0)), TaskReply(TaskText(1, 0)));
    EXPECT_EQ(get(), TaskReply(TaskText(1, 0)));
    EXPECT_EQ(set(TaskText(1, 25)), TaskReply(TaskText(1, 25)));
    EXPECT_EQ(get(), TaskReply(TaskText(1, 25)));

    // A running daemon is not asked for the stored settings.
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    EXPECT_EQ(get(), TaskReply(TaskText(1, 25)));
    EXPECT_TRUE(Requests(1).empty());
    StopConnectionDaemon(strUser, 1, 5000);

    // The last task takes its connection along.
    EXPECT_EQ(Ask({{"act", "remove_task"}, {"connection_id", "1"}, {"task_id", "1"}}), kSuccess);
    struct stat st;
    EXPECT_NE(stat(ConnDir(1).c_str(), &st), 0);
    EXPECT_EQ(get(), kMissingFile);
}

// The folder the daemon syncs is "local_root"; "local_root_path" is only shown. Either one in
// the settings folder or a recycle bin is refused, and a "local_root" that would step out of
// the folder it names; what passes is stored exactly as sent.
TEST_F(TaskCommands, TheSyncedRootIsCheckedAndStoredAsSent) {
    MakeConnection(1);
    const std::string inside = "LocalPath contain '.tarnwell' or '#Recycle'. ";
    const struct {
        const char* localRoot;
        const char* localRootPath;
        const char* refusal;  // nullptr: stored
    } cases[] = {
        {"/Home/.tarnwell", "/Home/Sync", inside.c_str()},
        {"/Home/.tarnwell/connections/1", "/Home/Sync", inside.c_str()},
        {"/Home/#Recycle", "/Home/Sync", inside.c_str()},
        {"/Public/#Recycle/old", "/Public/old", inside.c_str()},
        {"/Home/Sync", "/Home/.tarnwell", inside.c_str()},
        {"/Home/../../../etc", "/Home/Sync", "local_root"},
        {"/Home/..", "/Home", "local_root"},
        {"..", "/Home", "local_root"},
        {"/Home/./Sync", "/Home/Sync", "local_root"},
        {"/Home/Sync/.", "/Home/Sync", "local_root"},
        {"/Home/Sync", "/Home/Sync", nullptr},
        {"/Home/Sync", "/Home/Elsewhere", nullptr},
        {"/Home", "/Home", nullptr},
        {"/Public//Docs", "/Public/Docs", nullptr},
        {"/Home/..x/...", "/Home/..x/...", nullptr},
        {"/Home/.hidden", "/Home/.hidden", nullptr},
        {"/Public/Recycle", "/Public/Recycle", nullptr},
    };
    int stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.localRoot) + " shown as " + c.localRootPath);
        const std::string reply =
            Ask({{"act", "set_task_setting"},
                 {"connection_id", "1"},
                 {"task_setting", TaskText(0, 0, c.localRootPath, c.localRoot)}});
        if (c.refusal) {
            EXPECT_EQ(reply, Invalid(c.refusal));
            EXPECT_EQ(TaskConf::GetTaskList(strUser, 1).size(), static_cast<size_t>(stored));
            continue;
        }
        ++stored;
        const std::string sent = TaskText(stored, 0, c.localRootPath, c.localRoot);
        EXPECT_EQ(reply, TaskReply(sent));
        const TaskConf task = TaskConf::GetUserConnectionTask(strUser, 1, stored);
        EXPECT_EQ(task.strLocalRoot, c.localRoot);
        EXPECT_EQ(task.strLocalRootPath, c.localRootPath);
    }
}

}  // namespace

// Another local user at work in a shared synced folder while the daemon runs: the root swapped
// for another folder, and a folder renamed back and forth faster than the kernel's event queue
// holds. Neither deletes anything on either side.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/sqlite.h"
#include "config/task_conf.h"
#include "demo/demo_steps.h"
#include "e2e_fixture.h"
#include "support/nobody_loop.h"

namespace {

using std::chrono::seconds;

TaskConf OnlyTask(SyncWorld& world) {
    return TaskConf::GetTaskList(world.User(), world.ConnectionId()).front();
}

// The local side of the task's index as the daemon keeps it: each live path with "/" for a
// folder, as LocalTree shows the tree.
std::map<std::string, std::string> IndexedLocal(SyncWorld& world) {
    const std::string file = Path_Join(TaskConf::GetTaskDir(world.User(), world.ConnectionId()),
                                       std::to_string(OnlyTask(world).iTaskID) + ".sqlite");
    Sqlite index(file);
    std::map<std::string, std::string> rows;
    for (auto& row : index.Query("SELECT PATH, L_TYPE FROM file_table WHERE L_ID IS NOT NULL AND "
                                 "L_DELETED = 0 AND PATH_KEY != '/';")) {
        rows[row["PATH"].substr(1)] = row["L_TYPE"] == "1" ? "/" : "file";
    }
    return rows;
}

std::map<std::string, std::string> Shape(const TreeContent& tree) {
    std::map<std::string, std::string> shape;
    for (const auto& [path, content] : tree) shape[path] = content == "/" ? "/" : "file";
    return shape;
}

TEST(HostileLocal, RootReplacedWhileRunningDeletesNothing) {
    SyncWorld world;
    ExpectedTree expected;
    world.MakeLocalFolder("photos");
    for (const char* name : {"photos/beach.jpg", "photos/dog.jpg", "photos/tree.jpg"}) {
        world.WriteLocal(name, std::string("pixels of ") + name);
        expected.File(name, std::string("pixels of ") + name);
    }
    world.WriteLocal("thesis.odt", "five years of work");
    expected.Folder("photos").File("thesis.odt", "five years of work");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    const std::string root = world.LocalRoot();
    const std::string moved = root + ".old";
    ASSERT_EQ(rename(root.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    world.WriteLocal("README.txt", "the share moved");
    ASSERT_TRUE(SyncWorld::WaitFor([&] { return world.StatusText() == "lost_local_folder"; },
                                   std::chrono::seconds(60)));
    // Five minutes of the daemon's time: it keeps holding, and the service keeps everything.
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(world.StatusText(), "lost_local_folder");
    EXPECT_EQ(world.RemoteTree(), expected.Content());

    // Saving the task's settings again starts a new index, which merges both folders. The
    // test build of the daemon is not taken for the installed program, so the request goes to
    // its socket directly.
    Json ask;
    ask.AddObject("act", Json("set_task_setting"));
    ask.AddObject("task_setting", OnlyTask(world).GetJson());
    Json reply = AskDaemon(world.User(), world.ConnectionId(), ask, 30000);
    ASSERT_TRUE(reply["success"].ToBoolean()) << reply["error_msg"].ToString();
    expected.File("README.txt", "the share moved");
    ASSERT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// 20,000 renames of a folder of 100 files to another name and back, by another user who may
// write in the folder: the kernel drops events, and what the watcher still reports describes
// places the folder has left.
TEST(HostileLocal, RenameStormEndsInStep) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        SyncWorld::Options options;
        options.bLongTokens = true;
        SyncWorld world(options);
        // A shared folder: everyone may write in it, and reach it.
        ASSERT_EQ(chmod(world.LocalRoot().c_str(), 0777), 0);
        for (std::string up = Dirname(world.LocalRoot()); up.size() > 1; up = Dirname(up)) {
            struct stat status;
            ASSERT_EQ(stat(up.c_str(), &status), 0);
            ASSERT_EQ(chmod(up.c_str(), (status.st_mode & 07777) | 0011), 0);
        }
        ExpectedTree expected;
        world.MakeLocalFolder("D");
        expected.Folder("D");
        for (int i = 0; i < 100; ++i) {
            const std::string name = "D/f" + std::to_string(i) + ".txt";
            world.WriteLocal(name, "content " + std::to_string(i));
            expected.File(name, "content " + std::to_string(i));
        }
        world.StartDaemon(ScaledDaemon());
        ASSERT_TRUE(Converges(world, expected, seconds(120)));

        const std::string folder = world.LocalRoot() + "/D";
        const std::string renamed = world.LocalRoot() + "/Dx";
        NobodyLoop storm(
            [&] {
                // A rename refused ends the child short of its rounds.
                if (rename(folder.c_str(), renamed.c_str()) != 0 ||
                    rename(renamed.c_str(), folder.c_str()) != 0) {
                    _exit(3);
                }
            },
            20000);
        EXPECT_EQ(storm.Wait(), 20000);

        ASSERT_TRUE(Converges(world, expected, seconds(120)));
        EXPECT_TRUE(SyncWorld::WaitFor(
            [&] { return IndexedLocal(world) == Shape(world.LocalTree()); }, seconds(30)));
        // A trash and upload again during the storm is allowed (the settle time is shorter
        // than the storm): how often it happened is reported.
        Json items = world.Fake().Control("drive/tree");
        int trashed = 0;
        for (int i = 0; i < items.GetArraySize(); ++i) {
            if (items[i]["explicitly_trashed"].ToBoolean()) ++trashed;
        }
        std::printf("run %d: %d entries trashed on the service meanwhile\n", run, trashed);
        EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
    }
}

}  // namespace

// A task whose local root is the daemon's own settings folder, a link to it, or a share's
// recycle bin: the daemon syncs none of them, says why, and the service receives nothing.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/task_conf.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

TEST(RefusedRoots, SettingsFolderLinksToItAndRecycleBinsAreNotSynced) {
    SyncWorld world;
    const std::string home = std::filesystem::path(world.LocalRoot()).parent_path();
    // Something to upload in each, should the daemon ever list it.
    std::filesystem::create_directories(home + "/#Recycle/Sync");
    std::ofstream(home + "/#Recycle/Sync/deleted.txt") << "deleted once";
    ASSERT_EQ(symlink(".tarnwell", (home + "/cfg").c_str()), 0);
    const std::string before = world.Fake().Control("drive/tree").ToJsonString(false);

    const struct {
        const char* localRoot;
        const char* reason;
    } cases[] = {
        {"/Home/.tarnwell", "it lies in the settings folder"},
        {"/Home/cfg", "it lies in the settings folder"},
        {"/Home/#Recycle/Sync", "it lies in a recycle bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localRoot);
        TaskConf task = TaskConf::GetTaskList(world.User(), world.ConnectionId()).front();
        task.strLocalRoot = c.localRoot;
        TaskConf::SetUserConnectionTask(task, world.User(), world.ConnectionId());
        world.StartDaemon(ScaledDaemon());
        ASSERT_TRUE(SyncWorld::WaitFor([&] { return world.StatusText() == "lost_local_folder"; },
                                       seconds(60)));
        // A few minutes of the daemon's time: its later attempts refuse the root too.
        std::this_thread::sleep_for(seconds(3));
        // Each attempt clears the task's errors before it fails again: a read may fall between.
        EXPECT_TRUE(SyncWorld::WaitFor([&] { return world.StatusText() == "lost_local_folder"; },
                                       seconds(10)));
        EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
        EXPECT_NE(world.DaemonOutput().find(std::string("is not synced: ") + c.reason),
                  std::string::npos);
        EXPECT_EQ(world.Fake().Control("drive/tree").ToJsonString(false), before);
    }
}

}  // namespace

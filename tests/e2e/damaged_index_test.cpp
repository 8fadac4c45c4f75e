// A task whose index file was overwritten with junk while the daemon was stopped: the daemon
// says why it holds, looks again only once a minute, and a new index started by saving the
// task's settings merges both sides without deleting anything.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "config/task_conf.h"
#include "demo/demo_steps.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

TaskConf OnlyTask(SyncWorld& world) {
    return TaskConf::GetTaskList(world.User(), world.ConnectionId()).front();
}

std::string IndexFile(SyncWorld& world) {
    return Path_Join(TaskConf::GetTaskDir(world.User(), world.ConnectionId()),
                     std::to_string(OnlyTask(world).iTaskID) + ".sqlite");
}

int CountLines(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(DamagedIndex, SaysSoOnceAMinuteAndANewIndexMergesWithNothingDeleted) {
    SyncWorld world;
    ExpectedTree expected;
    world.WriteLocal("kept.txt", "in step before");
    expected.File("kept.txt", "in step before");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));
    ASSERT_EQ(world.StopDaemon(seconds(60)), 0);

    WriteTextFile(IndexFile(world), std::string(8192, 'J'));
    world.WriteLocal("local-new.txt", "made while stopped");
    world.CreateRemote("remote-new.txt", "made on the service");
    expected.File("local-new.txt", "made while stopped")
        .File("remote-new.txt", "made on the service");
    const size_t before = world.DaemonOutput().size();
    world.StartDaemon(ScaledDaemon());

    ASSERT_TRUE(
        SyncWorld::WaitFor([&] { return world.StatusText() == "lost_local_folder"; }, seconds(60)));
    // The entry on the task's root says what is wrong and what to do.
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] { return world.Status()["failed_list"].GetArraySize() == 1; }, seconds(30)));
    const std::string entry = world.Status()["failed_list"][0].ToJsonString(false);
    EXPECT_NE(entry.find("file is not a database"), std::string::npos) << entry;
    EXPECT_NE(entry.find("save the task's settings to rebuild the index"), std::string::npos)
        << entry;

    // Five minutes of the daemon's clock: five looks at the index, not thirty.
    std::this_thread::sleep_for(seconds(3));
    const std::string log = world.DaemonOutput().substr(before);
    const int named = CountLines(log, "Task index " + IndexFile(world) + " is damaged");
    EXPECT_GE(named, 1);
    EXPECT_LE(named, 7);
    EXPECT_LE(CountLines(log, "Initial failed"), 7);
    // Each look at the index starts from a clean status: it holds again once the look ends.
    EXPECT_TRUE(
        SyncWorld::WaitFor([&] { return world.StatusText() == "lost_local_folder"; }, seconds(10)));

    Json ask;
    ask.AddObject("act", Json("set_task_setting"));
    ask.AddObject("task_setting", OnlyTask(world).GetJson());
    Json reply = AskDaemon(world.User(), world.ConnectionId(), ask, 30000);
    ASSERT_TRUE(reply["success"].ToBoolean()) << reply["error_msg"].ToString();
    ASSERT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

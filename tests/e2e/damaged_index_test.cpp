// A task whose index file, or one page of it, was overwritten with junk while the daemon was
// stopped: the daemon says why it holds, looks again only once a minute, and a new index
// started by saving the task's settings merges both sides without deleting anything.

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "config/task_conf.h"
#include "damaged_page.h"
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

// Saves the task's settings as they are, which starts a new index for a held task.
void SaveSettings(SyncWorld& world) {
    Json ask;
    ask.AddObject("act", Json("set_task_setting"));
    ask.AddObject("task_setting", OnlyTask(world).GetJson());
    Json reply = AskDaemon(world.User(), world.ConnectionId(), ask, 30000);
    ASSERT_TRUE(reply["success"].ToBoolean()) << reply["error_msg"].ToString();
}

// With the daemon started on the damaged index (its output from `before` on): it holds the
// task, says why on the task's root in SQLite's words `damage`, looks at the index again once
// a minute only, and a new index started by saving the settings brings both sides to
// `expected` with nothing deleted.
void ExpectHeldThenMerged(SyncWorld& world, const ExpectedTree& expected, size_t before,
                          const std::string& damage) {
    ASSERT_TRUE(
        SyncWorld::WaitFor([&] { return world.StatusText() == "lost_local_folder"; }, seconds(60)));
    // The entry on the task's root says what is wrong and what to do.
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] { return world.Status()["failed_list"].GetArraySize() == 1; }, seconds(30)));
    const std::string entry = world.Status()["failed_list"][0].ToJsonString(false);
    EXPECT_NE(entry.find(damage), std::string::npos) << entry;
    EXPECT_NE(entry.find("save the task's settings to rebuild the index"), std::string::npos)
        << entry;

    // Five minutes of the daemon's clock: five looks at the index, not thirty.
    std::this_thread::sleep_for(seconds(3));
    const std::string log = world.DaemonOutput().substr(before);
    const int named = CountLines(log, "Task index " + IndexFile(world) + " is damaged");
    EXPECT_GE(named, 1);
    EXPECT_LE(named, 7);
    EXPECT_LE(CountLines(log, "Initial failed"), 7);
    // No worker of the run goes round on the damage.
    EXPECT_LE(CountLines(log, "IndexLocal thread exit"), 1);
    // Still held between the looks.
    EXPECT_TRUE(
        SyncWorld::WaitFor([&] { return world.StatusText() == "lost_local_folder"; }, seconds(10)));

    SaveSettings(world);
    ASSERT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// With the daemon stopped on a damaged index: one file made on each side, then the daemon
// started again holds the task and merges both sides, as ExpectHeldThenMerged says.
void AddOnBothSidesRestartAndExpectMerged(SyncWorld& world, ExpectedTree& expected,
                                          const std::string& damage) {
    world.WriteLocal("local-new.txt", "made while stopped");
    world.CreateRemote("remote-new.txt", "made on the service");
    expected.File("local-new.txt", "made while stopped")
        .File("remote-new.txt", "made on the service");
    const size_t before = world.DaemonOutput().size();
    world.StartDaemon(ScaledDaemon());
    ExpectHeldThenMerged(world, expected, before, damage);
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
    AddOnBothSidesRestartAndExpectMerged(world, expected, "file is not a database");
}

// One page of an index the daemon wrote overwritten, the header and the schema intact: the
// file opens, and only a read of that page shows the damage.
TEST(DamagedIndex, APageDamagedInTheMiddleOrAtTheEndIsHeldLikeADamagedFile) {
    struct Case {
        const char* name;
        bool bLastPage;
    };
    for (const Case& one : {Case{"a page in the middle", false}, Case{"the last page", true}}) {
        SCOPED_TRACE(one.name);
        SyncWorld world;
        ExpectedTree expected;
        // Enough rows for a file of a few dozen pages.
        for (int i = 0; i < 60; ++i) {
            const std::string name = "a-file-with-a-longer-name-" + std::to_string(i) + ".txt";
            world.WriteLocal(name, "content " + std::to_string(i));
            expected.File(name, "content " + std::to_string(i));
        }
        world.CreateRemote("from-the-service.txt", "made on the service before");
        expected.File("from-the-service.txt", "made on the service before");
        world.StartDaemon(ScaledDaemon());
        ASSERT_TRUE(Converges(world, expected, seconds(120)));
        ASSERT_EQ(world.StopDaemon(seconds(60)), 0);

        const int pages = SqlitePageCount(IndexFile(world));
        ASSERT_GE(pages, 10);
        OverwriteSqlitePage(IndexFile(world), one.bLastPage ? pages : pages / 2 + 1);
        AddOnBothSidesRestartAndExpectMerged(world, expected, "database disk image is malformed");
    }
}

}  // namespace

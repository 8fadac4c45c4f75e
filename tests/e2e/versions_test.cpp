// A file renamed on one side while its content changes, on that side or on the other: the
// daemon carries the rename over and loses no version of the user's. Each case ends with both
// sides alike and with every version that was written last on either side somewhere in it.
//
// The daemon must hear of a cloud change only after it acted on the local one, as when the
// service's feed is read minutes apart: the fake holds one read of the feed while the test
// changes both sides, so that what changed in the cloud reaches the daemon in one page,
// after the hold.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timetext.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr long kDay = 86400;

SyncWorld::Options LongTokens() {
    SyncWorld::Options options;
    options.bLongTokens = true;
    return options;
}

time_t LocalMTime(const SyncWorld& world, const std::string& path) {
    struct stat status;
    if (stat((world.LocalRoot() + "/" + path).c_str(), &status) != 0) return -1;
    return status.st_mtime;
}

// Writes over the file in place and gives it `mtime`, as "cp -p" of an older copy does.
void RestoreLocal(const SyncWorld& world, const std::string& path, const std::string& content,
                  time_t mtime) {
    const std::string target = world.LocalRoot() + "/" + path;
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
    }
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0) << target;
}

// New content with the modified time that the editing client gives it.
void EditRemoteAt(SyncWorld& world, const std::string& path, const std::string& content,
                  time_t mtime) {
    Json rule;
    rule.AddObject("id", Json(world.RemoteId(path)));
    rule.AddObject("content", Json(content));
    rule.AddObject("modifiedTime", Json(TimeToString(mtime)));
    world.Fake().Control("drive/edit", rule.ToJsonString(false));
}

// The daemon's first request about files since the log was last cleared (a read, a move, an
// upload) comes while the feed is held: the daemon acted on the local change before it could
// hear of the cloud one.
testing::AssertionResult ActedWhileHeld(SyncWorld& world, steady_clock::time_point heldUntil) {
    auto acted = [&] {
        Json log = world.Fake().Requests();
        for (int i = 0; i < log.GetArraySize(); ++i) {
            const std::string path = log[i]["path"].ToString();
            if (path.rfind("/drive/v3/files", 0) == 0 || path.rfind("/upload/", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(heldUntil - steady_clock::now());
    if (!SyncWorld::WaitFor(acted, left, std::chrono::milliseconds(20))) {
        return testing::AssertionFailure() << "the daemon did not act while the feed was held";
    }
    return testing::AssertionSuccess();
}

// Both sides alike, every one of `versions` the content of a file there, and the daemon
// with nothing left to do; and so still after the daemon has read the feed twice more.
testing::AssertionResult NoVersionLost(SyncWorld& world, const std::vector<std::string>& versions,
                                       seconds bound) {
    TreeContent local;
    TreeContent remote;
    std::string missing;
    auto holds = [&] {
        local = world.LocalTree();
        remote = world.RemoteTree();
        missing.clear();
        for (const std::string& version : versions) {
            bool found = false;
            for (const auto& [path, content] : local) found = found || content == Md5Hex(version);
            if (!found) missing += "  \"" + version + "\"\n";
        }
        return local == remote && missing.empty() && world.Idle();
    };
    auto failure = [&](const char* when) {
        return testing::AssertionFailure() << when << "\nmissing:\n"
                                           << missing << "local:\n"
                                           << Describe(local) << "remote:\n"
                                           << Describe(remote);
    };
    if (!SyncWorld::WaitFor(holds, bound, std::chrono::milliseconds(250))) {
        return failure("not in step with every version");
    }
    const int reads = FeedReads(world);
    if (!SyncWorld::WaitFor([&] { return FeedReads(world) >= reads + 2; }, bound)) {
        return testing::AssertionFailure() << "the daemon stopped reading the feed";
    }
    if (!SyncWorld::WaitFor(holds, bound, std::chrono::milliseconds(250))) {
        return failure("a version went later");
    }
    return testing::AssertionSuccess();
}

// An older copy put back over a file in step and renamed at once: the restored content is the
// one change, and it is the user's, however old its time.
TEST(Versions, AnOlderCopyRestoredAndRenamedLocallyIsKept) {
    SyncWorld world(LongTokens());
    world.WriteLocal("notes.txt", "notes as they are now");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(
        Converges(world, ExpectedTree().File("notes.txt", "notes as they are now"), seconds(90)));

    const time_t inStep = LocalMTime(world, "notes.txt");
    RestoreLocal(world, "notes.txt", "notes as they were yesterday", inStep - kDay);
    world.RenameLocal("notes.txt", "notes-restored.txt");

    EXPECT_TRUE(NoVersionLost(world, {"notes as they were yesterday"}, seconds(60)));
    const ExpectedTree expected =
        ExpectedTree().File("notes-restored.txt", "notes as they were yesterday");
    EXPECT_EQ(world.LocalTree(), expected.Content());
    EXPECT_EQ(world.RemoteTree(), expected.Content());
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// The same in the cloud: a client puts back older content with its time, a day old or the
// in-step time itself, and renames the file before the daemon reads the feed.
TEST(Versions, AnOlderCopyRestoredAndRenamedInTheCloudIsKept) {
    SyncWorld world(LongTokens());
    world.WriteLocal("older.txt", "older.txt as it is now");
    world.WriteLocal("same-time.txt", "same-time.txt as it is now");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world,
                          ExpectedTree()
                              .File("older.txt", "older.txt as it is now")
                              .File("same-time.txt", "same-time.txt as it is now"),
                          seconds(90)));

    steady_clock::time_point heldUntil;
    ASSERT_TRUE(HoldNextFeedRead(world, &heldUntil));
    EditRemoteAt(world, "older.txt", "older.txt as it was", LocalMTime(world, "older.txt") - kDay);
    world.RenameRemote("older.txt", "older-restored.txt");
    EditRemoteAt(world, "same-time.txt", "same-time.txt as it was",
                 LocalMTime(world, "same-time.txt"));
    world.RenameRemote("same-time.txt", "same-time-restored.txt");
    ASSERT_LT(steady_clock::now(), heldUntil) << "the daemon may have read half the changes";

    EXPECT_TRUE(
        NoVersionLost(world, {"older.txt as it was", "same-time.txt as it was"}, seconds(60)));
    const ExpectedTree expected = ExpectedTree()
                                      .File("older-restored.txt", "older.txt as it was")
                                      .File("same-time-restored.txt", "same-time.txt as it was");
    EXPECT_EQ(world.LocalTree(), expected.Content());
    EXPECT_EQ(world.RemoteTree(), expected.Content());
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// A file edited and renamed locally while, before the daemon could hear of it, the cloud
// edits it as well: both edits are kept, under whichever names.
TEST(Versions, AnEditRenamedLocallyWhileTheCloudEditsItKeepsBoth) {
    SyncWorld world(LongTokens());
    world.WriteLocal("report.txt", "report draft");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, ExpectedTree().File("report.txt", "report draft"), seconds(90)));

    steady_clock::time_point heldUntil;
    ASSERT_TRUE(HoldNextFeedRead(world, &heldUntil));
    world.Fake().ClearRequests();
    world.WriteLocal("report.txt", "report, edited locally");
    world.RenameLocal("report.txt", "report-final.txt");
    // A second after the local edit, as the other client saves it.
    EditRemoteAt(world, "report.txt", "report, edited in the cloud",
                 LocalMTime(world, "report-final.txt") + 1);
    ASSERT_TRUE(ActedWhileHeld(world, heldUntil));

    EXPECT_TRUE(NoVersionLost(world, {"report, edited locally", "report, edited in the cloud"},
                              seconds(60)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// A new file uploaded by the daemon, edited in the cloud a minute later, and at once renamed
// locally, all before the daemon reads the feed: the rename must not take the cloud edit back.
TEST(Versions, ACloudEditAfterTheUploadSurvivesALocalRename) {
    SyncWorld world(LongTokens());
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, ExpectedTree(), seconds(90)));

    steady_clock::time_point heldUntil;
    ASSERT_TRUE(HoldNextFeedRead(world, &heldUntil));
    world.WriteLocal("f.txt", "written locally");
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] { return world.RemoteTree()["f.txt"] == Md5Hex("written locally") && world.Idle(); },
        seconds(60), std::chrono::milliseconds(20)));
    world.Fake().ClearRequests();
    EditRemoteAt(world, "f.txt", "edited in the cloud", LocalMTime(world, "f.txt") + 60);
    world.RenameLocal("f.txt", "g.txt");
    ASSERT_TRUE(ActedWhileHeld(world, heldUntil));

    EXPECT_TRUE(NoVersionLost(world, {"edited in the cloud"}, seconds(60)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

// Moves that race the cloud. Another client edits a file in the cloud while the daemon carries
// a local rename of it: the rename names the new place only, so the edit keeps its time, and
// its content reaches the local folder under the new name. A local move into a folder that
// the cloud has just trashed must not take the file into the trash with the folder.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(DriveMoveRace, ACloudEditDuringALocalRenameKeepsItsContent) {
    SyncWorld world;
    ExpectedTree expected;
    world.WriteLocal("g.txt", "A, as first written");
    expected.File("g.txt", "A, as first written");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    // The service holds the rename, and the other client writes meanwhile.
    const std::string path = "/drive/v3/files/" + world.RemoteId("g.txt");
    world.Fake().ClearRequests();
    world.Fake().AddFault(R"({"method": "PATCH", "path": ")" + path + R"(", "delay": 3})");
    world.RenameLocal("g.txt", "h.txt");
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] {
            return CountRequests(world, [&](const std::string& method, const std::string& at) {
                       return method == "PATCH" && at == path;
                   }) > 0;
        },
        seconds(60), milliseconds(10)))
        << "the daemon sent no rename";
    // The sides' times count whole seconds: the edit is the later one by more than that.
    std::this_thread::sleep_for(milliseconds(1500));
    world.EditRemote("g.txt", "B, written in the cloud");

    expected = ExpectedTree();
    expected.File("h.txt", "B, written in the cloud");
    EXPECT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// The cloud trashes a folder, and before the daemon reads that from the feed a file is moved
// into the folder locally: the file stays, on both sides and out of the trash.
TEST(DriveMoveRace, ALocalMoveIntoAFolderTheCloudJustTrashedKeepsTheFile) {
    SyncWorld world;
    world.MakeLocalFolder("F");
    world.WriteLocal("a.txt", "a, moved into F");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(
        Converges(world, ExpectedTree().Folder("F").File("a.txt", "a, moved into F"), seconds(90)));

    const std::string trashed = world.RemoteId("F");
    steady_clock::time_point heldUntil;
    ASSERT_TRUE(HoldNextFeedRead(world, &heldUntil));
    world.TrashRemote("F");
    world.Fake().ClearRequests();
    world.RenameLocal("a.txt", "F/a.txt");
    // The daemon reads or writes the service while the feed still hides the trashing.
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] {
            return CountRequests(world, [](const std::string&, const std::string& at) {
                       return at.rfind("/drive/v3/files/", 0) == 0;
                   }) > 0;
        },
        std::chrono::duration_cast<milliseconds>(heldUntil - steady_clock::now()),
        milliseconds(10)))
        << "the daemon did not act while the feed was held";

    const ExpectedTree expected = ExpectedTree().Folder("F").File("F/a.txt", "a, moved into F");
    EXPECT_TRUE(Converges(world, expected, seconds(90)));
    // The trashing, read from the feed at last, takes nothing more.
    ASSERT_TRUE(
        SyncWorld::WaitFor([&] { return FeedReads(world) >= 3; }, seconds(60), milliseconds(50)));
    EXPECT_TRUE(Converges(world, expected, seconds(60)));
    // Nothing was moved into the trashed folder, where the file would have gone with it.
    Json log = world.Fake().Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        EXPECT_FALSE(log[i]["method"].ToString() == "PATCH" &&
                     log[i]["query"].ToString().find("addParents=" + trashed) != std::string::npos)
            << "moved into the trashed folder: " << log[i]["path"].ToString();
    }
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

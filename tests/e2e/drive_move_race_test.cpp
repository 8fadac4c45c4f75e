// Another client edits a file in the cloud while the daemon carries a local rename of it: the
// rename names the new place only, so the edit keeps its time, and its content reaches the
// local folder under the new name.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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

}  // namespace

// Failures that used to leave the two sides different for good: a change whose folder the
// daemon had not made yet, and requests refused while the access token was invalidated. The
// daemon tries each again after a wait and ends in step, with nothing in the failed list.

#include <string>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

SyncWorld::Options LongTokens() {
    SyncWorld::Options options;
    options.bLongTokens = true;
    return options;
}

// In the cloud a folder is made and a synced file moved into it, and the daemon reads both in
// one page of the feed; the file sorts before the folder.
TEST(Stalls, AFileMovedIntoANewCloudFolderArrivesThere) {
    SyncWorld world(LongTokens());
    world.WriteLocal("a.txt", "a");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, ExpectedTree().File("a.txt", "a"), seconds(90)));

    std::chrono::steady_clock::time_point heldUntil;
    ASSERT_TRUE(HoldNextFeedRead(world, &heldUntil));
    const std::string folder = world.CreateRemoteFolder("z-new");
    world.Fake().Control("drive/move", R"({"id": ")" + world.RemoteId("a.txt") +
                                           R"(", "parents": [")" + folder + R"("]})");
    ASSERT_LT(std::chrono::steady_clock::now(), heldUntil) << "the daemon may have read half";

    EXPECT_TRUE(
        Converges(world, ExpectedTree().Folder("z-new").File("z-new/a.txt", "a"), seconds(60)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// The service invalidates the access token: the first requests for a new folder are refused,
// and the folder with its files reaches the service once the daemon has a new token.
TEST(Stalls, AFolderMadeAfterTheTokenWasInvalidatedReachesTheService) {
    SyncWorld world(LongTokens());
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, ExpectedTree(), seconds(90)));

    world.Fake().Control("oauth/invalidate");
    world.MakeLocalFolder("new");
    world.WriteLocal("new/one.txt", "one");
    world.WriteLocal("new/two.txt", "two");

    EXPECT_TRUE(Converges(
        world, ExpectedTree().Folder("new").File("new/one.txt", "one").File("new/two.txt", "two"),
        seconds(90)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

// Files deleted on OneDrive without the drive's feed ever telling: the local edit of one and
// the local rename of another still reach the drive, as new files, and the daemon ends in step
// with nothing failed. Before, each try ended in "not found" and was tried again for good while
// the status said "done".

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/sqlite.h"
#include "e2e_fixture.h"
#include "onedrive_sync_service.h"

namespace {

using std::chrono::seconds;

TEST(OneDriveUnreportedDelete, LocalChangesOfFilesTheDriveLostReachIt) {
    SyncWorld::Options options;
    options.startService = StartOneDriveSyncService;
    SyncWorld world(options);
    ExpectedTree expected;
    world.WriteLocal("edited.txt", "first");
    world.WriteLocal("renamed.txt", "kept");
    expected.File("edited.txt", "first").File("renamed.txt", "kept");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    for (const char* path : {"edited.txt", "renamed.txt"}) {
        const std::string id = world.RemoteId(path);
        ASSERT_FALSE(id.empty()) << path;
        world.Fake().Control("onedrive/delete", R"({"id": ")" + id + R"(", "unreported": true})");
    }
    const std::string edited = "edited here after the drive lost the file";
    world.WriteLocal("edited.txt", edited);
    world.RenameLocal("renamed.txt", "new name.txt");
    expected.File("edited.txt", edited).Gone("renamed.txt").File("new name.txt", "kept");

    ASSERT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    Sqlite events(world.ConnectionDir() + "/log.sqlite");
    EXPECT_TRUE(events.Query("SELECT LID FROM log WHERE STATUS = 'failed';").empty());
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

// A daemon keeps a local folder and a cloud folder in step through rounds of creates, edits,
// renames and deletes made on both sides while it runs, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>

#include "baidu_sync_service.h"
#include "dropbox_sync_service.h"
#include "e2e_fixture.h"
#include "lumora_sync_service.h"
#include "onedrive_sync_service.h"
#include "yandex_sync_service.h"

namespace {

using std::chrono::seconds;

void StopsCleanly(SyncWorld& world) {
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
    EXPECT_TRUE(world.LeftoverProcesses().empty());
}

void RoundsOfChangesOnBothSides(SyncWorld& world) {
    ExpectedTree expected;
    // Present before the daemon starts: the first run brings each side's files across.
    world.WriteLocal("notes.txt", "local notes");
    world.MakeLocalFolder("docs");
    world.WriteLocal("docs/plan.txt", "plan v1");
    world.CreateRemote("from-cloud.txt", "cloud hello");
    world.CreateRemoteFolder("photos");
    world.CreateRemote("photos/cat.jpg", "meow");
    expected.File("notes.txt", "local notes").Folder("docs").File("docs/plan.txt", "plan v1");
    expected.File("from-cloud.txt", "cloud hello").Folder("photos");
    expected.File("photos/cat.jpg", "meow");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    // Creates and edits on both sides.
    world.WriteLocal("docs/plan.txt", "plan v2, longer than the first");
    world.EditRemote("from-cloud.txt", "cloud hello, edited");
    world.WriteLocal("new-local.txt", "made while running");
    world.CreateRemote("photos/dog.jpg", "woof");
    expected.File("docs/plan.txt", "plan v2, longer than the first");
    expected.File("from-cloud.txt", "cloud hello, edited");
    expected.File("new-local.txt", "made while running").File("photos/dog.jpg", "woof");
    ASSERT_TRUE(Converges(world, expected, seconds(60)));

    // Renames of files and of a folder with content.
    world.RenameLocal("notes.txt", "notes-renamed.txt");
    world.RenameRemote("photos/cat.jpg", "kitten.jpg");
    world.RenameLocal("docs", "documents");
    expected.Gone("notes.txt").File("notes-renamed.txt", "local notes");
    expected.Gone("photos/cat.jpg").File("photos/kitten.jpg", "meow");
    expected.Gone("docs")
        .Folder("documents")
        .File("documents/plan.txt", "plan v2, longer than the first");
    ASSERT_TRUE(Converges(world, expected, seconds(60)));

    // Deletes: a file on each side, and a remote folder with everything in it.
    world.RemoveLocal("new-local.txt");
    world.TrashRemote("from-cloud.txt");
    world.TrashRemote("photos");
    expected.Gone("new-local.txt").Gone("from-cloud.txt").Gone("photos");
    ASSERT_TRUE(Converges(world, expected, seconds(60)));

    StopsCleanly(world);
}

TEST(EndToEnd, RoundsOfChangesOnBothSidesConverge) {
    SyncWorld world;
    RoundsOfChangesOnBothSides(world);
}

TEST(EndToEnd, RoundsOfChangesWithOneDriveConverge) {
    SyncWorld::Options options;
    options.startService = StartOneDriveSyncService;
    SyncWorld world(options);
    RoundsOfChangesOnBothSides(world);
}

TEST(EndToEnd, RoundsOfChangesWithDropboxConverge) {
    SyncWorld::Options options;
    options.startService = StartDropboxSyncService;
    SyncWorld world(options);
    RoundsOfChangesOnBothSides(world);
}

// Without a change feed the daemon finds remote changes by listing everything again every
// 300 s, and its lookups meet a search that lags behind the tree.
TEST(EndToEnd, RoundsOfChangesWithBaiduConverge) {
    SyncWorld::Options options;
    options.startService = StartBaiduSyncService;
    SyncWorld world(options);
    RoundsOfChangesOnBothSides(world);
}

// Without a change feed the daemon finds remote changes by listing everything again, and
// the service may answer a delete or a rename with an operation to poll.
TEST(EndToEnd, RoundsOfChangesWithYandexConverge) {
    SyncWorld::Options options;
    options.startService = StartYandexSyncService;
    SyncWorld world(options);
    RoundsOfChangesOnBothSides(world);
}

// Another device of the maker's line over HTTPS with its key pinned: names compared without
// case, versions sent with every write, and deletes that leave tombstones in the change feed.
TEST(EndToEnd, RoundsOfChangesWithLumoraConverge) {
    SyncWorld::Options options;
    options.startService = StartLumoraSyncService;
    SyncWorld world(options);
    RoundsOfChangesOnBothSides(world);
}

// The installed program with the real timings: a local change settles for 10 s, the remote
// feed is read every 120 s, and Drive gets one request a second.
TEST(EndToEnd, InstalledDaemonOnTheRealClock) {
    SyncWorld world;
    ExpectedTree expected;
    world.WriteLocal("before-local.txt", "there before the start");
    world.CreateRemote("before-cloud.txt", "there before the start, remotely");
    expected.File("before-local.txt", "there before the start");
    expected.File("before-cloud.txt", "there before the start, remotely");
    world.StartDaemon(RealDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(120)));

    world.WriteLocal("while-running.txt", "local, while running");
    world.CreateRemote("while-running-cloud.txt", "remote, while running");
    expected.File("while-running.txt", "local, while running");
    expected.File("while-running-cloud.txt", "remote, while running");
    ASSERT_TRUE(Converges(world, expected, seconds(300)));

    StopsCleanly(world);
}

}  // namespace

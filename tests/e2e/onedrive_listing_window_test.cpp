// Another OneDrive client edits a folder the daemon's first full listing has already passed,
// while the listing goes on through the folders after it: the feed takes up from where the
// drive stood before the listing began, so the edit and the new file still reach the local
// folder.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "onedrive_sync_service.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long the service holds each folder listing.
constexpr int kListingHoldSeconds = 3;

TEST(OneDriveListingWindow, ChangesMadeWhileTheListingRunsReachTheLocalFolder) {
    SyncWorld::Options options;
    options.startService = StartOneDriveSyncService;
    SyncWorld world(options);
    world.CreateRemoteFolder("A");
    world.CreateRemote("A/f.txt", "old");
    // Folders listed after /A, so that the listing is still under way when /A changes.
    for (const char* folder : {"B", "C", "D"}) {
        world.CreateRemoteFolder(folder);
        world.CreateRemote(std::string(folder) + "/keep.txt", folder);
    }
    // Addresses carry the id's "!" percent-encoded.
    std::string folderA = world.RemoteId("A");
    for (size_t at = folderA.find('!'); at != std::string::npos; at = folderA.find('!', at)) {
        folderA.replace(at, 1, "%21");
    }
    world.Fake().AddFault(R"({"method": "GET", "path_regex": "/children$", "times": -1, )"
                          R"("delay": )" +
                          std::to_string(kListingHoldSeconds) + "}");

    world.StartDaemon(ScaledDaemon());
    // A listing request is logged when it arrives and answered after the hold.
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] {
            return CountRequests(world, [&](const std::string& method, const std::string& path) {
                       return method == "GET" &&
                              path.find(folderA + "/children") != std::string::npos;
                   }) > 0;
        },
        seconds(60), milliseconds(20)))
        << "the daemon never listed /A";
    std::this_thread::sleep_for(milliseconds(kListingHoldSeconds * 1000 + 500));
    world.EditRemote("A/f.txt", "new, from another client");
    world.CreateRemote("A/new.txt", "added meanwhile");
    world.Fake().Call("DELETE", "/_control/faults");

    ExpectedTree expected;
    expected.Folder("A").File("A/f.txt", "new, from another client");
    expected.File("A/new.txt", "added meanwhile");
    for (const char* folder : {"B", "C", "D"}) {
        expected.Folder(folder).File(std::string(folder) + "/keep.txt", folder);
    }
    EXPECT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

// Another OneDrive client edits a file while the daemon sends its local edit of that file: the
// other client's content is never overwritten unseen. The later version wins or a conflict
// copy keeps it, and the daemon ends its pass with both sides alike.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "e2e_fixture.h"
#include "onedrive_sync_service.h"

namespace {

using std::chrono::seconds;

// How long the service holds the opening of the upload session.
constexpr int kHoldSeconds = 3;

TEST(OneDriveEditDuringUpdate, TheOtherClientsEditSurvives) {
    SyncWorld::Options options;
    options.startService = StartOneDriveSyncService;
    SyncWorld world(options);
    ExpectedTree expected;
    world.WriteLocal("doc.txt", "first");
    expected.File("doc.txt", "first");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    // The daemon has read the file's version and asks to open the session while the other
    // client writes.
    world.Fake().AddFault(R"({"method": "POST", "path_regex": "/createUploadSession$", "delay": )" +
                          std::to_string(kHoldSeconds) + "}");
    world.WriteLocal("doc.txt", "ours, from the local folder");
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] {
            return Json::ParseString(world.Fake().Call("GET", "/_control/faults").strBody)
                       .GetArraySize() == 0;
        },
        seconds(60), std::chrono::milliseconds(10)))
        << "the daemon sent no update";
    // A second on, within the hold, so that the other client's edit is the later one by the
    // sides' times, which count whole seconds; and of another length than ours, since edits
    // of one size and second look alike to a side without the local file's hash at hand.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string theirs = "theirs, written by another client meanwhile";
    world.EditRemote("doc.txt", theirs);

    TreeContent local;
    TreeContent remote;
    const bool settled = SyncWorld::WaitFor(
        [&] {
            local = world.LocalTree();
            remote = world.RemoteTree();
            return local == remote && HoldsContent(remote, theirs) && world.Idle();
        },
        seconds(90), std::chrono::milliseconds(250));
    EXPECT_TRUE(settled) << "local:\n" << Describe(local) << "remote:\n" << Describe(remote);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

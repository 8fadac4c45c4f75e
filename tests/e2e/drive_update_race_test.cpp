// Another client writes a file in the cloud while the daemon sends a local change of it. Drive
// takes no precondition on new content, so the upload replaces that write; the daemon keeps it
// as a conflict copy, and both sides end with both versions.

#include <gtest/gtest.h>

#include <string>

#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

TEST(DriveUpdateRace, ACloudWriteDuringTheUploadOfALocalChangeIsNotLost) {
    SyncWorld world;
    ExpectedTree expected;
    expected.File("doc.txt", "first");
    world.StartDaemon(ScaledDaemon());
    world.WriteLocal("doc.txt", "first");
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    // The service holds the content request, and the other client writes meanwhile.
    world.Fake().ClearRequests();
    world.Fake().AddFault(R"({"method": "PUT", "path_prefix": "/upload/drive/v3/files",
                              "delay": 3})");
    world.WriteLocal("doc.txt", "saved here");
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] {
            return CountRequests(world, [](const std::string& method, const std::string& path) {
                       return method == "PUT" && path.rfind("/upload/drive/v3/files", 0) == 0;
                   }) > 0;
        },
        seconds(60)));
    world.EditRemote("doc.txt", "written in the cloud");

    TreeContent local;
    TreeContent remote;
    const bool settled = SyncWorld::WaitFor(
        [&] {
            local = world.LocalTree();
            remote = world.RemoteTree();
            return local == remote && local.size() == 2 && HoldsContent(local, "saved here") &&
                   HoldsContent(local, "written in the cloud") && world.Idle();
        },
        seconds(90), std::chrono::milliseconds(250));
    EXPECT_TRUE(settled) << "local:\n" << Describe(local) << "remote:\n" << Describe(remote);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

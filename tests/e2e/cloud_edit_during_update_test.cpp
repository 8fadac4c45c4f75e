// Another client edits a Dropbox file while the daemon sends the local edit of it: the cloud
// edit is never silently lost. The service refuses the update of a rev that has moved on, and
// the daemon decides again with both versions in view (the later one wins, or one of them is
// kept as a conflict copy).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/json.h"
#include "dropbox_sync_service.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

constexpr const char* kUpload = "/content/2/files/upload";

TEST(CloudEditDuringUpdate, TheOtherClientsVersionOfADropboxFileSurvives) {
    SyncWorld::Options options;
    options.startService = StartDropboxSyncService;
    options.bLongTokens = true;
    SyncWorld world(options);
    ExpectedTree expected;
    world.WriteLocal("doc.txt", "first version");
    expected.File("doc.txt", "first version");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    // The daemon's update of the file is held at the service while another client edits it.
    world.Fake().ClearRequests();
    world.Fake().AddFault(std::string(R"({"path": ")") + kUpload + R"(", "delay": 3})");
    world.WriteLocal("doc.txt", "local edit, sent by the daemon");
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] {
            return CountRequests(world, [](const std::string&, const std::string& path) {
                       return path == kUpload;
                   }) > 0;
        },
        seconds(60), std::chrono::milliseconds(10)));
    // Stamped clearly after the local edit, so that by time it is the later version.
    struct stat local;
    ASSERT_EQ(stat((world.LocalRoot() + "/doc.txt").c_str(), &local), 0);
    const std::string theirs = "the other client's edit, made during the upload";
    Json edit;
    edit.AddObject("path", Json(world.RemoteId("doc.txt")));
    edit.AddObject("content", Json(theirs));
    edit.AddObject("client_modified", Json(static_cast<long>(local.st_mtime + 10)));
    world.Fake().Control("dropbox/edit", edit.ToJsonString(false));

    TreeContent localTree;
    TreeContent remote;
    const bool settled = SyncWorld::WaitFor(
        [&] {
            localTree = world.LocalTree();
            remote = world.RemoteTree();
            return localTree == remote && HoldsContent(remote, theirs) && world.Idle();
        },
        seconds(90), std::chrono::milliseconds(250));
    EXPECT_TRUE(settled) << "local:\n"
                         << Describe(localTree) << "remote:\n"
                         << Describe(remote) << world.DaemonOutput();
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

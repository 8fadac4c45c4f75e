// Links in the task's folder that lead out of it, to a folder or to a file, made before the
// first sync and while the daemon runs: nothing is made on the service for them, nothing
// fails, and nothing is deleted on either side.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/paths.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

// Waits until the service holds `remote`, the task's folder `local`, and the daemon reports
// "done" with nothing left and no failed file.
testing::AssertionResult Settles(SyncWorld& world, const ExpectedTree& remote,
                                 const TreeContent& local, seconds bound) {
    TreeContent seenLocal;
    TreeContent seenRemote;
    int failed = -1;
    const bool done = SyncWorld::WaitFor(
        [&] {
            seenLocal = world.LocalTree();
            seenRemote = world.RemoteTree();
            if (seenLocal != local || seenRemote != remote.Content() || !world.Idle()) {
                return false;
            }
            failed = world.Status()["failed_list"].GetArraySize();
            return failed == 0;
        },
        bound, std::chrono::milliseconds(250));
    if (done) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "failed files: " << failed << "\nlocal:\n"
                                       << Describe(seenLocal) << "remote:\n"
                                       << Describe(seenRemote);
}

TEST(Links, LinksOutOfTheFolderAreNeitherSyncedNorFailedBeforeOrAfterTheFirstSync) {
    SyncWorld world;
    const std::string root = world.LocalRoot();
    const std::string outside = Dirname(root) + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((outside + "/D").c_str(), 0755), 0);
    WriteTextFile(outside + "/top.txt", "outside top");
    WriteTextFile(outside + "/D/deep.txt", "outside deep");

    ExpectedTree remote;
    world.WriteLocal("keep.txt", "kept");
    world.CreateRemote("from-service.txt", "from the service");
    remote.File("keep.txt", "kept").File("from-service.txt", "from the service");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/top.txt").c_str(), (root + "/out-file").c_str()), 0);
    TreeContent local = remote.Content();
    local["out"] = "link";
    local["out-file"] = "link";

    world.StartDaemon(ScaledDaemon());
    EXPECT_TRUE(Settles(world, remote, local, seconds(90)));

    // Made while the daemon runs, one relative and one absolute; a file written meanwhile
    // shows the daemon has seen them.
    ASSERT_EQ(symlink("../outside/D", (root + "/out-later").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/D/deep.txt").c_str(), (root + "/out-file-later").c_str()), 0);
    world.WriteLocal("later.txt", "after the links");
    remote.File("later.txt", "after the links");
    local = remote.Content();
    for (const char* link : {"out", "out-file", "out-later", "out-file-later"}) {
        local[link] = "link";
    }
    EXPECT_TRUE(Settles(world, remote, local, seconds(90)));
    EXPECT_EQ(ReadTextFile(outside + "/top.txt"), "outside top");
    EXPECT_EQ(ReadTextFile(outside + "/D/deep.txt"), "outside deep");
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

// The daemon's temporary folder in a task folder where another local user may write (mode
// 0777, no sticky bit): whatever he puts under the folder's name, downloads are written into
// and placed from the folder the daemon made.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/paths.h"
#include "e2e_fixture.h"
#include "support/nobody_loop.h"

namespace {

using std::chrono::seconds;

class TempFolderEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
        upWorld = std::make_unique<SyncWorld>();
        const std::string root = upWorld->LocalRoot();
        // The work folder and the home above the task's folder let the other user through.
        ASSERT_EQ(chmod(Dirname(Dirname(root)).c_str(), 0755), 0);
        ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    }

    // Starts the daemon and waits for its temporary folder; its path.
    std::string StartAndFindTempFolder() {
        upWorld->StartDaemon(ScaledDaemon());
        const std::string temp =
            upWorld->LocalRoot() + "/.@tarnwell_temp_" + std::to_string(upWorld->DaemonPid());
        EXPECT_TRUE(
            SyncWorld::WaitFor([&] { return std::filesystem::is_directory(temp); }, seconds(60)));
        return temp;
    }

    std::unique_ptr<SyncWorld> upWorld;
};

// A link at the folder's name leaves the run's downloads working.
TEST_F(TempFolderEndToEnd, ALinkAtTheNameLeavesDownloadsWorking) {
    SyncWorld& world = *upWorld;
    ExpectedTree expected;
    const std::string temp = StartAndFindTempFolder();
    ASSERT_TRUE(Converges(world, expected, seconds(60)));
    const std::string away = temp + "_away";
    const std::string elsewhere = Dirname(world.LocalRoot()) + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    NobodyLoop other(
        [=] {
            rename(temp.c_str(), away.c_str());
            symlink(elsewhere.c_str(), temp.c_str());
        },
        1);
    other.WaitStarted();
    other.Stop();
    ASSERT_TRUE(std::filesystem::is_symlink(temp));

    world.CreateRemote("first.txt", "first download");
    world.CreateRemote("second.bin", std::string(100000, 's'));
    expected.File("first.txt", "first download").File("second.bin", std::string(100000, 's'));
    EXPECT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

// His own folder at the name, in which he replaces every file that appears with one of the
// same size: nothing of his is placed, and the sides end equal.
TEST_F(TempFolderEndToEnd, ASwappedFolderWhoseFilesAreReplacedPlacesNothingOfIt) {
    SyncWorld& world = *upWorld;
    ExpectedTree expected;
    const std::string temp = StartAndFindTempFolder();
    ASSERT_TRUE(Converges(world, expected, seconds(60)));
    const std::string away = temp + "_away";
    const std::string own = world.LocalRoot() + "/.@own";
    ASSERT_EQ(mkdir(own.c_str(), 0777), 0);
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);
    ASSERT_EQ(chown(own.c_str(), NobodyLoop::kNobody, NobodyLoop::kNobody), 0);
    NobodyLoop swap(
        [=] {
            rename(temp.c_str(), away.c_str());
            rename(own.c_str(), temp.c_str());
        },
        1);
    swap.WaitStarted();
    swap.Stop();
    ASSERT_EQ(std::filesystem::status(temp).permissions(), std::filesystem::perms::all);

    NobodyLoop replace([=] { ReplaceOthersFiles(temp.c_str()); }, 100000000);
    replace.WaitStarted();
    for (int i = 0; i < 4; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        const std::string content = "the service's content " + std::to_string(i);
        world.CreateRemote(name, content);
        expected.File(name, content);
    }
    EXPECT_TRUE(Converges(world, expected, seconds(90)));
    replace.Stop();
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

// A daemon killed while it records a folder's move, with the children's rows still to follow:
// the next daemon carries the move out once, with what changed in the folder meanwhile, and
// sends nothing twice.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

// Names the kill point for the daemons started while it lives.
class KillAt {
  public:
    explicit KillAt(const char* point) { setenv(kVariable, point, 1); }
    ~KillAt() { unsetenv(kVariable); }
    KillAt(const KillAt&) = delete;
    KillAt& operator=(const KillAt&) = delete;

  private:
    static constexpr const char* kVariable = "TARNWELL_TEST_KILL_AT";
};

// Waits until the daemon has ended by itself, leaving it to be reaped: true when SIGKILL
// ended it.
bool EndsKilled(SyncWorld& world, seconds bound) {
    siginfo_t info{};
    const bool ended = SyncWorld::WaitFor(
        [&] {
            info = {};
            return waitid(P_PID, world.DaemonPid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == world.DaemonPid();
        },
        bound);
    return ended && info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

// How many entries of `name` the service holds outside its trash.
int RemoteCopies(SyncWorld& world, const std::string& name) {
    Json items = world.Fake().Control("drive/tree");
    int copies = 0;
    for (int i = 0; i < items.GetArraySize(); ++i) {
        if (items[i]["name"].ToString() == name && !items[i]["trashed"].ToBoolean()) ++copies;
    }
    return copies;
}

// Folder "A" holding f1.txt, f2.txt and sub/f3.txt, in step on both sides, under a daemon
// that dies at the kill point `point`.
void SyncedFolderUnderKillPoint(SyncWorld& world, ExpectedTree& expected, const char* point) {
    world.MakeLocalFolder("A");
    world.MakeLocalFolder("A/sub");
    world.WriteLocal("A/f1.txt", "first");
    world.WriteLocal("A/f2.txt", "second");
    world.WriteLocal("A/sub/f3.txt", "third");
    expected.Folder("A").Folder("A/sub");
    expected.File("A/f1.txt", "first").File("A/f2.txt", "second").File("A/sub/f3.txt", "third");
    {
        KillAt named(point);
        world.StartDaemon(ScaledDaemon());
    }
    ASSERT_TRUE(Converges(world, expected, seconds(90)));
}

// The daemon ends at `point`; then, in the moved folder, one file is deleted and one edited
// before the next daemon starts, and that daemon brings both sides to one folder B.
void EndsAtThenCarriesOut(SyncWorld& world, ExpectedTree& expected, const char* point) {
    ASSERT_TRUE(EndsKilled(world, seconds(60))) << world.DaemonOutput();
    world.KillDaemon();
    ASSERT_NE(world.DaemonOutput().find(std::string("Killed at ") + point), std::string::npos);

    world.RemoveLocal("B/f2.txt");
    world.WriteLocal("B/f1.txt", "first, edited");
    expected.Gone("A").Folder("B").Folder("B/sub");
    expected.File("B/f1.txt", "first, edited").File("B/sub/f3.txt", "third");

    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90))) << world.DaemonOutput();
    // Each name once on the service: nothing was sent again beside what moved.
    for (const char* name : {"B", "sub", "f1.txt", "f3.txt"}) {
        EXPECT_EQ(RemoteCopies(world, name), 1) << name;
    }
    EXPECT_EQ(RemoteCopies(world, "A"), 0);
    EXPECT_EQ(RemoteCopies(world, "f2.txt"), 0);
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

// The daemon moves the folder on the service and dies recording that move.
TEST(KilledFolderMove, ALocalRenameCutShortInItsRecordIsCarriedOutOnce) {
    SyncWorld world;
    ExpectedTree expected;
    ASSERT_NO_FATAL_FAILURE(SyncedFolderUnderKillPoint(world, expected, "RemoteMoveChildren"));
    world.RenameLocal("A", "B");
    EndsAtThenCarriesOut(world, expected, "RemoteMoveChildren");
}

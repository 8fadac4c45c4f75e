// A connection's pid file is the user's own file. Whatever the user leaves there, root's
// starts and stops through start-stop-daemon must neither hang on it nor take another
// process for the connection's daemon.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/connection_conf.h"
#include "config/execute_by.h"
#include "control/daemon_control.h"
#include "control/start_list.h"
#include "control_fixture.h"
#include "support/child_call.h"
#include "support/program_processes.h"
#include "support/scaled_clock.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kStartStopDaemon = "/sbin/start-stop-daemon";
// A guard against a hang of the code under test, far above any bounded run.
constexpr auto kHangGuard = 60s;

// What a test left at a pid file must not block the clean-up's own start-stop-daemon.
void RemoveUnlessRegular(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) std::filesystem::remove(path);
}

bool Alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

// "games" plays a second device user beside the fixture's user ("nobody"), with a home
// folder of its own and a connection 1 there.
class PidFiles : public ControlTest {
  protected:
    static constexpr const char* kOther = "games";

    void SetUp() override {
        ControlTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const struct passwd* record = getpwnam(kOther);
        if (!record) GTEST_SKIP() << "no user " << kOther;
        otherUid = record->pw_uid;
        otherGid = record->pw_gid;
        strOtherHome = dir / "other";
        MakeOtherDir(strOtherHome);
        app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + R"(", "home": {"users": {")" +
                              strUser + R"(": ")" + strHome + R"(", ")" + kOther + R"(": ")" +
                              strOtherHome + R"("}}})");
        MakeOtherDir(strOtherHome + "/.tarnwell");
        MakeOtherDir(strOtherHome + "/.tarnwell/connections");
        MakeOtherDir(OtherConnDir());
        ConnectionConf conf;
        conf.iConnectionID = 1;
        conf.strConnectionName = "other";
        ConnectionConf::SetUserConnection(conf, kOther);
    }
    void TearDown() override {
        if (!strOtherHome.empty()) {
            chmod(OtherConnDir().c_str(), 0755);
            RemoveUnlessRegular(OtherConnDir() + "/pid");
            Execute_By(true, kOther, kStartStopDaemon, "start-stop-daemon", "-qK", "-s", "KILL",
                       "-x", Get_Daemon_Path().c_str(), "-p", (OtherConnDir() + "/pid").c_str(),
                       nullptr);
        }
        ControlTest::TearDown();
    }

    void MakeOtherDir(const std::string& path) const {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        ASSERT_EQ(chown(path.c_str(), otherUid, otherGid), 0);
    }
    std::string OtherConnDir() const { return strOtherHome + "/.tarnwell/connections/1"; }
    pid_t PidIn(const std::string& folder) const {
        return std::stoi(ReadTextFile(folder + "/pid"));
    }
    // A FIFO at the other user's pid file in a folder that the user made read-only: no check
    // as that user can remove it, and start-stop-daemon blocks on it for good.
    void PlantLastingFifo() const {
        // The control lock file exists already, as after any earlier start.
        { DaemonControlLock lock(kOther, 1); }
        const std::string fifo = OtherConnDir() + "/pid";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(chown(fifo.c_str(), otherUid, otherGid), 0);
        ASSERT_EQ(chmod(OtherConnDir().c_str(), 0555), 0);
    }

    uid_t otherUid = 0;
    gid_t otherGid = 0;
    std::string strOtherHome;
};

struct Planting {
    const char* name;
    // Puts something at `path` as the user could.
    std::function<void(const std::string& path)> plant;
};

TEST_F(PidFiles, WhateverLiesAtThePidFileTheConnectionsOwnDaemonStartsAndOnlyItIsStopped) {
    MakeConnection(1);
    MakeConnection(2);
    StartConnectionDaemon(strUser, 2);
    StartConnectionDaemon(kOther, 1);
    const pid_t second = PidIn(ConnDir(2));
    const pid_t others = PidIn(OtherConnDir());
    const std::string pidPath = ConnDir(1) + "/pid";
    auto owned = [&](const std::string& path) { ASSERT_EQ(lchown(path.c_str(), uid, gid), 0); };
    auto write = [&](const std::string& text) {
        return [&, text](const std::string& path) {
            WriteTextFile(path, text);
            owned(path);
        };
    };
    const std::vector<Planting> plantings = {
        {"a FIFO",
         [&](const std::string& path) {
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
             owned(path);
         }},
        {"a link to the other connection's pid file",
         [&](const std::string& path) {
             ASSERT_EQ(symlink((ConnDir(2) + "/pid").c_str(), path.c_str()), 0);
             owned(path);
         }},
        {"a folder",
         [&](const std::string& path) {
             ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
             owned(path);
         }},
        {"an oversized file naming the other connection's daemon",
         write(std::to_string(second) + "\n" + std::string(2 << 20, ' '))},
        // After a reboot the pids start low again, and an old pid file may name anything.
        {"the other connection's daemon", write(std::to_string(second) + "\n")},
        {"another user's daemon of a connection with the same id", write(std::to_string(others))},
        {"a process of another program", write(std::to_string(getpid()))},
        {"no pid at all", write("junk")},
    };
    for (const Planting& planting : plantings) {
        SCOPED_TRACE(planting.name);
        planting.plant(pidPath);
        ASSERT_FALSE(HasFatalFailure());

        const ChildCall start = CallInChild([&] { StartConnectionDaemon(strUser, 1); }, kHangGuard);
        if (!start.bEnded) RemoveUnlessRegular(pidPath);
        ASSERT_TRUE(start.bEnded) << "the start hung";
        EXPECT_EQ(start.strError, "");
        struct stat st;
        ASSERT_EQ(lstat(pidPath.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        const pid_t first = PidIn(ConnDir(1));
        EXPECT_NE(first, second);
        EXPECT_NE(first, others);
        EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));

        // What a status listing does to a daemon that does not answer.
        StopConnectionDaemon(strUser, 1, 5000);
        EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
        EXPECT_TRUE(Alive(second));
        EXPECT_TRUE(Alive(others));
        EXPECT_EQ(PidIn(ConnDir(2)), second);
        EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 2));
        EXPECT_TRUE(IsConnectionDaemonRunning(kOther, 1));
        std::filesystem::remove(pidPath);
    }

    // A daemon whose program an upgrade replaced is still the connection's own.
    StartConnectionDaemon(strUser, 1);
    const pid_t first = PidIn(ConnDir(1));
    std::filesystem::remove(Get_Daemon_Path());
    std::filesystem::copy_file(TEST_DAEMON_PATH, Get_Daemon_Path());
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_EQ(PidIn(ConnDir(1)), first);
    StopConnectionDaemon(strUser, 1, 20000);
    for (int i = 0; i < 200 && Alive(first); ++i) usleep(10000);
    EXPECT_FALSE(Alive(first));
}

// start-stop-daemon reads its pid file without O_NONBLOCK, and the user can keep a FIFO
// there that no check can remove: the walk over the start list must still reach every
// other user.
TEST_F(PidFiles, StartAllAndStopAllGoPastAUserWhosePidFileBlocks) {
    MakeConnection(1);
    PlantLastingFifo();
    ASSERT_FALSE(HasFatalFailure());
    WriteTextFile(Get_User_List_Path(),
                  R"([")" + std::string(kOther) + R"(", ")" + strUser + R"("])");
    const std::string fifo = OtherConnDir() + "/pid";
    // Each run's bound passes twenty times faster.
    auto scaled = [](void (*walk)()) {
        return [walk] {
            ScaledClock clock(20);
            ScopedClock scope(clock);
            walk();
        };
    };

    const ChildCall start = CallInChild(scaled(StartAllDaemon), kHangGuard);
    ASSERT_TRUE(start.bEnded) << "startall hung";
    EXPECT_NE(start.strError.find("user games connection 1: start-stop-daemon start did not end "
                                  "in time"),
              std::string::npos)
        << start.strError;
    EXPECT_EQ(start.strError.find("user " + strUser), std::string::npos) << start.strError;
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_EQ(ProcessesWithArgument(kStartStopDaemon, fifo), std::vector<pid_t>{});

    const ChildCall stop = CallInChild(scaled(StopAllDaemon), kHangGuard);
    ASSERT_TRUE(stop.bEnded) << "stopall hung";
    EXPECT_NE(stop.strError.find("user games connection 1: start-stop-daemon stop did not end "
                                 "in time"),
              std::string::npos)
        << stop.strError;
    EXPECT_EQ(stop.strError.find("user " + strUser), std::string::npos) << stop.strError;
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_EQ(ProcessesWithArgument(kStartStopDaemon, fifo), std::vector<pid_t>{});
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <list>

#include "base/autofd.h"
#include "base/fdlock.h"
#include "config/connection_conf.h"
#include "control/daemon_control.h"
#include "control/start_list.h"
#include "control_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

using Seconds = std::chrono::duration<double>;

class DaemonControl : public ControlTest {
  protected:
    double Elapsed(std::chrono::steady_clock::time_point since) const {
        return Seconds(std::chrono::steady_clock::now() - since).count();
    }
};

TEST_F(DaemonControl, StartsAsTheUserTestsAndStops) {
    MakeConnection(1);
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    StartConnectionDaemon(strUser, 1);
    // The start waited until the daemon runs.
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    const std::string pid = ReadTextFile(ConnDir(1) + "/pid");
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(std::stoi(pid))).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    // A second start leaves the one daemon running.
    StartConnectionDaemon(strUser, 1);
    EXPECT_EQ(ReadTextFile(ConnDir(1) + "/pid"), pid);

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    StopConnectionDaemon(strUser, 1, 20000);
    EXPECT_LT(Elapsed(start), 10);
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_EQ(log.Text().find("Timeout send sigkill"), std::string::npos);
    EXPECT_NE(log.Text().find("Daemon stoped."), std::string::npos);
}

TEST_F(DaemonControl, StoppingAStoppedDaemonNeitherWaitsNorKills) {
    MakeConnection(1);
    LogCapture log;
    StopConnectionDaemon(strUser, 1, 20000);
    EXPECT_EQ(log.Text().find("Waitting daemon stop."), std::string::npos);
    EXPECT_EQ(log.Text().find("Timeout send sigkill"), std::string::npos);
}

struct KillCase {
    const char* name;
    int iTimeoutMs;
};

class DaemonKill : public DaemonControl, public testing::WithParamInterface<KillCase> {};

TEST_P(DaemonKill, DaemonIgnoringTermIsKilledAfterTheTimeout) {
    MakeConnection(1);
    WriteScript(1, R"({"ignore_term": true})");
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    StopConnectionDaemon(strUser, 1, GetParam().iTimeoutMs);
    EXPECT_GE(Elapsed(start), GetParam().iTimeoutMs / 1000.0);
    EXPECT_NE(log.Text().find("Timeout send sigkill"), std::string::npos);
    // Nothing waits after the kill; the daemon ends promptly.
    for (int i = 0; i < 100 && IsConnectionDaemonRunning(strUser, 1); ++i) usleep(50000);
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, DaemonKill,
                         testing::Values(KillCase{"AtOnce", 0}, KillCase{"AfterOneSecond", 1000}),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DaemonControl, UserWithoutIdsIsNotRunningAndCannotBeStarted) {
    MakeConnection(1);
    LogCapture log;
    EXPECT_FALSE(IsConnectionDaemonRunning(kGhost, 1));
    StopConnectionDaemon(kGhost, 1, 20000);
    EXPECT_EQ(log.Text().find("Waitting daemon stop."), std::string::npos);
    EXPECT_EQ(log.Text().find("Timeout send sigkill"), std::string::npos);
    EXPECT_THROW(StartConnectionDaemon(kGhost, 1), std::system_error);
}

TEST_F(DaemonControl, StartRefusedByStartStopDaemonRaises) {
    MakeConnection(1);
    std::filesystem::remove(Get_Daemon_Path());
    try {
        StartConnectionDaemon(strUser, 1);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "start-stop-daemon start failed with status 2");
    }
}

TEST_F(DaemonControl, TwoProcessesTakeTurnsOnTheControlLock) {
    MakeConnection(1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string released = ConnDir(1) + "/released";
    const pid_t child = fork();
    if (child == 0) {
        {
            DaemonControlLock lock(strUser, 1);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            usleep(300000);
            WriteTextFile(released, "");
        }
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    {
        DaemonControlLock lock(strUser, 1);
        struct stat st;
        EXPECT_EQ(stat(released.c_str(), &st), 0) << "lock taken while the other process held it";
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(DaemonControl, StartAllGoesOnPastAFailingUserAndNamesIt) {
    MakeConnection(1);
    MakeConnection(2);
    // The ghost user shares the home folder but has no ids: nothing of his can be read as
    // him, so his connections cannot even be listed.
    WriteTextFile(Get_User_List_Path(),
                  R"([")" + std::string(kGhost) + R"(", ")" + strUser + R"("])");
    const std::string ghostFailed = std::string("user ") + kGhost + ": No such user " + kGhost;
    try {
        StartAllDaemon();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(ghostFailed), std::string::npos) << text;
        EXPECT_EQ(text.find("user " + strUser + " "), std::string::npos) << text;
    }
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 2));

    const ProgramRun run = RunProgram({CONTROL_TOOL_PATH, "startall"});
    EXPECT_EQ(run.iStatus, 1);
    EXPECT_EQ(run.strOut, "");
    EXPECT_NE(run.strErr.find(std::string("tarnwell_control: start failed for user ") + kGhost),
              std::string::npos)
        << run.strErr;

    // The stop walk goes on past him in the same way and stops the other user's daemons.
    try {
        StopAllDaemon();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(ghostFailed), std::string::npos) << error.what();
    }
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 2));
}

// Each held control lock costs its full wait; the walk gives the user's connections a time of
// their own and then goes on to the next user.
TEST_F(DaemonControl, OneUsersHeldConnectionsCannotHoldUpTheWalk) {
    std::list<AutoFD> held;
    for (int id = 1; id <= 6; ++id) {
        MakeConnection(id);
        const std::string lock = ConnDir(id) + "/control_lock";
        held.emplace_back(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(held.back().fd, 0);
        ASSERT_EQ(fchown(held.back().fd, uid, gid), 0);
        ASSERT_EQ(flock(held.back().fd, LOCK_EX), 0);
    }
    WriteTextFile(Get_User_List_Path(),
                  R"([")" + strUser + R"(", ")" + std::string(kGhost) + R"("])");
    FakeClock clock;
    LogCapture quiet;
    try {
        StopAllDaemon();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("connection 6: the user's time is spent"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("user ") + kGhost + ":"), std::string::npos) << text;
    }
    // One lock's wait is 30 s: the budget of 60 s and the wait begun before it ran out.
    EXPECT_LE(clock.TotalSlept(), std::chrono::seconds(90));
}

TEST_F(DaemonControl, StartAllWithoutAListStartsNothing) {
    MakeConnection(1);
    EXPECT_NO_THROW(StartAllDaemon());
    EXPECT_NO_THROW(StopAllDaemon());
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
}

}  // namespace

// The daemon's sign-in loop and schedule loop in this process, on a clock that only they
// move.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "daemon/daemon.h"
#include "daemon/state.h"
#include "dropbox/dropbox.h"
#include "lumora/lumora.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/peer_key.h"
#include "support/log_capture.h"
#include "support/memory_file_system.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Time moves only with the sleeps of the thread that made the clock, the loop under test.
// Other threads (task supervisors, the transfer monitor) sleep a millisecond of real time
// and leave the clock alone, so they cannot run it ahead of the loop.
class LoopClock final : public ClockSource {
  public:
    // The clock belongs to the thread that builds it, so a test must build it on the thread that
    // then runs the loop. Members are initialised in the order they are declared: wallNow before
    // wallStart, which copies it, and scope last, when the rest is ready to be read.
    explicit LoopClock(time_t wall)
        : wallNow(std::chrono::system_clock::from_time_t(wall)),
          wallStart(wallNow),
          loopThread(std::this_thread::get_id()),
          scope(*this) {}

    std::chrono::system_clock::time_point WallNow() override {
        std::lock_guard<std::mutex> guard(mutexClock);
        return wallNow;
    }
    std::chrono::steady_clock::time_point SteadyNow() override {
        std::lock_guard<std::mutex> guard(mutexClock);
        // Steady time is the wall time slept so far plus one hour, so both readings advance
        // together. The first reading is 1 h after the epoch rather than zero, and after a
        // 16-second sleep it is 1 h 16 s.
        return std::chrono::steady_clock::time_point() + (wallNow - wallStart) + 1h;
    }
    void SleepFor(std::chrono::nanoseconds duration) override {
        if (std::this_thread::get_id() != loopThread) {
            std::this_thread::sleep_for(1ms);
            return;
        }
        {
            // The lock ends with this block, before the hook runs. The hooks in these tests read
            // the clock, and std::mutex can't be locked twice by one thread, so calling them under
            // the guard would hang the loop.
            std::lock_guard<std::mutex> guard(mutexClock);
            wallNow += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        }
        // Calling an empty std::function throws, and some tests set no hook. Where there is one,
        // it is also how a test ends a loop that would go on: it clears bRunning once enough clock
        // time has passed.
        if (fnAfterSleep) fnAfterSleep();
    }

    // Called on the loop's thread after each of its sleeps.
    std::function<void()> fnAfterSleep;

  private:
    // Guards wallNow, which the loop's thread changes while other threads may read it. wallStart
    // and loopThread are const and need no lock; fnAfterSleep has none, so set it before the loop
    // starts.
    std::mutex mutexClock;
    std::chrono::system_clock::time_point wallNow;
    const std::chrono::system_clock::time_point wallStart;
    const std::thread::id loopThread;
    ScopedClock scope;
};

// A local time of a fixed day, whatever the machine's zone.
time_t LocalTime(int hour, int minute, int second, int dayOffset = 0) {
    struct tm local {};
    // tm_year counts from 1900 and tm_mon from 0, so the day is 10 June 2026.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 5;
    // mktime carries overflow into the next month, and an offset of 1 gives 11 June.
    local.tm_mday = 10 + dayOffset;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime work out whether summer time applies; a fixed 0 or 1 could
    // shift the result by an hour in some zones.
    local.tm_isdst = -1;
    return mktime(&local);
}

// The loops work on state shared by the whole process (connConf, bRunning, mSyncTask,
// upConnRemoteFS and others), so what one test leaves there would reach the next unless it is
// reset here.
class DaemonLoops : public testing::Test {
  protected:
    void SetUp() override {
        strHome = dir / "home";
        std::filesystem::create_directories(strHome);
        app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + strHome +
                              R"("}}})");
        connConf = ConnectionConf();
        connConf.iConnectionID = 1;
        std::filesystem::create_directories(TaskConf::GetTaskDir(strUser, 1));
        // Tests end a loop by clearing this flag, so it has to be raised again before another loop
        // runs.
        bRunning = true;
        bScheduleRunning = false;
        lastStatus = SyncStatus::SYNCING;
        setConnErrorStatus.clear();
        upConnRemoteFS.reset();
    }

    // Tasks are stopped and destroyed before the file system is released, so that none outlives
    // it. One test also calls this by hand, after which the framework calls it again; on an empty
    // task map it does no harm.
    void TearDown() override {
        std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
        for (auto& [id, task] : mSyncTask) task->Stop();
        mSyncTask.clear();
        upConnRemoteFS.reset();
        setConnErrorStatus.clear();
        bRunning = true;
    }

    // Every day of the week allows the hours whose character is "1".
    static void SetSchedule(const std::string& hours) {
        ConnectionConf conf = connConf;
        // The character's index is the hour: a "0" at index 23 forbids 23:00 to 23:59 on all days
        // alike.
        for (auto& day : conf.schedule.day) day.FromJson(Json(hours));
        SetConnectionConf(conf);
    }

    // Builds tasks 1 to count under their own ids and leaves starting them to the loop under test,
    // which is what the tests watch.
    static void AddTasks(int count) {
        std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
        for (int id = 1; id <= count; ++id) {
            TaskConf conf;
            conf.iTaskID = id;
            conf.strLocalRoot = "/Home/absent";
            conf.strRemoteRoot = "root";
            mSyncTask[id] = std::make_unique<SyncTask>(strUser, conf);
        }
    }

    // True when all tasks have the wanted state, and also when there are no tasks, so add some
    // first. Passing false is not the negation of passing true: with one task running and one
    // stopped, both calls return false.
    static bool AllTasksRunning(bool bRunningWanted) {
        std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
        for (auto& [id, task] : mSyncTask) {
            if (task->bTaskRunning != bRunningWanted) return false;
        }
        return true;
    }

    TempDir dir;
    TestAppDir app;
    std::string strHome;
};

std::unique_ptr<FileSystem> Driver() {
    return std::make_unique<MemoryFileSystem>();
}

TEST_F(DaemonLoops, SignInPausesGrowToTwoMinutes) {
    LoopClock clock(LocalTime(12, 0, 0));
    LogCapture log;
    std::vector<time_t> calls;
    EXPECT_TRUE(SignInLoop([&] {
        calls.push_back(ClockTime());
        // The call is recorded before this check, so calls 1 to 6 throw and call 7 signs in, which
        // leaves six pauses to measure.
        if (calls.size() < 7) throw HttpException("Couldn't connect to server");
        return Driver();
    }));
    ASSERT_EQ(calls.size(), 7u);
    std::vector<time_t> waits;
    for (size_t i = 1; i < calls.size(); ++i) waits.push_back(calls[i] - calls[i - 1]);
    // The pause doubles from 16 seconds and stays at 128: after the sixth failure it is 128 again,
    // not 512.
    EXPECT_EQ(waits, (std::vector<time_t>{16, 32, 64, 128, 128, 128}));
    const std::string text = log.Text();
    for (const char* line : {"waiting 16\n", "waiting 32\n", "waiting 64\n", "waiting 128\n"}) {
        EXPECT_NE(text.find(std::string("GetRemoteFileSystem failed ") + line), std::string::npos);
    }
    EXPECT_NE(upConnRemoteFS, nullptr);
}

TEST_F(DaemonLoops, EachFailureKindSetsItsStateUntilASignInSucceeds) {
    using Status = SyncStatus::Status;
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::set<Status> setDuring;
    };
    // The last two cases throw the same type and differ in their text alone, so it is the message
    // that tells a rate limit, which sets no state, from a lost connection.
    const Case cases[] = {
        {"transfer", [] { throw HttpException("timeout"); }, {SyncStatus::DISCONNECTED}},
        {"device volume",
         [] { throw LumoraException(5009, "volume"); },
         {SyncStatus::LUMORA_VOLUME_FAILED}},
        {"refused", [] { throw AuthFailed("invalid_grant"); }, {SyncStatus::AUTH_FAILED}},
        // Only a new sign-in settles it, as with a refused token.
        {"device key changed", [] { throw PeerKeyChanged(); }, {SyncStatus::AUTH_FAILED}},
        {"rate limit", [] { throw std::runtime_error("Quota exceeded for quota metric"); }, {}},
        {"other", [] { throw std::runtime_error("Backend Error"); }, {SyncStatus::DISCONNECTED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs fresh state, so the fixture is reset by hand inside the loop, in
        // addition to the framework's own calls around the whole test.
        SetUp();
        LoopClock clock(LocalTime(12, 0, 0));
        std::vector<time_t> calls;
        std::set<Status> during;
        Status reported = SyncStatus::PAUSE;
        ASSERT_TRUE(SignInLoop([&] {
            calls.push_back(ClockTime());
            if (calls.size() == 1) c.fail();
            // State is read inside the second attempt, after the first one failed and before this
            // one's success can clear it.
            during = setConnErrorStatus;
            reported = GetSyncStatus();
            return Driver();
        }));
        EXPECT_EQ(during, c.setDuring);
        // The rate limit sets no state, so there is nothing to compare the reported status with.
        if (!c.setDuring.empty()) {
            EXPECT_EQ(reported, *c.setDuring.begin());
        }
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1] - calls[0], 16);  // every kind waits alike
        // A success leaves no stale state behind, the device volume's included.
        AfterSignIn();
        EXPECT_TRUE(setConnErrorStatus.empty());
        TearDown();
    }
}

TEST_F(DaemonLoops, ALostRootEndsTheAttemptsUntilTheStop) {
    LoopClock clock(LocalTime(12, 0, 0));
    const time_t start = ClockTime();
    clock.fnAfterSleep = [&] {
        // An hour of clock time leaves room for about thirty attempts at the usual pauses (16, 32,
        // 64, then 128 seconds), so the single call counted below shows that the loop stopped
        // trying and just waited for the stop.
        if (ClockTime() >= start + 3600) bRunning = false;
    };
    int calls = 0;
    // The return type is spelled out because the body has no return statement, and the lambda
    // would otherwise return void.
    EXPECT_FALSE(SignInLoop([&]() -> std::unique_ptr<FileSystem> {
        ++calls;
        throw Dropbox::InvalidRoot("path/not_found");
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(setConnErrorStatus, std::set<SyncStatus::Status>{SyncStatus::DROPBOX_INVALID_ROOT});
    EXPECT_EQ(GetSyncStatus(), SyncStatus::DROPBOX_INVALID_ROOT);
    EXPECT_EQ(upConnRemoteFS, nullptr);
}

TEST_F(DaemonLoops, AFailedFirstAccountFetchIsLoggedAndLeftToTheSchedule) {
    // The driver itself works; taking away the connection's folder is what makes the account fetch
    // fail.
    std::filesystem::remove_all(ConnectionConf::GetConnectionDir(strUser, 1));
    upConnRemoteFS = Driver();
    LogCapture log;
    EXPECT_NO_THROW(AfterSignIn());
    EXPECT_NE(log.Text().find("GetConnectionUserInfo failed"), std::string::npos);
    EXPECT_TRUE(IsHashTypePublished());
}

TEST_F(DaemonLoops, TasksStartWithinAMinuteOfTheFirstAllowedHour) {
    std::string hours(24, '1');
    hours[23] = '0';
    SetSchedule(hours);
    AddTasks(2);
    upConnRemoteFS = Driver();
    LoopClock clock(LocalTime(23, 30, 0));
    const time_t midnight = LocalTime(0, 0, 0, 1);
    time_t started = 0;
    clock.fnAfterSleep = [&] {
        // Keeps the first clock reading at which the schedule was running. If it never ran,
        // started stays 0 and fails the lower bound below.
        if (bScheduleRunning && started == 0) started = ClockTime();
        // Ten minutes past midnight give the loop time to start the tasks and fetch the account
        // before it is stopped.
        if (ClockTime() >= midnight + 600) bRunning = false;
    };
    ScheduleLoop();
    EXPECT_GE(started, midnight);
    EXPECT_LE(started, midnight + 61);
    EXPECT_TRUE(AllTasksRunning(true));
    // While the schedule allows syncing, the account's figures are fetched and cached.
    EXPECT_EQ(GetUserInfo().strUserName, "memory-user");
}

TEST_F(DaemonLoops, TheEndOfTheAllowedHoursStopsTasksAndKeepsTheLastStatus) {
    std::string hours(24, '0');
    hours[22] = '1';
    SetSchedule(hours);
    AddTasks(2);
    upConnRemoteFS = Driver();
    SetConnectionError(SyncStatus::DISCONNECTED);
    // Thirty seconds of the allowed hour remain, enough to see the tasks start before they have to
    // stop.
    LoopClock clock(LocalTime(22, 59, 30));
    const time_t end = LocalTime(23, 0, 0);
    bool bStarted = false;
    time_t stopped = 0;
    clock.fnAfterSleep = [&] {
        if (bScheduleRunning) bStarted = bStarted || AllTasksRunning(true);
        // The schedule isn't running at the outset either, so a stop counts only after a start was
        // seen.
        if (bStarted && !bScheduleRunning && stopped == 0) stopped = ClockTime();
        if (ClockTime() >= end + 600) bRunning = false;
    };
    ScheduleLoop();
    EXPECT_TRUE(bStarted);
    EXPECT_GE(stopped, end);
    EXPECT_LE(stopped, end + 61);
    EXPECT_TRUE(AllTasksRunning(false));
    EXPECT_EQ(lastStatus.load(), SyncStatus::DISCONNECTED);
    const ConnectionStatus status = GetConnectionStatus();
    EXPECT_EQ(status.eStatus, SyncStatus::SCHEDULED);
    EXPECT_EQ(status.eLastStatus, SyncStatus::DISCONNECTED);
    // Hour 22 is the only allowed one and has just passed, so the next start is 22:00 on the
    // following day.
    EXPECT_EQ(status.i64NextTime, LocalTime(22, 0, 0, 1));
}

}  // namespace

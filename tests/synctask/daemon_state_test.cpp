// The daemon's connection-wide answers: its overall status, the schedule's next time and the
// cached account record.

#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "sync_task_fixture.h"

namespace {

// A wall clock fixed at one moment for the calling thread's reads; sleeps are real, so the
// transfer queue's monitor that may sleep on it keeps its pace. It lives as long as the
// process, since that thread may still be inside a sleep when a test ends.
class FixedWallClock final : public ClockSource {
  public:
    std::chrono::system_clock::time_point WallNow() override {
        return std::chrono::system_clock::from_time_t(tNow.load());
    }
    std::chrono::steady_clock::time_point SteadyNow() override {
        return std::chrono::steady_clock::now();
    }
    void SleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
    std::atomic<time_t> tNow{0};
};

// Local time two hours east of Greenwich, in the POSIX form that needs no zone files.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* previous = getenv("TZ");
        bHadPrevious = previous != nullptr;
        if (previous) strPrevious = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (bHadPrevious) {
            setenv("TZ", strPrevious.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool bHadPrevious = false;
    std::string strPrevious;
};

}  // namespace

class DaemonStateTest : public SyncTaskTest {
  protected:
    void TearDown() override {
        {
            std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
            for (auto& [id, task] : mSyncTask) task->Stop();
            mSyncTask.clear();
        }
        setConnErrorStatus.clear();
        connUserInfo = ConnectionUserInfo();
        SyncTaskTest::TearDown();
    }

    // A stopped task of its own id that reports `status`.
    void AddTask(int id, SyncStatus::Status status) {
        TaskConf taskConf = conf;
        taskConf.iTaskID = id;
        auto task = std::make_unique<SyncTask>(strUser, taskConf);
        if (SyncStatus::IsErrorStatus(status)) {
            task->SetTaskError(status);
        } else {
            task->eRunStatus = status;
        }
        mSyncTask[id] = std::move(task);
    }
};

TEST_F(DaemonStateTest, OverallStatusPrefersConnectionErrorsThenTheLargestTaskStatus) {
    EXPECT_EQ(GetSyncStatus(), 0);
    struct Case {
        const char* name;
        std::set<SyncStatus::Status> connErrors;
        std::vector<SyncStatus::Status> tasks;
        SyncStatus::Status expected;
    } cases[] = {
        {"connection errors",
         {SyncStatus::DISCONNECTED, SyncStatus::AUTH_FAILED},
         {SyncStatus::DONE, SyncStatus::LOST_LOCAL_FOLDER},
         SyncStatus::AUTH_FAILED},
        {"done and pause", {}, {SyncStatus::DONE, SyncStatus::PAUSE}, SyncStatus::SYNCING},
        {"done and auth failed",
         {},
         {SyncStatus::DONE, SyncStatus::AUTH_FAILED},
         SyncStatus::AUTH_FAILED},
        {"all done", {}, {SyncStatus::DONE, SyncStatus::DONE}, SyncStatus::DONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mSyncTask.clear();
        setConnErrorStatus.clear();
        for (SyncStatus::Status status : c.connErrors) SetConnectionError(status);
        int id = 1;
        for (SyncStatus::Status status : c.tasks) AddTask(id++, status);
        EXPECT_EQ(GetSyncStatus(), c.expected);
    }
    // Setting a present error and resetting an absent one change nothing.
    SetConnectionError(SyncStatus::AUTH_FAILED);
    ResetConnectionError(SyncStatus::LUMORA_VOLUME_FAILED);
    EXPECT_EQ(setConnErrorStatus, (std::set<SyncStatus::Status>{SyncStatus::AUTH_FAILED}));
}

TEST_F(DaemonStateTest, ScheduleOffNamesTheNextAllowedHour) {
    static FixedWallClock clock;
    ScopedClock scope(clock);
    ZoneScope zone("XYZ-2");
    // 2023-11-15 00:13:20 local time, a Wednesday.
    clock.tNow = 1700000000;
    ConnectionConf next = connConf;
    next.strConnectionName = "cloud";
    for (auto& day : next.schedule.day) day.bHour.fill(true);
    next.schedule.day[3].bHour.fill(false);
    for (int hour = 0; hour < 8; ++hour) next.schedule.day[4].bHour[hour] = false;
    SetConnectionConf(next);
    lastStatus = SyncStatus::DONE;

    ConnectionStatus status = GetConnectionStatus();
    EXPECT_EQ(status.eStatus, SyncStatus::SCHEDULED);
    // Thursday 08:00 local time is 06:00 UTC.
    EXPECT_EQ(status.i64NextTime, 1700114400);
    EXPECT_EQ(status.eLastStatus, SyncStatus::DONE);
    EXPECT_EQ(status.strConnectionName, "cloud");
    EXPECT_EQ(status.iConnectionID, 1);
    EXPECT_TRUE(status.bDaemonRunning);

    // No allowed hour at all: no next time.
    for (auto& day : next.schedule.day) day.bHour.fill(false);
    SetConnectionConf(next);
    status = GetConnectionStatus();
    EXPECT_EQ(status.eStatus, SyncStatus::SCHEDULED);
    EXPECT_EQ(status.i64NextTime, 0);

    // Within the schedule the tasks speak.
    for (auto& day : next.schedule.day) day.bHour.fill(true);
    SetConnectionConf(next);
    AddTask(3, SyncStatus::DONE);
    AddTask(4, SyncStatus::LOCAL_NO_SPACE);
    mSyncTask[3]->AddFailedFileInfo("/f", "upload", 5, "x", 3);
    mSyncTask[3]->AddFailedFileInfo("/g", "upload", 5, "x", 1);
    mSyncTask[3]->nPendingCount = 4;
    mSyncTask[4]->nPendingCount = 2;
    status = GetConnectionStatus();
    // The largest task status speaks for the connection; an error is flagged apart.
    EXPECT_EQ(status.eStatus, SyncStatus::DONE);
    EXPECT_EQ(status.i64NextTime, 0);
    EXPECT_TRUE(status.bHasTaskError);
    EXPECT_EQ(status.iUnsyncFiles, 6);
    ASSERT_EQ(status.vecFailedList.size(), 1u);
    EXPECT_EQ(status.vecFailedList[0].strPath, "/Home/sync/f");
    // A file waiting for its next try after the service throttled it is not in step either.
    mSyncTask[3]->RecordFailure("/h", "upload", 5,
                                std::system_error(16, std::generic_category(), "throttled"), 1);
    EXPECT_EQ(GetConnectionStatus().iUnsyncFiles, 7);
    connConf = ConnectionConf();
    connConf.iConnectionID = 1;
}

TEST_F(DaemonStateTest, AccountRecordComesFromTheCacheOnceItExists) {
    ConnectionUserInfo info = GetUserInfo();
    EXPECT_EQ(info.strUserName, "");
    EXPECT_EQ(info.i64Total + info.i64Used + info.i64Free, 0);

    ConnectionUserInfo fetched;
    fetched.strUserName = "alice@example.com";
    fetched.i64Total = 100;
    fetched.i64Used = 40;
    fetched.i64Free = 60;
    SetUserInfo(fetched);
    EXPECT_EQ(GetUserInfo().i64Used, 40);

    // A fresh process finds the record in the cache file.
    connUserInfo = ConnectionUserInfo();
    info = GetUserInfo();
    EXPECT_EQ(info.strUserName, "alice@example.com");
    EXPECT_EQ(info.i64Total, 100);
    EXPECT_EQ(info.i64Free, 60);
    EXPECT_EQ(GetConnectionStatus().userInfo.i64Used, 40);
}

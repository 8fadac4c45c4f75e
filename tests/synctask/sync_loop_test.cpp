// The loop over a seeded index: which rows reach the decision, in what batches, what it
// records when a decision raises, and what holds it back.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "run_fixture.h"
#include "support/log_capture.h"

class SyncLoopTest : public SyncRunTest {
  protected:
    void SetUp() override {
        SyncRunTest::SetUp();
        SyncTask& task = Task();
        task.Initial();
        task.bTaskRunning = true;
        task.bLocalIndexed = true;
        task.bRemoteIndexed = true;
        task.fnSync = [this](std::map<std::string, std::string>& row) {
            {
                std::lock_guard<std::mutex> guard(mutexDecided);
                decided.push_back(row["PATH"]);
            }
            if (iFirstPending < 0) iFirstPending = Task().nPendingCount.load();
            const bool bDone = decide ? decide(row) : true;
            // A row dealt with is in step, as the decision would leave it.
            if (bDone) {
                Task().upFileDB->BoundQuery(
                    "UPDATE file_table SET L_CHANGED=0, R_CHANGED=0 WHERE PATH_KEY = ?;",
                    {row["PATH_KEY"]});
            }
            return bDone;
        };
    }

    void TearDown() override {
        StopLoop();
        SyncRunTest::TearDown();
    }

    // A row changed on one side; L_SIZE 10, R_SIZE 20.
    void Insert(const std::string& path, bool bLocal, int type = 0) {
        Task().upFileDB->BoundQuery(
            "INSERT INTO file_table (PATH_KEY, PATH, L_ID, L_SIZE, L_TYPE, L_CHANGED, R_ID, "
            "R_SIZE, R_TYPE, R_CHANGED) VALUES (?, ?, ?, 10, ?, ?, ?, 20, ?, ?);",
            {path, path, path, type, bLocal ? 1 : 0, "r" + path, type, bLocal ? 0 : 1});
    }

    void StartLoop() {
        Task().bTaskRunning = true;
        Task().eRunStatus = SyncStatus::SYNCING;
        loop = std::async(std::launch::async, [this] { Task().DoSync(); });
    }
    void StopLoop() {
        if (!loop.valid()) return;
        Task().bTaskRunning = false;
        loop.get();
    }
    // Waits until the loop idles with nothing under way.
    bool WaitIdle() {
        return WaitFor([&] { return Task().eRunStatus == SyncStatus::DONE; });
    }
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    std::vector<std::string> Decided() {
        std::lock_guard<std::mutex> guard(mutexDecided);
        return decided;
    }
    // Adds failed files of weight 3 named "/failN".
    void AddFailed(int count) {
        for (int i = 0; i < count; ++i) {
            Task().AddFailedFileInfo("/fail" + std::to_string(i), "upload", 1, "x", 3);
        }
    }

    LogCapture log;
    std::future<void> loop;
    std::mutex mutexDecided;
    std::vector<std::string> decided;
    std::function<bool(std::map<std::string, std::string>&)> decide;
    // The pending count as the first decision found it.
    std::atomic<int> iFirstPending{-1};
};

TEST_F(SyncLoopTest, NothingChangedIdlesDoneUnlessIndexing) {
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Task().nPendingCount, 0);
    Task().bLocalIndexing = true;
    ASSERT_TRUE(WaitFor([&] { return Task().eRunStatus == SyncStatus::SYNCING; }));
    EXPECT_TRUE(Decided().empty());
}

TEST_F(SyncLoopTest, RowsWaitForTheFirstLocalIndex) {
    Insert("/a", true);
    Task().bLocalIndexed = false;
    StartLoop();
    ASSERT_TRUE(WaitFor([&] { return Count(log.Text(), "Waiting local list") >= 3; }));
    EXPECT_EQ(log.Text().find("COUNT(*)"), std::string::npos);
    EXPECT_EQ(Task().eRunStatus, SyncStatus::SYNCING);
    EXPECT_TRUE(Decided().empty());
    Task().bLocalIndexed = true;
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Decided(), std::vector<std::string>{"/a"});
}

TEST_F(SyncLoopTest, LocalChangesWaitForTheirFoldersRemoteListing) {
    for (const char* path : {"/a", "/a/x", "/b/y"}) Insert(path, true);
    Insert("/b/z", false);
    Task().bRemoteIndexed = false;
    // Not started: only remote changes, though all are counted.
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Decided(), std::vector<std::string>{"/b/z"});
    EXPECT_EQ(iFirstPending, 4);
    StopLoop();

    // Under way: "/" listed, "/b" still waiting.
    {
        std::lock_guard<std::recursive_mutex> guard(Task().mutexRemoteIndexedPath);
        Task().mapRemoteIndexedPath = {{"/", true}, {"/b", false}};
    }
    decided.clear();
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Decided(), (std::vector<std::string>{"/a", "/a/x"}));

    // Listed in full: the rest follows.
    StopLoop();
    Task().bRemoteIndexed = true;
    decided.clear();
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Decided(), std::vector<std::string>{"/b/y"});
}

TEST_F(SyncLoopTest, FailedFilesLeaveOutThemselvesAndWhatLiesBelow) {
    for (const char* path : {"/a_b", "/a_b/c", "/axb", "/A_b", "/a_bc", "/100%", "/100 old",
                             "/it's", "/it's/x", "/itxs"}) {
        Insert(path, true);
    }
    // "/" fails as a whole task would; it leaves out no row.
    for (const char* path : {"/a_b", "/100%", "/it's", "/"}) {
        Task().AddFailedFileInfo(path, "upload", 1, "x", 3);
    }
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    const std::vector<std::string> got = Decided();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"/axb", "/A_b", "/a_bc", "/100 old", "/itxs"}));
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(iFirstPending, 5);
}

TEST_F(SyncLoopTest, PathsInTransferAreLeftOutUntilTheirJobEnds) {
    Insert("/q", true);
    Insert("/r", true);
    std::atomic<bool> bStarted{false};
    std::atomic<int> iEndCode{0};
    ASSERT_TRUE(transManager.AddTask(AbortableJob(bStarted, iEndCode), ::Task::Upload, 7, "/q",
                                     Task().bTaskRunning));
    ASSERT_TRUE(WaitFor([&] { return bStarted.load(); }));
    StartLoop();
    // The second batch finds nothing; a job of the task keeps the status at syncing.
    ASSERT_TRUE(WaitFor([&] { return Count(log.Text(), "Waiting event\n") >= 2; }));
    EXPECT_EQ(Decided(), std::vector<std::string>{"/r"});
    EXPECT_EQ(iFirstPending, 1);
    const double since = Now();
    ASSERT_TRUE(WaitFor([&] { return Now() - since > 5; }));
    EXPECT_EQ(Task().eRunStatus, SyncStatus::SYNCING);
    StopLoop();
    transManager.WaitTaskID(7);
}

TEST_F(SyncLoopTest, AJobEndingWithoutAnEventStillBringsItsRowBack) {
    Insert("/q", true);
    std::atomic<bool> bStarted{false};
    std::atomic<bool> bRelease{false};
    // Its end sets no new event, as when the event came before the pass that left it out.
    ::Task::Job job([&](::Task*) {
        bStarted = true;
        while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(transManager.AddTask(std::move(job), ::Task::Upload, 7, "/q", Task().bTaskRunning));
    ASSERT_TRUE(WaitFor([&] { return bStarted.load(); }));
    StartLoop();
    ASSERT_TRUE(WaitFor([&] { return Count(log.Text(), "Waiting event\n") >= 1; }));
    EXPECT_TRUE(Decided().empty());
    bRelease = true;
    ASSERT_TRUE(WaitFor([&] { return Decided() == std::vector<std::string>{"/q"}; }));
    EXPECT_TRUE(WaitIdle());
}

TEST_F(SyncLoopTest, BatchesOfAHundredFollowEachOtherAtOnce) {
    for (int i = 0; i < 150; ++i) Insert("/f" + std::to_string(1000 + i), false);
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Decided().size(), 150u);
    EXPECT_EQ(Decided()[100], "/f1100");
    const std::string text = log.Text();
    EXPECT_EQ(Count(text.substr(0, text.find("Waiting event\n")), "Sync /f"), 100);
}

// What the loop's work costs must not grow with what else is pending. Local changes that
// the first remote listing holds back sort before the rows to decide, are counted and never
// selected; over a thousand decided rows (after the first batch and the first count, which
// have to pass them once) the virtual machine steps of the selections and counts stay level
// from 10,000 to 100,000 held rows, on a clock at the real pace and on one a thousand times
// faster, and the full count runs at most once a second of the clock.
TEST_F(SyncLoopTest, WorkPerDecidedRowDoesNotGrowWithThePendingRows) {
    struct Work {
        long steps = 0;
        int counts = 0;
        double seconds = 0;
    };
    auto measure = [&](ScaledClock& clock, int held) {
        Task().upFileDB->BoundQuery("DELETE FROM file_table WHERE PATH_KEY != '/';", {});
        const char* seed =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
            "INSERT INTO file_table (PATH_KEY, PATH, L_ID, L_SIZE, L_TYPE, L_CHANGED, R_ID, "
            "R_SIZE, R_TYPE, R_CHANGED) SELECT printf(?, i), printf(?, i), printf(?, i), 10, 0, "
            "?, printf('r' || ?, i), 20, 0, ? FROM n;";
        Task().upFileDB->BoundQuery(seed, {held, "/a/%06d", "/a/%06d", "/a/%06d", 1, "/a/%06d", 0});
        Task().upFileDB->BoundQuery(seed, {1100, "/b/%04d", "/b/%04d", "/b/%04d", 0, "/b/%04d", 1});
        Task().bRemoteIndexed = false;
        {
            std::lock_guard<std::recursive_mutex> guard(Task().mutexRemoteIndexedPath);
            Task().mapRemoteIndexedPath = {{"/b", true}};
        }
        std::vector<long> selections;
        std::vector<long> counts;
        Task().upFileDB->ObserveStatements([&](sqlite3_stmt* statement) {
            const std::string text = sqlite3_sql(statement);
            const long steps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);
            if (text.rfind("SELECT *, PATH_KEY", 0) == 0) {
                selections.push_back(steps);
            } else if (text.rfind("SELECT COUNT(*)", 0) == 0) {
                counts.push_back(steps);
            }
        });
        int decidedRows = 0;
        decide = [&](std::map<std::string, std::string>&) {
            if (++decidedRows == 1100) Task().bTaskRunning = false;
            return true;
        };
        const auto start = clock.Elapsed();
        StartLoop();
        loop.get();
        Work work;
        work.seconds = std::chrono::duration<double>(clock.Elapsed() - start).count();
        Task().upFileDB->ObserveStatements(nullptr);
        EXPECT_EQ(decidedRows, 1100);
        EXPECT_EQ(selections.size(), 11u);
        for (size_t i = 1; i < selections.size(); ++i) work.steps += selections[i];
        for (size_t i = 1; i < counts.size(); ++i) work.steps += counts[i];
        work.counts = static_cast<int>(counts.size());
        return work;
    };
    static ScaledClock realPace(1);
    static ScaledClock fast(1000);
    for (ScaledClock* clock : {&realPace, &fast}) {
        ScopedClock scoped(*clock);
        const Work fewer = measure(*clock, 10000);
        const Work more = measure(*clock, 100000);
        EXPECT_LT(more.steps, 2 * fewer.steps)
            << fewer.steps << " steps with 10,000 held rows, clock x" << clock->Scale();
        for (const Work& work : {fewer, more}) {
            EXPECT_LE(work.counts, work.seconds + 2) << work.seconds << " seconds";
        }
    }
}

// The decisions write while the loop works through a batch: no read of the loop may stay open
// meanwhile, or the index's log could not be checkpointed and would grow with the sync. At
// rest the log file is cut to nothing.
TEST_F(SyncLoopTest, NoReadStaysOpenWhileRowsAreDecidedAndTheLogIsCutAtRest) {
    for (int i = 0; i < 250; ++i) Insert("/f" + std::to_string(i), true);
    std::atomic<sqlite3*> db{nullptr};
    Task().upFileDB->ObserveStatements(
        [&](sqlite3_stmt* statement) { db = sqlite3_db_handle(statement); });
    std::atomic<int> open{0};
    decide = [&](std::map<std::string, std::string>&) {
        auto lock = Task().upFileDB->GetDBLock();
        for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement;
             statement = sqlite3_next_stmt(db, statement)) {
            if (sqlite3_stmt_busy(statement)) ++open;
        }
        return true;
    };
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Decided().size(), 250u);
    EXPECT_EQ(open, 0);
    struct stat log {};
    const std::string wal = std::string(sqlite3_db_filename(db, "main")) + "-wal";
    ASSERT_EQ(stat(wal.c_str(), &log), 0) << wal;
    EXPECT_EQ(log.st_size, 0);
}

TEST_F(SyncLoopTest, TooManyFailedFilesHoldEveryRow) {
    // Failures come due half an hour after they were added: on a clock a thousand times fast
    // a loaded machine would see them due before the loop looks.
    static ScaledClock clock(20);
    ScopedClock slower(clock);
    Insert("/a", true);
    Insert("/b", true);
    AddFailed(101);
    StartLoop();
    ASSERT_TRUE(WaitFor([&] { return Count(log.Text(), "Waiting mFailed number reduce") >= 3; }));
    EXPECT_TRUE(Decided().empty());
    EXPECT_EQ(Task().nPendingCount, 2);
    Task().ResetFailedFileInfo("/fail0");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Decided(), (std::vector<std::string>{"/a", "/b"}));

    // Passing 100 failed files during a batch: the 20th row is not decided.
    StopLoop();
    for (int i = 0; i < 40; ++i) Insert("/g" + std::to_string(100 + i), true);
    Task().ResetFailedFileInfo("/fail1");
    decided.clear();
    decide = [this](std::map<std::string, std::string>& row) {
        if (row["PATH"] == "/g118") AddFailed(2);
        return true;
    };
    const int before = Count(log.Text(), "Waiting mFailed number reduce");
    StartLoop();
    ASSERT_TRUE(
        WaitFor([&] { return Count(log.Text(), "Waiting mFailed number reduce") >= before + 3; }));
    ASSERT_EQ(Decided().size(), 19u);
    EXPECT_EQ(Decided().back(), "/g118");
}

TEST_F(SyncLoopTest, ARaisingDecisionIsRecordedInTheDirectionOfTheChange) {
    Insert("/folder", true, 1);
    Insert("/remote", false);
    decide = [](std::map<std::string, std::string>& row) -> bool {
        throw std::runtime_error("cannot " + row["PATH"]);
    };
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    // Each try ends its batch, and the row is tried again after a wait, until its weight
    // passes 2.
    EXPECT_EQ(Decided().size(), 6u);
    StopLoop();
    ASSERT_EQ(Task().mFailed.count("/folder"), 1u);
    const FailedFileInfo& up = Task().mFailed.at("/folder");
    EXPECT_EQ(up.strType, "upload");
    EXPECT_EQ(up.i64Size, 10);
    EXPECT_EQ(up.strErrorMsg, "cannot /folder");
    EXPECT_EQ(up.iFailedCount, 3);
    ASSERT_EQ(Task().mFailed.count("/remote"), 1u);
    const FailedFileInfo& down = Task().mFailed.at("/remote");
    EXPECT_EQ(down.strType, "download");
    EXPECT_EQ(down.i64Size, 20);
    SqliteResult rows = upLogDB->ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_EQ(rows.size(), 6u);
    std::map<std::string, std::map<std::string, std::string>> byInfo;
    for (auto& row : rows) byInfo[row["INFO"]] = row;
    EXPECT_EQ(byInfo["/Home/sync/folder"]["STATUS"], "failed");
    EXPECT_EQ(byInfo["/Home/sync/folder"]["EVENT_TYPE"], "upload");
    EXPECT_EQ(byInfo["/Home/sync/folder"]["FILE_TYPE"], "folder");
    EXPECT_EQ(byInfo["/Home/sync/folder"]["MSG"], "cannot /folder");
    EXPECT_EQ(byInfo["/Home/sync/remote"]["EVENT_TYPE"], "download");
    EXPECT_EQ(byInfo["/Home/sync/remote"]["FILE_TYPE"], "file");
}

// A failing row is tried again only after waits that let the indexers catch up, while the
// rest goes on and the task reads as syncing; once failed for good it is still tried every
// half hour, and at once after a full listing.
TEST_F(SyncLoopTest, FailuresAreSpacedAndAFailedRowIsTriedAgainLater) {
    Insert("/a", true);
    Insert("/b", true);
    std::mutex mutexTimes;
    std::vector<double> times;
    std::atomic<bool> bOtherDone{false};
    decide = [&](std::map<std::string, std::string>& row) -> bool {
        if (row["PATH"] == "/b") {
            bOtherDone = true;
            return true;
        }
        std::lock_guard<std::mutex> guard(mutexTimes);
        times.push_back(Now());
        throw std::runtime_error("cannot");
    };
    auto Tries = [&] {
        std::lock_guard<std::mutex> guard(mutexTimes);
        return times.size();
    };
    StartLoop();
    ASSERT_TRUE(WaitFor([&] { return Tries() >= 1 && bOtherDone; }));
    // The task reads as syncing while the row waits: it reads done only once the row failed
    // for good.
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Tries(), 3u);
    EXPECT_EQ(Task().GetFailedFileInfo().count("/a"), 1u);
    {
        std::lock_guard<std::mutex> guard(mutexTimes);
        EXPECT_GE(times[1] - times[0], 15);
        EXPECT_GE(times[2] - times[1], 150);
    }
    ASSERT_TRUE(WaitFor([&] { return Tries() >= 4; }));
    {
        std::lock_guard<std::mutex> guard(mutexTimes);
        EXPECT_GE(times[3] - times[2], 1800);
    }
    EXPECT_EQ(Task().GetFailedFileInfo().count("/a"), 1u);
    // A full listing brings it back at once, long before its half hour.
    ASSERT_TRUE(WaitIdle());
    const double listed = Now();
    Task().RetryFailedFilesNow();
    ASSERT_TRUE(WaitFor([&] { return Tries() >= 5; }));
    {
        std::lock_guard<std::mutex> guard(mutexTimes);
        EXPECT_LT(times[4] - listed, 1800);
    }
    const std::vector<std::string> decisions = Decided();
    EXPECT_EQ(std::count(decisions.begin(), decisions.end(), "/b"), 1);
}

// A throttled try is no failure of its file: it waits for a next try that moves further off
// each time, is never set aside however often the service pushes back, and until it goes
// through the task reads as syncing with the file counted as not in step.
TEST_F(SyncLoopTest, AThrottledRowWaitsUnweighedUntilItGoesThrough) {
    Insert("/a", true);
    constexpr size_t kThrottledTries = 5;
    std::mutex mutexTimes;
    std::vector<double> times;
    decide = [&](std::map<std::string, std::string>&) -> bool {
        std::lock_guard<std::mutex> guard(mutexTimes);
        times.push_back(Now());
        if (times.size() > kThrottledTries) return true;
        throw std::system_error(16, std::generic_category(), "throttled");
    };
    auto Tries = [&] {
        std::lock_guard<std::mutex> guard(mutexTimes);
        return times.size();
    };
    // Watches the task's state until the file went through.
    std::atomic<bool> bDoneEarly{false}, bParked{false}, bCounted{false}, bWatching{true};
    std::thread watcher([&] {
        while (bWatching) {
            if (Tries() > kThrottledTries) break;
            if (Task().eRunStatus == SyncStatus::DONE) bDoneEarly = true;
            if (Task().GetFailedFileInfo().count("/a") != 0) bParked = true;
            if (Task().CountThrottled() == 1) bCounted = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    StartLoop();
    const bool bArrived = WaitFor([&] { return Tries() > kThrottledTries; });
    bWatching = false;
    watcher.join();
    ASSERT_TRUE(bArrived);
    EXPECT_FALSE(bDoneEarly);
    EXPECT_FALSE(bParked);
    EXPECT_TRUE(bCounted);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Tries(), kThrottledTries + 1);
    EXPECT_EQ(Task().CountThrottled(), 0u);
    std::lock_guard<std::mutex> guard(mutexTimes);
    EXPECT_GE(times[1] - times[0], 30);
    EXPECT_GE(times[2] - times[1], 60);
    EXPECT_GE(times[4] - times[3], times[2] - times[1]);
}

// A name the service refuses is set aside at its first refusal: further passes and full
// listings send nothing for it; only the long wait of a failed file brings it back.
TEST_F(SyncLoopTest, ARefusedNameIsSetAsideAfterOneRequest) {
    Insert("/bad", true);
    Insert("/good", true);
    std::mutex mutexTimes;
    std::vector<double> times;
    decide = [&](std::map<std::string, std::string>& row) -> bool {
        if (row["PATH"] != "/bad") return true;
        std::lock_guard<std::mutex> guard(mutexTimes);
        times.push_back(Now());
        throw std::system_error(84, std::generic_category(), "name not allowed by the service");
    };
    auto Tries = [&] {
        std::lock_guard<std::mutex> guard(mutexTimes);
        return times.size();
    };
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Tries(), 1u);
    auto failed = Task().GetFailedFileInfo();
    ASSERT_EQ(failed.count("/bad"), 1u);
    EXPECT_EQ(failed.at("/bad").strErrorMsg.rfind("name not allowed by the service", 0), 0u);
    for (int pass = 0; pass < 3; ++pass) {
        const int before = Count(log.Text(), "DoSync");
        Task().RetryFailedFilesNow();
        Task().bNewEvent = true;
        ASSERT_TRUE(WaitFor([&] { return Count(log.Text(), "DoSync") > before; }));
        ASSERT_TRUE(WaitIdle());
    }
    const double first = [&] {
        std::lock_guard<std::mutex> guard(mutexTimes);
        return times[0];
    }();
    ASSERT_TRUE(WaitFor([&] { return Now() > first + 600; }));
    EXPECT_EQ(Tries(), 1u);
    ASSERT_TRUE(WaitFor([&] { return Tries() >= 2; }));
    std::lock_guard<std::mutex> guard(mutexTimes);
    EXPECT_GE(times[1] - times[0], 1800);
}

TEST_F(SyncLoopTest, AFailedDirectOperationEndsTheBatch) {
    for (const char* path : {"/a", "/b", "/c"}) Insert(path, true);
    std::atomic<int> calls{0};
    decide = [&](std::map<std::string, std::string>&) { return ++calls != 2; };
    StartLoop();
    ASSERT_TRUE(WaitIdle());
    // "/b" ends the first batch; the next pass takes it again.
    EXPECT_EQ(Decided(), (std::vector<std::string>{"/a", "/b", "/b", "/c"}));
}

TEST_F(SyncLoopTest, HoldsStopTheBatchBeforeTheNextDecision) {
    struct Case {
        const char* name;
        std::function<void(SyncTask&)> hold;
    } cases[] = {
        {"re-index", [](SyncTask& task) { task.bReIndexRemote = true; }},
        {"local root lost",
         [](SyncTask& task) { task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER); }},
        {"remote root lost",
         [](SyncTask& task) { task.SetTaskError(SyncStatus::LOST_REMOTE_FOLDER); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Task().upFileDB->FormatQuery("DELETE FROM file_table WHERE PATH_KEY != '/';");
        for (const char* path : {"/a", "/b", "/c"}) Insert(path, true);
        decided.clear();
        Task().ClearTaskError();
        Task().bReIndexRemote = false;
        decide = [&](std::map<std::string, std::string>& row) {
            if (row["PATH"] == "/b") c.hold(Task());
            return true;
        };
        StartLoop();
        // The loop returns by itself.
        ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        loop.get();
        EXPECT_EQ(Decided(), (std::vector<std::string>{"/a", "/b"}));
    }
}

TEST_F(SyncLoopTest, HeldPassesDecideNothing) {
    Insert("/a", true);
    struct Case {
        const char* name;
        std::function<void(SyncTask&)> hold;
        const char* line;
        int iLines;  // held passes to see
    } cases[] = {
        {"re-index", [](SyncTask& task) { task.bReIndexRemote = true; }, "Waitting bReIndexRemote",
         3},
        {"sign-in refused", [](SyncTask& task) { task.SetTaskError(SyncStatus::AUTH_FAILED); },
         "Task Failed", 3},
        {"disconnected", [](SyncTask& task) { task.SetTaskError(SyncStatus::DISCONNECTED); },
         "Task Failed", 3},
        {"local root lost",
         [](SyncTask& task) { task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER); }, "LostSyncRoot",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Task().ClearTaskError();
        Task().bReIndexRemote = false;
        c.hold(Task());
        const int before = Count(log.Text(), c.line);
        StartLoop();
        ASSERT_TRUE(WaitFor([&] { return Count(log.Text(), c.line) >= before + c.iLines; }));
        StopLoop();
        EXPECT_TRUE(Decided().empty());
    }
}

// A task's run on its threads: start, the supervisor's restarts with their pauses and error
// states, and the stop.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "dropbox/dropbox.h"
#include "lumora/lumora.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/peer_key.h"
#include "run_fixture.h"
#include "support/log_capture.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The virtual times at which a body began, and how often it ran.
class Runs {
  public:
    void Record(double now) {
        std::lock_guard<std::mutex> guard(mutex);
        times.push_back(now);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex);
        return times.size();
    }
    // Seconds between the first and the second run.
    double FirstGap() {
        std::lock_guard<std::mutex> guard(mutex);
        return times.size() < 2 ? -1 : times[1] - times[0];
    }

  private:
    std::mutex mutex;
    std::vector<double> times;
};

// The scaled clock, counting the one-second sleeps of one thread: a worker's pause after its
// body ended, told apart without reading the time.
class ThreadSleeps final : public ClockSource {
  public:
    std::chrono::system_clock::time_point WallNow() override {
        return ProcessScaledClock().WallNow();
    }
    std::chrono::steady_clock::time_point SteadyNow() override {
        return ProcessScaledClock().SteadyNow();
    }
    void SleepFor(std::chrono::nanoseconds duration) override {
        if (std::this_thread::get_id() == watched.load()) ++iSleeps;
        ProcessScaledClock().SleepFor(duration);
    }
    // Counts the calling thread's sleeps from now on.
    void Watch() {
        iSleeps = 0;
        watched = std::this_thread::get_id();
    }

    std::atomic<std::thread::id> watched{};
    std::atomic<int> iSleeps{0};
};

}  // namespace

class LifecycleTest : public SyncRunTest {
  protected:
    // Bodies that record their runs and keep running until the task stops.
    void SetBodies(SyncTask& task) {
        task.fnIndexRemote = [this, &task] { Busy(task, remote); };
        task.fnIndexLocal = [this, &task] { Busy(task, local); };
        task.fnDoSync = [this, &task] { Busy(task, sync); };
    }
    static void Busy(SyncTask& task, Runs& runs) {
        runs.Record(Now());
        while (task.bTaskRunning) ClockSleepSeconds(1);
    }

    // The remote indexer's first run raises `refuse`; the hold's first try meets `kind`.
    void HoldsAndTriesAgain(MemoryFileSystem::Fault::Kind kind,
                            const std::function<void()>& refuse);

    Runs remote;
    Runs local;
    Runs sync;
};

TEST_F(LifecycleTest, StartRunsTheWorkersOnceAndStopEndsTheRun) {
    SyncTask& task = Task();
    // Never started: nothing to collect, release or remove.
    task.Stop();
    EXPECT_EQ(task.GetStatus(), SyncStatus::PAUSE);
    EXPECT_FALSE(task.fInitial.valid());

    SetBodies(task);
    task.Start();
    ASSERT_TRUE(WaitFor([&] { return remote.Count() && local.Count() && sync.Count(); }));
    task.Start();
    EXPECT_EQ(RemoteSide::iBuilt, 1);
    const std::string tempDir = task.strTempDir;
    EXPECT_TRUE(Exists(tempDir));
    EXPECT_EQ(task.GetStatus(), SyncStatus::SYNCING);

    task.Stop();
    EXPECT_FALSE(task.fInitial.valid());
    EXPECT_FALSE(task.fRemoteIndex.valid() || task.fLocalIndex.valid() || task.fSync.valid());
    EXPECT_EQ(task.GetStatus(), SyncStatus::PAUSE);
    EXPECT_FALSE(Exists(tempDir));
    EXPECT_FALSE(task.upFileDB || task.upRemoteFS || task.upLocalFS);
    EXPECT_EQ(remote.Count(), 1u);
    // A second stop finds nothing to collect.
    task.Stop();

    // A new run prepares everything anew.
    task.Start();
    ASSERT_TRUE(WaitFor([&] { return remote.Count() == 2 && local.Count() == 2; }));
    EXPECT_EQ(RemoteSide::iBuilt, 2);
    EXPECT_TRUE(Exists(tempDir));
    TaskStatus status = task.GetTaskStatus();
    EXPECT_EQ(status.eStatus, SyncStatus::SYNCING);
    EXPECT_EQ(status.taskSetting.iTaskID, 7);
    task.Stop();
}

TEST_F(LifecycleTest, StopWhilePreparationRetriesEndsWithoutWorkers) {
    RemoteSide::pTarget = nullptr;
    SyncTask& task = Task();
    SetBodies(task);
    LogCapture log;
    task.Start();
    ASSERT_TRUE(WaitFor([&] {
        const std::string text = log.Text();
        const size_t first = text.find("Initial failed");
        return first != std::string::npos &&
               text.find("Initial failed", first + 1) != std::string::npos;
    }));
    EXPECT_TRUE(task.IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
    task.Stop();
    EXPECT_EQ(remote.Count() + local.Count() + sync.Count(), 0u);
    EXPECT_NE(log.Text().find("fInitial exit"), std::string::npos);

    // The preparation is retried in steps of 10 s and succeeds once the side is back.
    RemoteSide::pTarget = &memory;
    task.Start();
    ASSERT_TRUE(WaitFor([&] { return sync.Count() == 1; }));
    EXPECT_EQ(task.GetStatus(), SyncStatus::SYNCING);
}

TEST_F(LifecycleTest, RemoteIndexerFailuresGiveErrorStatesAndPauses) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        SyncStatus::Status error;  // DONE: none
        bool bPause;               // 30 one-second sleeps before the next run
        bool bLostRemote;          // the remote root is reported lost beforehand
    } cases[] = {
        {"disconnected", [] { throw HttpException(CURLE_COULDNT_CONNECT, "down"); },
         SyncStatus::DISCONNECTED, true, false},
        {"device volume", [] { throw LumoraException(5009, "volume"); },
         SyncStatus::LUMORA_VOLUME_FAILED, false, false},
        {"cursor invalid", [] { throw std::system_error(33, std::generic_category(), "cursor"); },
         SyncStatus::DONE, false, false},
        {"root missing while lost",
         [] { throw std::system_error(2, std::generic_category(), "gone"); }, SyncStatus::DONE,
         true, true},
        {"root missing", [] { throw std::system_error(2, std::generic_category(), "gone"); },
         SyncStatus::DONE, false, false},
        {"plain error", [] { throw std::runtime_error("odd"); }, SyncStatus::DONE, false, false},
    };
    // It lives as long as the process: the transfer queue's monitor may sleep on it.
    static ThreadSleeps clock;
    ScopedClock counting(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upTask.reset();
        Runs runs;
        std::atomic<bool> bStillSet{false};
        SyncTask& task = Task();
        SetBodies(task);
        task.fnIndexRemote = [&] {
            if (runs.Count() > 0) {
                // A later thread may reuse the first one's id: the count ends here.
                clock.watched = std::thread::id();
                // Noted before the run is counted, since the test reads it once it is.
                bStillSet = c.error == SyncStatus::DONE || task.IsTaskError(c.error);
            }
            runs.Record(Now());
            if (runs.Count() == 1) {
                clock.Watch();
                if (c.bLostRemote) task.SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
                c.raise();
            }
            while (task.bTaskRunning) ClockSleepSeconds(1);
        };
        LogCapture log;
        task.Start();
        ASSERT_TRUE(WaitFor([&] { return runs.Count() == 2; }));
        // The first worker's thread has ended before the second was launched.
        EXPECT_EQ(clock.iSleeps, c.bPause ? 30 : 0);
        // The error stays through the next, successful run of the indexer.
        EXPECT_TRUE(bStillSet);
        if (c.error != SyncStatus::DONE) {
            EXPECT_TRUE(task.IsTaskError(c.error));
        }
        if (std::string(c.name) == "cursor invalid") {
            EXPECT_NE(log.Text().find("ResetRemoteCursor"), std::string::npos);
        }
        task.Stop();
        // A new run starts without the errors of the last one.
        if (c.error != SyncStatus::DONE) {
            EXPECT_EQ(task.GetTaskStatus().eStatus, c.error);
            task.Start();
            ASSERT_TRUE(WaitFor([&] { return runs.Count() == 3; }));
            EXPECT_FALSE(task.IsTaskError(c.error));
            task.Stop();
        }
    }
}

// A sign-in refused while the task runs holds it in auth_failed. The service is tried again
// after waits that grow as the daemon's sign-in does; the first request that goes through
// ends the hold, and the remote indexer starts over, all without a restart of the task.
void LifecycleTest::HoldsAndTriesAgain(MemoryFileSystem::Fault::Kind kind,
                                       const std::function<void()>& refuse) {
    using Fault = MemoryFileSystem::Fault;
    SyncTask& task = Task();
    SetBodies(task);
    std::mutex mutexProbes;
    std::vector<double> probes;
    std::atomic<double> refusedAt{-1};
    task.fnIndexRemote = [&] {
        remote.Record(Now());
        if (remote.Count() == 1) {
            // The hold's tries read the remote root; the first of them is refused as well.
            Fault seen{"GetFileInfo", strRemoteRoot, 0, Fault::Hook, 0, "", [&] {
                           std::lock_guard<std::mutex> guard(mutexProbes);
                           probes.push_back(Now());
                       }};
            memory.AddFault(seen);
            memory.AddFault({"GetFileInfo", strRemoteRoot, 1, kind, 0, "refused", {}});
            refusedAt = Now();
            refuse();
        }
        while (task.bTaskRunning) ClockSleepSeconds(1);
    };
    const int built = RemoteSide::iBuilt;
    task.Start();
    ASSERT_TRUE(WaitFor([&] { return task.IsTaskError(SyncStatus::AUTH_FAILED); }));
    EXPECT_EQ(task.GetTaskStatus().eStatus, SyncStatus::AUTH_FAILED);
    ASSERT_TRUE(WaitFor([&] { return remote.Count() == 2; }));
    EXPECT_FALSE(task.IsTaskError(SyncStatus::AUTH_FAILED));
    // Never taken for a network fault, not even once the hold is over.
    EXPECT_FALSE(task.IsTaskError(SyncStatus::DISCONNECTED));
    EXPECT_EQ(RemoteSide::iBuilt, built + 1);
    std::lock_guard<std::mutex> guard(mutexProbes);
    ASSERT_EQ(probes.size(), 2u);
    // The next try is set in whole seconds of the wall clock, so it may come up to a second
    // before the full wait from a fractional start.
    EXPECT_GE(probes[0] - refusedAt, 16 - 1);
    EXPECT_GE(probes[1] - probes[0], 32 - 1);
    EXPECT_GE(remote.FirstGap(), probes[1] - refusedAt);
}

TEST_F(LifecycleTest, ARefusedSignInIsTriedAgainAfterSpacedWaitsWithoutARestart) {
    HoldsAndTriesAgain(MemoryFileSystem::Fault::Auth, [] { throw AuthFailed("refused"); });
}

// The other device showed another key than its sign-in recorded: as with a refused token,
// only the user can settle it by signing in again, so the task holds the same way.
TEST_F(LifecycleTest, AChangedDeviceKeyHoldsTheTaskAsARefusedSignInDoes) {
    HoldsAndTriesAgain(MemoryFileSystem::Fault::KeyChanged, [] { throw PeerKeyChanged(); });
}

TEST_F(LifecycleTest, LocalIndexerAndLoopRunAgainAfterTheirPauses) {
    SyncTask& task = Task();
    SetBodies(task);
    task.fnIndexLocal = [this] { local.Record(Now()); };
    task.fnDoSync = [this] {
        sync.Record(Now());
        throw std::runtime_error("loop");
    };
    task.Start();
    ASSERT_TRUE(WaitFor([&] { return local.Count() >= 2 && sync.Count() >= 2; }));
    EXPECT_GE(local.FirstGap(), 10);
    EXPECT_GE(sync.FirstGap(), 30);
    EXPECT_EQ(remote.Count(), 1u);
    EXPECT_EQ(task.GetStatus(), SyncStatus::SYNCING);
}

TEST_F(LifecycleTest, InvalidRootHoldsTheRemoteIndexerForTheRun) {
    SyncTask& task = Task();
    SetBodies(task);
    task.fnIndexRemote = [this] {
        remote.Record(Now());
        throw Dropbox::InvalidRoot("root");
    };
    task.Start();
    ASSERT_TRUE(WaitFor([&] { return task.IsTaskError(SyncStatus::DROPBOX_INVALID_ROOT); }));
    const double since = Now();
    ASSERT_TRUE(WaitFor([&] { return Now() - since > 100; }));
    EXPECT_EQ(remote.Count(), 1u);
    // The other workers go on with their first runs.
    EXPECT_EQ(local.Count(), 1u);
    EXPECT_EQ(sync.Count(), 1u);
    EXPECT_EQ(task.GetStatus(), SyncStatus::DROPBOX_INVALID_ROOT);
    task.Stop();
    EXPECT_FALSE(task.fInitial.valid());
}

TEST_F(LifecycleTest, TransferRunningAtStopIsAbortedAndRecordsNothing) {
    SyncTask& task = Task();
    SetBodies(task);
    task.Start();
    ASSERT_TRUE(WaitFor([&] { return sync.Count() == 1; }));
    std::atomic<bool> bStarted{false};
    std::atomic<int> iEndCode{0};
    ASSERT_TRUE(transManager.AddTask(AbortableJob(bStarted, iEndCode), ::Task::Upload, 7, "/f",
                                     task.bTaskRunning));
    ASSERT_TRUE(WaitFor([&] { return bStarted.load(); }));
    task.Stop();
    EXPECT_EQ(iEndCode, 42);
    EXPECT_TRUE(transManager.GetPathFromTaskID(7).empty());
    EXPECT_TRUE(task.mFailed.empty());
    EXPECT_TRUE(upLogDB->ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0).empty());
}

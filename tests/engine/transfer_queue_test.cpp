/*
 * Exercises TransmissionManager from the outside with jobs the tests can hold, release and watch.
 * A test makes a Latch, submits a job bound to it, waits in real time until the job has started,
 * then changes the running limit, stops a task or stops the queue. The queue's own polling sleeps
 * on a fake clock whose hook counts sleeps per thread, so a test can tell that a call is blocked
 * or that the monitor has gone round. Latches are shared between the job's thread and the test, so
 * they must outlive the jobs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/transmission_manager.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "net/file_media.h"
#include "temp_dir.h"

namespace {

using Paths = std::vector<std::string>;

// What the test sees of one job: the job reports its progress here and waits for the test.
struct Latch {
    // Set after the first try for a medium, so a job that is allowed one from the outset already
    // holds it when this turns true.
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    // A job with a medium takes it only once this is set.
    std::atomic<bool> mediumAllowed{true};
    // Set before `finished`, so a test that has seen `finished` can read this without a further
    // wait.
    std::atomic<bool> aborted{false};
    // Set just before the callable returns or throws. The queue may still hold the job then;
    // JobAlive() tells when it is gone.
    std::atomic<bool> finished{false};
    // Held by the job's callable: a count of 1 means the queue has destroyed the job.
    std::shared_ptr<int> token = std::make_shared<int>(0);

    // The latch itself holds one reference and each copy of the callable one more, so this is also
    // false before the job is made.
    bool JobAlive() const { return token.use_count() > 1; }
};

// Runs until released or, once it holds a medium, until the medium is aborted, which it
// reports as a transfer does: with a runtime error.
Task::Job LatchedJob(Latch& latch, bool withMedium) {
    // The latch is captured by reference but the token by value: only the copied token lives and
    // dies with the callable.
    return Task::Job([&latch, withMedium, token = latch.token](Task* task) {
        File_Media* medium = nullptr;
        // Tried again on each turn of the loop, so that a test can let the medium through late;
        // once one is held it is not asked for again.
        auto takeMedium = [&] {
            if (withMedium && !medium && latch.mediumAllowed) medium = task->GetFileMedia();
        };
        takeMedium();
        latch.started = true;
        // A job without a medium has no way to see an abort and ends only through `released`.
        while (!latch.released) {
            takeMedium();
            if (medium && medium->IsAbort()) {
                latch.aborted = true;
                latch.finished = true;
                throw std::runtime_error("transfer aborted");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        latch.finished = true;
    });
}

struct Failure {
    std::string what;
    Task::TaskType type;
    int iTaskID;
    std::string path;
    // Lets a test check that the error arrives with its dynamic type intact and not cut down to a
    // runtime_error.
    int code;  // of a std::system_error, else -1
};

// Collects reported failures under a lock, since reports can arrive while the test thread reads.
// The callback keeps a pointer to this object, so the log must outlive every job that may still
// fail.
class FailureLog {
  public:
    Task::ExceptionCallBack Callback() {
        return [this](const std::runtime_error& e, Task::TaskType type, int iTaskID,
                      std::string path) {
            // std::system_error derives from std::runtime_error, so the cast through the base
            // reference finds it; for a plain runtime error it gives null and the code becomes -1.
            const auto* systemError = dynamic_cast<const std::system_error*>(&e);
            std::lock_guard<std::mutex> guard(mutex);
            failures.push_back(
                {e.what(), type, iTaskID, path, systemError ? systemError->code().value() : -1});
        };
    }
    std::vector<Failure> Get() {
        std::lock_guard<std::mutex> guard(mutex);
        return failures;
    }

  private:
    std::mutex mutex;
    std::vector<Failure> failures;
};

// Waits for something another thread does; the bound only turns a hang into a failure.
bool WaitUntil(const std::function<bool()>& condition) {
    // Real time, not the fake clock, which the queue's polls move. Callers must check the result,
    // as false means the condition never held within the bound.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class TransferQueue : public ::testing::Test {
  protected:
    TransferQueue() {
        // The queue's polls pass on the fake clock; a short real pause keeps them from
        // spinning a core, and the count per thread shows who is polling.
        clock.SetSleepHook([this](std::chrono::nanoseconds) {
            {
                // The lock covers the count alone; holding it through the pause below would make
                // sleeping threads and SleepsOf() wait for each other.
                std::lock_guard<std::mutex> guard(mutexSleeps);
                ++mapSleeps[std::this_thread::get_id()];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    // Runs before any member is destroyed, so jobs left behind by a failed assertion, even those
    // without a medium, can end before the queue goes.
    ~TransferQueue() override { ReleaseAll(); }

    // The reference stays valid as more latches are added: a deque does not move its elements when
    // it grows at the end.
    Latch& NewLatch() { return latches.emplace_back(); }
    void ReleaseAll() {
        for (auto& latch : latches) latch.released = true;
    }
    // A thread that has not yet slept on the clock counts as 0.
    int SleepsOf(std::thread::id thread) {
        std::lock_guard<std::mutex> guard(mutexSleeps);
        return mapSleeps[thread];
    }
    // Returns after the monitor has made `passes` full passes from now (it is then the
    // only thread sleeping on the clock).
    bool WaitMonitorPasses(int passes) {
        // One sleep more than `passes` is awaited because the pass under way at the call may have
        // looked at the queue before the test's last change. From a count of 10, two passes mean
        // waiting for 13.
        const int from = clock.SleepCount();
        return WaitUntil([&] { return clock.SleepCount() >= from + passes + 1; });
    }

    FakeClock clock;
    std::mutex mutexSleeps;
    std::map<std::thread::id, int> mapSleeps;
    std::deque<Latch> latches;
    std::atomic<bool> bTaskRunning{true};
    // Declared last and so destroyed first, while the clock, the latches and the running flag that
    // its threads may use still exist.
    TransmissionManager queue;
};

// With one job running and eight waiting the list is full, and the ninth AddTask blocks in its
// caller. Each round ends that wait in one way: a place comes free, the submitter's own flag
// drops, or the queue stops.
TEST_F(TransferQueue, NinthSubmissionWaitsForRoomOrGivesUpWhenAFlagDrops) {
    enum class End { Room, CallerStops, QueueStops };
    for (End end : {End::Room, End::CallerStops, End::QueueStops}) {
        SCOPED_TRACE(static_cast<int>(end));
        TransmissionManager local;
        local.SetMaxRunningSize(1);
        Latch& first = NewLatch();
        ASSERT_TRUE(
            local.AddTask(LatchedJob(first, true), Task::Upload, 1, "/first", bTaskRunning));
        // The first job must have left the waiting list before the eight are added, or it would
        // take one of their places and the eighth would block.
        ASSERT_TRUE(WaitUntil([&] { return first.started.load(); }));
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(local.AddTask(LatchedJob(NewLatch(), true), Task::Upload, 1,
                                      "/w" + std::to_string(i), bTaskRunning));
        }
        EXPECT_EQ(local.GetTaskSize(), 9);

        Latch& ninth = NewLatch();
        std::atomic<bool> ninthRunning{true};
        std::atomic<int> result{-1};
        std::thread submitter([&] {
            result =
                local.AddTask(LatchedJob(ninth, true), Task::Download, 2, "/ninth", ninthRunning);
        });
        // Polling on the clock means it found the waiting list full.
        ASSERT_TRUE(WaitUntil([&] { return SleepsOf(submitter.get_id()) >= 2; }));
        // Still the initial value, so AddTask has not returned; afterwards it holds 1 for accepted
        // or 0 for refused.
        EXPECT_EQ(result, -1);

        if (end == End::Room) first.released = true;
        if (end == End::CallerStops) ninthRunning = false;
        if (end == End::QueueStops) local.AbortAll();
        submitter.join();

        if (end == End::Room) {
            EXPECT_EQ(result, 1);
            // The first job is gone, /w0 has taken its running place and the ninth the freed
            // waiting place: 1 + 8 = 9 again.
            EXPECT_EQ(local.GetTaskSize(), 9);
            EXPECT_EQ(local.GetPathFromTaskID(2), Paths{"/ninth"});
            // Waiting paths are listed before running ones, so /w0, now running, comes last.
            EXPECT_EQ(local.GetPathFromTaskID(1),
                      (Paths{"/w1", "/w2", "/w3", "/w4", "/w5", "/w6", "/w7", "/w0"}));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(ninth.JobAlive());
            EXPECT_EQ(local.GetPathFromTaskID(2), Paths{});
            // A caller giving up leaves the other nine jobs alone, while AbortAll empties the
            // queue.
            EXPECT_EQ(local.GetTaskSize(), end == End::CallerStops ? 9 : 0);
        }
        ReleaseAll();
    }
}

// With a limit of one the jobs run one after another, so the order in which they note their paths
// is the order in which they started, whatever task they belong to.
TEST_F(TransferQueue, JobsStartInArrivalOrderAcrossTasks) {
    queue.SetMaxRunningSize(1);
    Latch& first = NewLatch();
    ASSERT_TRUE(queue.AddTask(LatchedJob(first, false), Task::Upload, 1, "/a", bTaskRunning));
    ASSERT_TRUE(WaitUntil([&] { return first.started.load(); }));

    std::mutex mutexOrder;
    Paths order;
    const std::vector<std::pair<int, std::string>> jobs = {
        {2, "/b"}, {1, "/c"}, {2, "/d"}, {1, "/c"}};
    for (const auto& [id, path] : jobs) {
        // The path is copied into the job because the loop variable is gone by the time the job
        // runs; the mutex and the list are references to locals of the test.
        ASSERT_TRUE(queue.AddTask(Task::Job([&, path = path](Task*) {
                                      std::lock_guard<std::mutex> guard(mutexOrder);
                                      order.push_back(path);
                                  }),
                                  Task::Download, id, path, bTaskRunning));
    }
    // Waiting paths in list order, then the running one; a path twice for two jobs.
    EXPECT_EQ(queue.GetPathFromTaskID(1), (Paths{"/c", "/c", "/a"}));
    EXPECT_EQ(queue.GetPathFromTaskID(2), (Paths{"/b", "/d"}));

    first.released = true;
    // An empty queue means that no job is left that could still touch those locals.
    ASSERT_TRUE(WaitUntil([&] { return queue.GetTaskSize() == 0; }));
    std::lock_guard<std::mutex> guard(mutexOrder);
    EXPECT_EQ(order, (Paths{"/b", "/c", "/d", "/c"}));
}

// Lowering the limit from 2 to 0 gives 1: both running jobs carry on, and the waiting one starts
// only after both have ended, not after the first.
TEST_F(TransferQueue, RunningLimitBelowOneMeansOneAndStopsNoRunningJob) {
    queue.SetMaxRunningSize(2);
    Latch& a = NewLatch();
    Latch& b = NewLatch();
    Latch& c = NewLatch();
    ASSERT_TRUE(queue.AddTask(LatchedJob(a, true), Task::Upload, 1, "/a", bTaskRunning));
    ASSERT_TRUE(queue.AddTask(LatchedJob(b, true), Task::Upload, 1, "/b", bTaskRunning));
    ASSERT_TRUE(WaitUntil([&] { return a.started && b.started; }));
    {
        LogCapture log;
        queue.SetMaxRunningSize(0);
        EXPECT_NE(log.Text().find("Running limit 0 refused, 1 used"), std::string::npos);
    }
    ASSERT_TRUE(queue.AddTask(LatchedJob(c, true), Task::Upload, 1, "/c", bTaskRunning));

    // Gives the monitor the chance to start /c wrongly; without it the checks below could pass
    // merely because nothing had been looked at yet.
    ASSERT_TRUE(WaitMonitorPasses(2));
    EXPECT_EQ(queue.GetPathFromTaskID(1), (Paths{"/c", "/a", "/b"}));
    EXPECT_FALSE(a.finished || b.finished);

    a.released = true;
    // `finished` would be too early here: the running place is free only once the queue has
    // collected the job.
    ASSERT_TRUE(WaitUntil([&] { return !a.JobAlive(); }));
    ASSERT_TRUE(WaitMonitorPasses(2));
    EXPECT_FALSE(c.started);  // one still runs, and one is the limit

    b.released = true;
    ASSERT_TRUE(WaitUntil([&] { return c.started.load(); }));
}

// Only runtime errors and what derives from them reach the callback. Other exceptions are kept
// from it, yet the job is still collected, its exit logged and the next job run.
TEST_F(TransferQueue, RaisedRuntimeErrorsReachTheCallbackAndTheQueueGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool reported;
        const char* what;
        int code;
    };
    const std::vector<Case> cases = {
        {"runtime error", [] { throw std::runtime_error("remote refused"); }, true,
         "remote refused", -1},
        {"system error", [] { throw std::system_error(28, std::generic_category(), "no space"); },
         true, "no space", 28},
        {"logic error", [] { throw std::logic_error("not a transfer failure"); }, false, "", 0},
        {"no exception class", [] { throw 7; }, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailureLog failures;
        queue.SetExceptionCallBack(failures.Callback());
        LogCapture log;
        std::atomic<bool> started{false};
        ASSERT_TRUE(queue.AddTask(Task::Job([&](Task*) {
                                      started = true;
                                      c.raise();
                                  }),
                                  Task::Download, 7, "/dir/f.bin", bTaskRunning));
        // WaitTaskID drops jobs of the task that are still waiting, so without this wait the job
        // might be removed before it could throw.
        ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
        queue.WaitTaskID(7);  // returns once the job is collected

        const auto got = failures.Get();
        if (c.reported) {
            ASSERT_EQ(got.size(), 1u);
            // Searched for, not compared, since what() of a system error adds the category's
            // message to the given text.
            EXPECT_NE(got[0].what.find(c.what), std::string::npos) << got[0].what;
            EXPECT_EQ(got[0].type, Task::Download);
            EXPECT_EQ(got[0].iTaskID, 7);
            EXPECT_EQ(got[0].path, "/dir/f.bin");
            EXPECT_EQ(got[0].code, c.code);
            EXPECT_NE(log.Text().find(std::string("Task exception ") + c.what), std::string::npos);
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_NE(log.Text().find("Task /dir/f.bin exit\n"), std::string::npos);

        // A further job shows that the queue outlived the exception. The next round submits under
        // id 7 again, so waiting for a task does not bar its id from later use.
        std::atomic<bool> ran{false};
        ASSERT_TRUE(queue.AddTask(Task::Job([&ran](Task*) { ran = true; }), Task::Upload, 8,
                                  "/next", bTaskRunning));
        EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
    }
}

// Tasks 1 and 2 each have one running and one waiting job, filling both running places. Stopping
// one task must leave the other's pair as it was.
TEST_F(TransferQueue, AStoppingTaskDropsAbortsAndAwaitsOnlyItsOwnJobs) {
    queue.SetMaxRunningSize(2);
    Latch& a = NewLatch();  // task 1, takes its medium late
    Latch& b = NewLatch();  // task 1, waiting
    Latch& c = NewLatch();  // task 2, running
    Latch& d = NewLatch();  // task 2, waiting
    a.mediumAllowed = false;
    ASSERT_TRUE(queue.AddTask(LatchedJob(a, true), Task::Upload, 1, "/a", bTaskRunning));
    ASSERT_TRUE(queue.AddTask(LatchedJob(c, true), Task::Download, 2, "/c", bTaskRunning));
    ASSERT_TRUE(WaitUntil([&] { return a.started && c.started; }));
    ASSERT_TRUE(queue.AddTask(LatchedJob(b, true), Task::Upload, 1, "/b", bTaskRunning));
    ASSERT_TRUE(queue.AddTask(LatchedJob(d, true), Task::Download, 2, "/d", bTaskRunning));

    std::atomic<bool> waited{false};
    // WaitTaskID blocks until /a is collected, which cannot happen before the test allows the
    // medium, so it needs a thread of its own.
    std::thread stopper([&] {
        queue.WaitTaskID(1);
        waited = true;
    });
    // Its first sleep shows that it has been through the jobs once and now polls for the running
    // one.
    ASSERT_TRUE(WaitUntil([&] { return SleepsOf(stopper.get_id()) >= 1; }));
    EXPECT_FALSE(waited);  // its running job has no medium to abort yet
    EXPECT_FALSE(b.JobAlive());
    EXPECT_EQ(queue.GetPathFromTaskID(1), Paths{"/a"});
    EXPECT_EQ(queue.GetPathFromTaskID(2), (Paths{"/d", "/c"}));

    // Returns without waiting for running jobs: the waiting /d is already destroyed, but /c has
    // yet to notice its abort, hence the wait for it below.
    queue.SendAbortTaskID(2);
    EXPECT_FALSE(d.JobAlive());
    ASSERT_TRUE(WaitUntil([&] { return c.finished.load(); }));
    EXPECT_TRUE(c.aborted);

    // A medium taken after the first abort is aborted by a later pass.
    a.mediumAllowed = true;
    stopper.join();
    EXPECT_TRUE(a.aborted);
    EXPECT_FALSE(a.JobAlive());  // collected before the wait returned
    EXPECT_EQ(queue.GetPathFromTaskID(1), Paths{});
    EXPECT_FALSE(b.started || d.started);

    // /c has finished but may not have been collected yet; after this call it has.
    queue.WaitTaskID(2);
    EXPECT_EQ(queue.GetTaskSize(), 0);
}

// AbortAll returns only when the running job has been collected, which is why the checks after it
// need no waiting.
TEST_F(TransferQueue, AbortAllCollectsRunningJobsAndRefusesNewOnes) {
    queue.SetMaxRunningSize(1);
    FailureLog failures;
    queue.SetExceptionCallBack(failures.Callback());
    Latch& a = NewLatch();
    Latch& b = NewLatch();
    ASSERT_TRUE(queue.AddTask(LatchedJob(a, true), Task::Upload, 1, "/a", bTaskRunning));
    ASSERT_TRUE(WaitUntil([&] { return a.started.load(); }));
    ASSERT_TRUE(queue.AddTask(LatchedJob(b, true), Task::Upload, 1, "/b", bTaskRunning));

    queue.AbortAll();
    EXPECT_TRUE(a.finished && a.aborted);
    EXPECT_FALSE(a.JobAlive() || b.JobAlive() || b.started);
    const auto got = failures.Get();
    // Only /a ran and threw. /b was dropped from the waiting list, which is not reported as a
    // failure.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].what, "transfer aborted");
    EXPECT_EQ(got[0].path, "/a");
    EXPECT_EQ(queue.GetTaskSize(), 0);
    EXPECT_EQ(queue.GetTransList().GetArraySize(), 0);
    EXPECT_EQ(queue.GetPathFromTaskID(1), Paths{});

    Latch& late = NewLatch();
    // The submitter's flag is still true, so the refusal comes from the stopped queue alone.
    EXPECT_FALSE(queue.AddTask(LatchedJob(late, true), Task::Upload, 1, "/late", bTaskRunning));
    EXPECT_FALSE(late.JobAlive());
    EXPECT_EQ(queue.GetTaskSize(), 0);
}

TEST_F(TransferQueue, TransferListShowsProgressOfRunningJobsThatHaveAMedium) {
    EXPECT_EQ(queue.GetTransList().GetArraySize(), 0);
    TempDir dir;
    Latch& m = NewLatch();
    Latch& n = NewLatch();
    ASSERT_TRUE(queue.AddTask(Task::Job([&m, target = dir / "part"](Task* task) {
                                  File_Media* medium = task->GetFileMedia();
                                  medium->SetPath(target, File_Media::Write);
                                  medium->SetSize(400);
                                  const std::string chunk(100, 'x');
                                  // One chunk of 1 * 100 bytes out of the 400 set above gives the
                                  // progress of 100 / 400 = 0.25 checked below.
                                  File_Media::Download_Callback(chunk.data(), 1, chunk.size(),
                                                                medium);
                                  // Set only after the chunk is counted, so the list read by the
                                  // test cannot show the transfer without it.
                                  m.started = true;
                                  while (!m.released && !medium->IsAbort()) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  }
                              }),
                              Task::Download, 5, "/m.bin", bTaskRunning));
    ASSERT_TRUE(queue.AddTask(LatchedJob(n, false), Task::Upload, 5, "/n.bin", bTaskRunning));
    ASSERT_TRUE(WaitUntil([&] { return m.started && n.started; }));

    Json list = queue.GetTransList();
    // Two jobs run, but /n.bin has no medium to take figures from and is left out.
    ASSERT_EQ(list.GetArraySize(), 1);
    Json status = list.GetArrayIndex(0);
    EXPECT_EQ(status.Get("task_id").ToInt(), 5);
    EXPECT_EQ(status.Get("type").ToString(), "download");
    EXPECT_EQ(status.Get("path").ToString(), "/m.bin");
    EXPECT_GT(status.Get("bandwidth").ToDouble(), 0);
    EXPECT_DOUBLE_EQ(status.Get("progress").ToDouble(), 0.25);
    EXPECT_EQ(status.Get("size").ToInt64(), 400);
    const std::string text = status.ToJsonString(false);
    // The text opens with a brace, so even the first key lies beyond position 0; each later key
    // must lie beyond the one before it.
    size_t last = 0;
    for (const char* key : {"task_id", "type", "path", "bandwidth", "progress", "size"}) {
        const size_t at = text.find(std::string("\"") + key + "\"");
        EXPECT_GT(at, last) << key << " out of order in " << text;
        last = at;
    }

    // Must come before the wait: /n.bin has no medium to abort, so WaitTaskID would otherwise wait
    // for it without end.
    ReleaseAll();
    queue.WaitTaskID(5);
}

}  // namespace

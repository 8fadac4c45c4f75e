#pragma once
// The one clock-and-sleep seam: every timed wait of the system (back-offs, retries, cache
// ages, polls, lock retries, settle times) reads the time and sleeps through it, so that
// tests can run those waits fast or jump the clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <future>
#include <thread>
#include <utility>

class ClockSource {
  public:
    virtual ~ClockSource() = default;
    virtual std::chrono::system_clock::time_point WallNow() = 0;
    virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
    virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
    // The second the kernel stamps file and folder times with now, to compare them with: the
    // system's time, also on a clock that runs faster; a test clock that stamps its folders on
    // its own time gives that.
    virtual time_t FileTimeNow() { return time(nullptr); }

    // Turns: a test clock may run the system's threads one at a time, handing over at its
    // sleeps, so that a run can be replayed. The real clock lets every thread run.
    // A thread about to be started under `name`; the token is what it enters with (0: this
    // clock hands out no turns).
    virtual uint64_t Spawning(const char* /*name*/) { return 0; }
    // A start that failed: the token is not entered.
    virtual void Abandon(uint64_t /*token*/) {}
    // The calling thread takes part (with token 0: joins by itself, as `name`), and stops.
    virtual void Enter(uint64_t /*token*/, const char* /*name*/) {}
    virtual void Leave() {}
    // Whether waits for other threads (joins, locks) are to poll through SleepFor.
    virtual bool Polls() { return false; }
    // Whether `fd` is readable within `timeout`.
    virtual bool WaitReadable(int fd, std::chrono::milliseconds timeout);
};

// The clock in force: the real one unless a test installed another.
ClockSource& Clock();

// Wall-clock seconds since the epoch (what time(nullptr) gives), through the seam.
time_t ClockTime();
// Sleeps through the seam.
void ClockSleep(std::chrono::nanoseconds duration);
inline void ClockSleepSeconds(int seconds) {
    ClockSleep(std::chrono::seconds(seconds));
}
inline void ClockSleepMilliseconds(long ms) {
    ClockSleep(std::chrono::milliseconds(ms));
}

// Waits until `ready()` holds, by `block()` (which waits for it outside the clock), or by turns
// on a clock that hands them out.
template <class Ready, class Block>
void ClockWait(Ready ready, Block block) {
    ClockSource& clock = Clock();
    if (!clock.Polls()) {
        block();
        return;
    }
    // Longer steps the longer it takes: a holder may keep a lock over a long sleep.
    std::chrono::milliseconds step(1);
    while (!ready()) {
        clock.SleepFor(step);
        step = std::min(step * 2, std::chrono::milliseconds(100));
    }
}

// Waits for `worker` to end; `get` then does not block.
inline void ClockJoin(const std::future<void>& worker) {
    ClockWait(
        [&worker] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        [&worker] { worker.wait(); });
}

// Holds `mutex` while it lives; it is taken as ClockWait waits.
template <class Mutex>
class ClockLockGuard {
  public:
    explicit ClockLockGuard(Mutex& mutex) : mutex(mutex) { ClockLock(mutex); }
    ~ClockLockGuard() { mutex.unlock(); }
    ClockLockGuard(const ClockLockGuard&) = delete;
    ClockLockGuard& operator=(const ClockLockGuard&) = delete;

    // Takes `mutex`, to be let go by its owner.
    static void ClockLock(Mutex& mutex) {
        ClockWait([&mutex] { return mutex.try_lock(); }, [&mutex] { mutex.lock(); });
    }

  private:
    Mutex& mutex;
};

// Runs `job` on a thread of its own that takes its turns on the clock as `name` (a literal).
// A clock that hands out no turns gets an ordinary async job, whose future joins the thread
// when it goes. In turns the outcome is set before the thread leaves them, so that one who
// waits for it in turns sees it there; that thread is not joined, and does nothing after it
// has left.
template <class Job>
std::future<void> ClockAsync(const char* name, Job job) {
    ClockSource& clock = Clock();
    const uint64_t token = clock.Spawning(name);
    if (token == 0) return std::async(std::launch::async, std::move(job));
    std::promise<void> outcome;
    std::future<void> future = outcome.get_future();
    try {
        std::thread([&clock, token, name, job = std::move(job),
                     outcome = std::move(outcome)]() mutable {
            clock.Enter(token, name);
            try {
                Job run = std::move(job);
                run();
                outcome.set_value();
            } catch (...) {
                outcome.set_exception(std::current_exception());
            }
            // On the clock in force: the thread may have joined a test's clock by itself.
            Clock().Leave();
        }).detach();
    } catch (...) {
        clock.Abandon(token);
        throw;
    }
    return future;
}

// Installs `source` for its lifetime and puts the previous clock back afterwards.
// The source must outlive every thread that may still read the clock.
class ScopedClock {
  public:
    explicit ScopedClock(ClockSource& source);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    ClockSource* pPrevious;
};

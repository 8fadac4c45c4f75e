#pragma once
// A clock that runs the threads of the system under test one at a time, so that a run can be
// replayed from its seed. A thread holds the turn until it sleeps, waits for another thread
// (ClockWait) or ends; the next thread is drawn from the seed among those whose sleep is
// over, in an order that does not depend on timing (by name, then by when they were started).
// Time is virtual: it moves on only when every thread taking turns sleeps, to the earliest
// wake-up. A thread that keeps the turn asleep in the kernel for longer than a real bound is
// taken to be blocked where the clock does not see it (a lock, say): the turn passes on, and
// the run is counted as one that may not replay. A thread that runs, or waits for a core on a
// busy machine, keeps its turn.
//
// While not engaged it is a scaled clock like ScaledClock, and threads run as they like.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/clock.h"

class TurnClock final : public ClockSource {
  public:
    TurnClock();
    ~TurnClock() override;
    TurnClock(const TurnClock&) = delete;
    TurnClock& operator=(const TurnClock&) = delete;

    // Starts handing out turns drawn from `seed`, with the calling thread taking part and
    // holding the turn, at the same virtual wall time every time.
    void Engage(uint64_t seed);
    // Lets every thread run freely again.
    void Disengage();
    // Turns taken from a thread that kept one for too long since the last Engage.
    int Overruns();
    // Handovers since the last Engage.
    uint64_t Handovers();

    std::chrono::system_clock::time_point WallNow() override;
    std::chrono::steady_clock::time_point SteadyNow() override;
    // In turns, the clock's own wall time: the test stamps its folders on it.
    time_t FileTimeNow() override;
    void SleepFor(std::chrono::nanoseconds duration) override;
    uint64_t Spawning(const char* name) override;
    void Abandon(uint64_t token) override;
    void Enter(uint64_t token, const char* name) override;
    void Leave() override;
    bool Polls() override;
    bool WaitReadable(int fd, std::chrono::milliseconds timeout) override;

  private:
    enum class State { Ready, Sleeping, Running, Outside };
    struct Thread {
        std::string strName;
        State state = State::Ready;
        std::chrono::nanoseconds wake{0};
        // The kernel's id of the thread, once it took part.
        pid_t iTid = 0;
        // Woken when the thread gets the turn; shared with its wait, which may outlive the
        // entry when the clock is disengaged.
        std::shared_ptr<std::condition_variable> turn = std::make_shared<std::condition_variable>();
    };
    using Lock = std::unique_lock<std::mutex>;

    std::chrono::nanoseconds NowLocked() const;
    // The calling thread's id in this engagement, or 0.
    uint64_t Self() const;
    // Joins the calling thread, unless it takes part already.
    uint64_t JoinLocked(const char* name);
    // Gives the turn to the next thread, when nobody holds it.
    void PassLocked();
    // Waits until `id` holds the turn or the clock is disengaged.
    void AwaitTurn(Lock& lock, uint64_t id);
    void Watch();

    std::mutex mutexTurns;
    std::condition_variable stopWatch;
    bool bEngaged = false;
    bool bWatching = true;
    // Ids count on across engagements, so that a thread's id from an earlier one is unknown.
    uint64_t u64NextID = 1;
    uint64_t u64Holder = 0;
    std::chrono::steady_clock::time_point heldSince;
    // When the watch last saw the holder other than asleep in the kernel.
    std::chrono::steady_clock::time_point awakeAt;
    std::map<uint64_t, Thread> mapThreads;
    std::mt19937_64 rng;
    int iOverruns = 0;
    uint64_t u64Handovers = 0;
    // Virtual time since the clock was made: in turns it is `now`, otherwise it runs on from
    // `now` at `freeSince`, scaled.
    std::chrono::nanoseconds now{0};
    std::chrono::steady_clock::time_point freeSince;
    // The wall time at `now` == `wallAt`.
    std::chrono::nanoseconds wallAt{0};
    std::thread watcher;
};

// The process's turn clock; never destroyed, as ProcessScaledClock.
TurnClock& ProcessTurnClock();

#pragma once
// A clock for tests: time moves only when a sleep passes it on or the test jumps it.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "base/clock.h"

class FakeClock final : public ClockSource {
  public:
    // Starts at `wall` (seconds since the epoch) and installs itself until destroyed.
    explicit FakeClock(time_t wall = 1700000000);
    ~FakeClock() override;

    std::chrono::system_clock::time_point WallNow() override;
    std::chrono::steady_clock::time_point SteadyNow() override;
    // Moves the clock on by `duration` at once, then calls the sleep hook.
    void SleepFor(std::chrono::nanoseconds duration) override;

    void Advance(std::chrono::nanoseconds duration);
    void SetWall(time_t wall);

    int SleepCount() const { return iSleeps.load(); }
    std::chrono::nanoseconds TotalSlept() const;
    // Called after each sleep (from the sleeping thread), e.g. to stop a loop.
    void SetSleepHook(std::function<void(std::chrono::nanoseconds)> hook);

  private:
    mutable std::mutex mutexClock;
    std::chrono::system_clock::time_point wallNow;
    std::chrono::steady_clock::time_point steadyNow;
    std::chrono::nanoseconds slept{0};
    std::atomic<int> iSleeps{0};
    std::function<void(std::chrono::nanoseconds)> sleepHook;
    ScopedClock scope;
};

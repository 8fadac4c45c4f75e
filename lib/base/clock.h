#pragma once
// The one clock-and-sleep seam: every timed wait of the system (back-offs, retries, cache
// ages, polls, lock retries, settle times) reads the time and sleeps through it, so that
// tests can run those waits fast or jump the clock.

#include <chrono>
#include <ctime>

class ClockSource {
  public:
    virtual ~ClockSource() = default;
    virtual std::chrono::system_clock::time_point WallNow() = 0;
    virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
    virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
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

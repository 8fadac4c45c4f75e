#pragma once
// A clock for threaded tests: time runs `scale` times faster than real time, so a one-second
// pause of the system under test sleeps one millisecond by default, and every thread sees
// the same time.

#include <chrono>

#include "base/clock.h"

class ScaledClock final : public ClockSource {
  public:
    explicit ScaledClock(int scale = 1000);

    std::chrono::system_clock::time_point WallNow() override;
    std::chrono::steady_clock::time_point SteadyNow() override;
    void SleepFor(std::chrono::nanoseconds duration) override;

    // Virtual time passed since the clock was made.
    std::chrono::nanoseconds Elapsed() const;
    int Scale() const { return iScale; }

  private:
    const int iScale;
    const std::chrono::system_clock::time_point wallStart;
    const std::chrono::steady_clock::time_point steadyStart;
};

// The process's scaled clock. It lives until the process exits: the daemon's transfer queue
// and other background threads may still be sleeping on it after a test has put the real
// clock back.
ScaledClock& ProcessScaledClock();

#pragma once
// A clock for the test build of the daemon that writes down the sleeps a stop finds under way
// or sees begin, so that a test can tell how long the daemon kept waiting once it was asked
// to stop, in the daemon's own time and without measuring any.

#include <chrono>

#include "base/clock.h"

// Passes every call on to `inner`. A sleep that ends with the process exit flag set is
// written to `fd` as one line: "<thread id> <nanoseconds> <1 if the flag was set when it
// began, else 0>\n".
class SleepRecord final : public ClockSource {
  public:
    SleepRecord(ClockSource& inner, int fd) : inner(inner), iFD(fd) {}

    std::chrono::system_clock::time_point WallNow() override { return inner.WallNow(); }
    std::chrono::steady_clock::time_point SteadyNow() override { return inner.SteadyNow(); }
    void SleepFor(std::chrono::nanoseconds duration) override;

  private:
    ClockSource& inner;
    const int iFD;
};

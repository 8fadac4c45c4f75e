#include "scaled_clock.h"

#include <memory>

#include <thread>

ScaledClock::ScaledClock(int scale)
    : iScale(scale),
      wallStart(std::chrono::system_clock::now()),
      steadyStart(std::chrono::steady_clock::now()) {}

std::chrono::nanoseconds ScaledClock::Elapsed() const {
    return (std::chrono::steady_clock::now() - steadyStart) * iScale;
}

std::chrono::system_clock::time_point ScaledClock::WallNow() {
    return wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(Elapsed());
}

std::chrono::steady_clock::time_point ScaledClock::SteadyNow() {
    return steadyStart + Elapsed();
}

void ScaledClock::SleepFor(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration / iScale);
}

ScaledClock& ProcessScaledClock() {
    // Never destroyed: a thread that read the clock just before a test put its own back may
    // still call it while the process exits.
    static ScaledClock& clock = *std::make_unique<ScaledClock>().release();
    return clock;
}

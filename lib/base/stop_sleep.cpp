/*
 * Both public waits run one stepping loop and differ only in the stop condition they pass to it.
 */
#include "base/stop_sleep.h"

#include <algorithm>
#include <functional>

#include "base/clock.h"
#include "base/settings.h"

namespace {

bool SleepUnless(std::chrono::nanoseconds duration, const std::function<bool()>& stopped) {
    constexpr std::chrono::nanoseconds kStep = std::chrono::seconds(1);
    // A wait of 2.5 s is slept as 1 s, 1 s and 0.5 s. The stop is tested only before a step, so
    // one set during the last step still yields true, as does a zero duration.
    while (duration > std::chrono::nanoseconds::zero()) {
        if (stopped()) return false;
        const std::chrono::nanoseconds step = std::min(duration, kStep);
        ClockSleep(step);
        duration -= step;
    }
    return true;
}

}  // namespace

bool SleepWhileRunning(std::chrono::nanoseconds duration, const std::atomic<bool>& bRunning) {
    return SleepUnless(duration, [&bRunning] { return !bRunning.load(); });
}

bool SleepUnlessExiting(std::chrono::nanoseconds duration, const std::atomic<bool>* pRunning) {
    return SleepUnless(
        duration, [pRunning] { return g_bExitProgram.load() || (pRunning && !pRunning->load()); });
}

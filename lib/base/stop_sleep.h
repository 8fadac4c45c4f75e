#pragma once
// Waits that a stop cuts short. Every timed wait of the daemon, the engine and the drivers
// sleeps through the clock seam at most one second at a time and tests its stop before each
// step, so that a stop is never held up by more than the step under way.

#include <atomic>
#include <chrono>

// Sleeps `duration` in steps of at most one second while `bRunning` is set; true when the
// whole duration was slept, false when the flag was found cleared first.
bool SleepWhileRunning(std::chrono::nanoseconds duration, const std::atomic<bool>& bRunning);

// The same, ending once the process exit flag (g_bExitProgram) is set or, when given,
// `*pRunning` is cleared.
bool SleepUnlessExiting(std::chrono::nanoseconds duration,
                        const std::atomic<bool>* pRunning = nullptr);

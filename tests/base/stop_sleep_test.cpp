// Waits that a stop cuts short: steps of at most a second, the flag tested before each.

#include "base/stop_sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/settings.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

// The exit flag is global to the process, so it is cleared on every way out of a scope, or a later
// wait would start already stopped.
struct ExitFlagReset {
    ~ExitFlagReset() { g_bExitProgram = false; }
};

// Selects both the function called and the flag that the stop changes; the two UnlessExiting forms
// make the same call.
enum class Form { WhileRunning, UnlessExitingRunFlag, UnlessExitingExitFlag };

struct Case {
    const char* name;
    Form form;
    std::chrono::nanoseconds duration;
    int iStopAfterStep;  // the stop comes after this many steps; -1: never, 0: before the wait
    bool bWhole;
    std::vector<std::chrono::nanoseconds> steps;
};

// A wait counts as whole once its full time has passed: in "cleared during the last step" the flag
// falls after the second of two seconds, and the result is still true.
const Case kCases[] = {
    {"whole wait in steps of a second", Form::WhileRunning, 2500ms, -1, true, {1s, 1s, 500ms}},
    {"run flag cleared midway", Form::WhileRunning, 30s, 2, false, {1s, 1s}},
    {"run flag already cleared", Form::WhileRunning, 16s, 0, false, {}},
    {"cleared during the last step", Form::WhileRunning, 2s, 2, true, {1s, 1s}},
    {"a short wait is one step", Form::UnlessExitingRunFlag, 300ms, -1, true, {300ms}},
    {"task's run flag cleared", Form::UnlessExitingRunFlag, 16s, 1, false, {1s}},
    {"process exit flag set", Form::UnlessExitingExitFlag, 16s, 3, false, {1s, 1s, 1s}},
};

TEST(StopSleep, StepsOfASecondEndingAtTheStop) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ExitFlagReset reset;
        FakeClock clock;
        std::atomic<bool> running{true};
        std::vector<std::chrono::nanoseconds> steps;
        auto stop = [&] {
            if (c.form == Form::UnlessExitingExitFlag) {
                g_bExitProgram = true;
            } else {
                running = false;
            }
        };
        // The hook counts from one, so a stop before the wait has to be made here.
        if (c.iStopAfterStep == 0) stop();
        // The step is recorded before the count is compared, so a value of 2 stops right after the
        // second step, and -1 matches no count.
        clock.SetSleepHook([&](std::chrono::nanoseconds slept) {
            steps.push_back(slept);
            if (static_cast<int>(steps.size()) == c.iStopAfterStep) stop();
        });
        const bool whole = c.form == Form::WhileRunning ? SleepWhileRunning(c.duration, running)
                                                        : SleepUnlessExiting(c.duration, &running);
        // The hook refers to steps and stop, which are destroyed before clock is.
        clock.SetSleepHook(nullptr);
        EXPECT_EQ(whole, c.bWhole);
        EXPECT_EQ(steps, c.steps);
    }
}

TEST(StopSleep, OnlyTheExitingFormHeedsTheExitFlag) {
    ExitFlagReset reset;
    FakeClock clock;
    std::atomic<bool> running{true};
    g_bExitProgram = true;
    EXPECT_TRUE(SleepWhileRunning(3s, running));
    EXPECT_EQ(clock.TotalSlept(), 3s);
    EXPECT_FALSE(SleepUnlessExiting(3s));
    // The total is unchanged from the first wait, so the refused one slept for no time at all.
    EXPECT_EQ(clock.TotalSlept(), 3s);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "net/api_queries_limiter.h"
#include "net/bandwidth_limiter.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct GrantCase {
    const char* name;
    double rateKiB;
    uint64_t pushBack;  // bytes put in the bucket before the wait
    milliseconds wait;  // idle time before the request
    uint64_t size;
    uint64_t count;
    uint64_t granted;
    uint64_t left;  // bytes a follow-up request for single bytes gets at once
};

TEST(BandwidthLimiter, GrantsFollowTheBucket) {
    const GrantCase cases[] = {
        {"unlimited", 0, 0, milliseconds(0), 4096, 10, 10, 1000000},
        {"refill after 0.1 s", 100, 0, milliseconds(100), 1, 16384, 10240, 0},
        {"full after two idle seconds", 100, 0, milliseconds(2500), 1, 300000, 204800, 0},
        {"two whole items", 100, 10000, milliseconds(0), 4096, 10, 2, 1808},
        {"never a partial item", 100, 4000, milliseconds(0), 4096, 10, 0, 4000},
        {"push back capped at capacity", 1, 1000000, milliseconds(0), 1, 10000000, 2048, 0},
        {"zero size", 100, 4000, milliseconds(0), 0, 10, 0, 4000},
        {"zero count", 100, 4000, milliseconds(0), 4096, 0, 0, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        BandwidthLimiter limiter;
        limiter.SetBandwidth(c.rateKiB);
        limiter.PushBack(c.pushBack);
        clock.Advance(c.wait);
        EXPECT_EQ(limiter.GetAvailableSize(c.size, c.count), c.granted);
        const uint64_t rest = c.rateKiB == 0 ? 1000000 : c.left;
        EXPECT_EQ(limiter.GetAvailableSize(1, 1000000), rest);
    }
}

TEST(BandwidthLimiter, CapacityIsTwoSecondsAndRaisingFromZeroFindsARefilledBucket) {
    FakeClock clock;
    BandwidthLimiter limiter;
    clock.Advance(seconds(1));
    limiter.SetBandwidth(1);  // 1024 B/s, capacity 2048
    EXPECT_EQ(limiter.GetAvailableSize(1, 100000), 1024u);
    clock.Advance(seconds(10));
    EXPECT_EQ(limiter.GetAvailableSize(1, 100000), 2048u);
}

TEST(BandwidthLimiter, AWallClockSteppedBackDoesNotDrainTheBucket) {
    FakeClock clock(1700000000);
    BandwidthLimiter limiter;
    limiter.SetBandwidth(100);
    limiter.PushBack(5000);
    clock.SetWall(1700000000 - 60);
    EXPECT_EQ(limiter.GetAvailableSize(1, 100000), 5000u);
}

// Transfers ask for grants while the owner changes the rate; every grant stays within what
// was asked, and the rate is never read half-written (ThreadSanitizer checks the reads).
TEST(BandwidthLimiter, RateChangesWhileTransfersAskForGrants) {
    BandwidthLimiter limiter;
    std::atomic<bool> bStop{false};
    std::atomic<bool> bOverGranted{false};
    std::vector<std::thread> transfers;
    for (int t = 0; t < 3; ++t) {
        transfers.emplace_back([&] {
            while (!bStop) {
                uint64_t granted = limiter.GetAvailableSize(512, 4);
                if (granted > 4) bOverGranted = true;
                limiter.PushBack(granted * 512 / 2);
            }
        });
    }
    for (int i = 0; i < 20000; ++i) limiter.SetBandwidth(i % 3 == 0 ? 0 : 50 + i % 7);
    bStop = true;
    for (auto& transfer : transfers) transfer.join();
    EXPECT_FALSE(bOverGranted);
}

class APIQueriesLimiterTest : public ::testing::Test {
  protected:
    void TearDown() override { g_bExitProgram = false; }

    // Admission times of `calls` calls made one after the other.
    static std::vector<time_t> Admissions(APIQueriesLimiter& limiter, int calls) {
        std::vector<time_t> times;
        for (int i = 0; i < calls; ++i) {
            limiter.GetAPIQueries();
            times.push_back(ClockTime());
        }
        return times;
    }

    FakeClock clock{1700000000};
};

TEST_F(APIQueriesLimiterTest, SpacesAndCountsCallsInTheWindow) {
    const time_t t = ClockTime();
    struct Case {
        int max, period, calls;
        std::vector<time_t> offsets;
    };
    const Case cases[] = {
        // iPeriod / iQuota is 0: one call per second, the allowance is never reached.
        {400, 200, 4, {0, 1, 2, 3}},
        // Three calls count in the window at t + 2, the fourth waits for t + 3.
        {3, 2, 4, {0, 1, 2, 3}},
        // At least ten seconds apart.
        {6, 65, 3, {0, 10, 20}},
        // Window full: the next call waits until the first one leaves it (t + 10 + 1).
        {2, 10, 3, {0, 5, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max) + "/" + std::to_string(c.period));
        clock.SetWall(t);
        APIQueriesLimiter limiter(c.max, c.period);
        auto times = Admissions(limiter, c.calls);
        for (auto& admitted : times) admitted -= t;
        EXPECT_EQ(times, c.offsets);
    }
}

TEST_F(APIQueriesLimiterTest, TriggerCutsToSeventyPercentOfTheThreadsLoadAndRegainsSlowly) {
    APIQueriesLimiter limiter(400, 200);
    Admissions(limiter, 101);  // the last one admitted with 100 calls in the window
    LogCapture log;
    limiter.TriggerAPIQueriesLimit();
    EXPECT_EQ(limiter.GetQuota(), 81);  // max(min(400, 70), 400 / 5 + 1)
    EXPECT_NE(log.Text().find("APIQuota TriggerAPIQueriesLimit @ 101 set to 81"),
              std::string::npos);
    limiter.TriggerAPIQueriesLimit();
    EXPECT_EQ(limiter.GetQuota(), 70);  // min(81, 70), floor 81 / 5 + 1 = 17

    APIQueriesLimiter copy(limiter);  // full allowance, nothing recorded
    EXPECT_EQ(copy.GetQuota(), 400);
    EXPECT_EQ(copy.GetAPICurrentQueriesSize(), 0);
}

TEST_F(APIQueriesLimiterTest, RegainsOneCallPerStepAndSpacesByTheCutAllowance) {
    APIQueriesLimiter limiter(400, 200);
    limiter.GetAPIQueries();
    limiter.TriggerAPIQueriesLimit();  // count 0: uses the window's 1 call -> floor 81
    ASSERT_EQ(limiter.GetQuota(), 81);
    const time_t t = ClockTime();
    limiter.GetAPIQueries();  // 200 / 81 = 2 s apart; step 200 / 81 + 1 = 3 s
    EXPECT_EQ(ClockTime() - t, 2);
    EXPECT_EQ(limiter.GetQuota(), 81);
    clock.Advance(seconds(1));
    limiter.GetAPIQueries();
    EXPECT_EQ(limiter.GetQuota(), 82);
}

// A few throttling replies cut the allowance to a handful of calls a window; a window
// without another one gives the whole allowance back instead of a call per step.
TEST_F(APIQueriesLimiterTest, AQuietWindowGivesTheWholeAllowanceBack) {
    APIQueriesLimiter limiter(400, 200);
    limiter.GetAPIQueries();
    for (int i = 0; i < 3; ++i) limiter.TriggerAPIQueriesLimit();
    ASSERT_EQ(limiter.GetQuota(), 4);  // 400 -> 81 -> 17 -> 4
    clock.Advance(seconds(199));
    limiter.GetAPIQueries();
    EXPECT_LT(limiter.GetQuota(), 400);
    clock.Advance(seconds(1));
    const time_t t = ClockTime();
    Admissions(limiter, 5);
    EXPECT_EQ(limiter.GetQuota(), 400);
    EXPECT_LE(ClockTime() - t, 5);

    // A trigger during the window starts it again.
    limiter.TriggerAPIQueriesLimit();
    clock.Advance(seconds(150));
    limiter.TriggerAPIQueriesLimit();
    clock.Advance(seconds(150));
    limiter.GetAPIQueries();
    EXPECT_LT(limiter.GetQuota(), 400);
}

// A caller whose task stopped or whose transfer was aborted leaves the wait.
TEST_F(APIQueriesLimiterTest, AStoppedCallerLeavesTheWait) {
    APIQueriesLimiter limiter(1, 100);
    limiter.GetAPIQueries();
    bool bStopped = false;
    clock.SetSleepHook([&](std::chrono::nanoseconds) { bStopped = true; });
    const int before = clock.SleepCount();
    EXPECT_THROW(limiter.GetAPIQueries([&] { return bStopped; }), std::runtime_error);
    EXPECT_EQ(clock.SleepCount() - before, 1);
    clock.SetSleepHook(nullptr);
}

TEST_F(APIQueriesLimiterTest, TriggerUsesTheCallingThreadsLastCall) {
    APIQueriesLimiter limiter(400, 200);
    Admissions(limiter, 120);                             // main thread's last call counted 119
    std::thread other([&] { limiter.GetAPIQueries(); });  // counted 120
    other.join();
    limiter.TriggerAPIQueriesLimit();
    EXPECT_EQ(limiter.GetQuota(), 83);  // trunc(0.7 * 119)

    APIQueriesLimiter empty(400, 200);
    std::thread stranger([&] { empty.TriggerAPIQueriesLimit(); });
    stranger.join();
    EXPECT_EQ(empty.GetQuota(), 81);  // empty window: 400 / 5 + 1
}

TEST_F(APIQueriesLimiterTest, ExitFlagEndsAWaitingCallOnly) {
    APIQueriesLimiter limiter(1, 100);
    g_bExitProgram = true;
    EXPECT_NO_THROW(limiter.GetAPIQueries());  // admitted at once
    g_bExitProgram = false;

    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() == 3) g_bExitProgram = true;
    });
    const int before = clock.SleepCount();
    try {
        limiter.GetAPIQueries();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Program is exiting.");
    }
    EXPECT_EQ(clock.SleepCount() - before, 3);  // no sleep after the flag was seen
    EXPECT_EQ(limiter.GetAPICurrentQueriesSize(), 1);
}

TEST_F(APIQueriesLimiterTest, AWallClockSteppedBackNeverTakesTheAllowanceBelowOne) {
    APIQueriesLimiter limiter(10, 10);
    limiter.TriggerAPIQueriesLimit();
    ASSERT_EQ(limiter.GetQuota(), 3);
    clock.SetWall(ClockTime() - 100);
    limiter.GetAPIQueries();  // would wait for ever with a negative allowance
    EXPECT_GE(limiter.GetQuota(), 1);
}

}  // namespace

namespace {

// A clock corrected backwards (an NAS that booted with a wrong time) must not stop the
// account's calls until the clock has caught up with the calls made before.
TEST_F(APIQueriesLimiterTest, AWallClockSteppedBackDelaysCallsByOneWindowAtMost) {
    APIQueriesLimiter limiter(3, 2);
    limiter.GetAPIQueries();
    clock.SetWall(ClockTime() - 3600);
    const time_t before = ClockTime();
    limiter.GetAPIQueries();
    EXPECT_LE(ClockTime() - before, 2);
    EXPECT_EQ(limiter.GetAPICurrentQueriesSize(), 2);
}

}  // namespace

#include "net/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/settings.h"
#include "fake_clock.h"

namespace {

using std::chrono::seconds;

// Tue, 15 Dec 2026 13:00:00 GMT.
constexpr time_t kNow = 1797339600;

class ThrottleTest : public ::testing::Test {
  protected:
    void TearDown() override { g_bExitProgram = false; }

    // What one reply leads to on a fresh rule: whether it was waited out, how long, and how
    // often the pacer heard of it.
    struct Outcome {
        bool bWaited;
        seconds slept;
        int iPacerCalls;
    };
    Outcome Meet(int status, const Throttle::Headers& headers,
                 std::optional<int> serviceSeconds = std::nullopt) {
        clock.SetWall(kNow);  // dates are read against the same now in every case
        int pacer = 0;
        Throttle throttle([&pacer] { ++pacer; }, &bRunning);
        const auto before = clock.TotalSlept();
        const bool waited = throttle.WaitOut(status, headers, serviceSeconds);
        return {waited, std::chrono::duration_cast<seconds>(clock.TotalSlept() - before), pacer};
    }

    FakeClock clock{kNow};
    std::atomic<bool> bRunning{true};
};

TEST_F(ThrottleTest, WaitsWhatTheServiceAsksFor) {
    struct Case {
        const char* name;
        int status;
        Throttle::Headers headers;
        std::optional<int> service;
        bool bWaited;
        int slept;
    };
    const Case cases[] = {
        {"seconds", 429, {{"Retry-After", "7"}}, std::nullopt, true, 7},
        {"date", 429, {{"Retry-After", "Tue, 15 Dec 2026 13:00:40 GMT"}}, std::nullopt, true, 40},
        {"lower-case name", 429, {{"retry-after", "3"}}, std::nullopt, true, 3},
        {"503 with the header", 503, {{"Retry-After", "5"}}, std::nullopt, true, 5},
        {"service field alone", 429, {}, 9, true, 9},
        {"service field longer", 429, {{"Retry-After", "3"}}, 9, true, 9},
        {"header longer", 429, {{"Retry-After", "12"}}, 2, true, 12},
        // Never a tight loop of refused requests.
        {"zero", 429, {{"Retry-After", "0"}}, std::nullopt, true, 1},
        {"date gone by", 429, {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 0, true, 1},
        // Unreadable: as if absent, the first step of the growing wait.
        {"unreadable", 429, {{"Retry-After", "soon"}}, std::nullopt, true, 1},
        {"no header", 429, {}, std::nullopt, true, 1},
        {"503 alone is an outage", 503, {}, std::nullopt, false, 0},
        {"other status", 500, {{"Retry-After", "5"}}, std::nullopt, false, 0},
        {"success", 200, {{"Retry-After", "5"}}, 5, false, 0},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Meet(c.status, c.headers, c.service);
        EXPECT_EQ(outcome.bWaited, c.bWaited) << c.name;
        EXPECT_EQ(outcome.slept.count(), c.slept) << c.name;
        EXPECT_EQ(outcome.iPacerCalls, c.bWaited ? 1 : 0) << c.name;
    }
}

TEST_F(ThrottleTest, WaitWithoutHeaderGrowsToItsCap) {
    Throttle throttle({}, &bRunning);
    std::vector<long> waits;
    for (int i = 0; i < 9; ++i) {
        const auto before = clock.TotalSlept();
        ASSERT_TRUE(throttle.WaitOut(429, {}));
        waits.push_back(std::chrono::duration_cast<seconds>(clock.TotalSlept() - before).count());
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
}

TEST_F(ThrottleTest, FifteenMinutesInAllEndAsAThrottledTry) {
    const auto throttled = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::system_error& error) {
            return error.code().value() == kThrottled && IsThrottledError(error);
        }
        return false;
    };

    // Asked for more than the bound at once: no wait at all.
    Throttle once({}, &bRunning);
    EXPECT_TRUE(throttled([&] { once.WaitOut(429, {{"Retry-After", "901"}}); }));
    EXPECT_EQ(clock.TotalSlept(), seconds(0));

    // The bound itself is waited; the next wait would pass it.
    Throttle twice({}, &bRunning);
    EXPECT_TRUE(twice.WaitOut(429, {{"Retry-After", "900"}}));
    EXPECT_EQ(clock.TotalSlept(), seconds(900));
    EXPECT_TRUE(throttled([&] { twice.WaitOut(429, {{"Retry-After", "1"}}); }));
    EXPECT_EQ(clock.TotalSlept(), seconds(900));

    // A service that never names a wait is given up on too.
    Throttle growing({}, &bRunning);
    EXPECT_TRUE(throttled([&] {
        for (;;) growing.WaitOut(429, {});
    }));
    EXPECT_LE(clock.TotalSlept(), seconds(900 + 900));

    EXPECT_FALSE(IsThrottledError(std::system_error(EBUSY + 1, std::system_category())));
    EXPECT_FALSE(IsThrottledError(std::runtime_error("throttled")));
}

TEST_F(ThrottleTest, StopEndsTheWaitWithinASecond) {
    for (const bool bTaskStop : {true, false}) {
        SCOPED_TRACE(bTaskStop ? "task's run flag" : "process exit");
        bRunning = true;
        g_bExitProgram = false;
        Throttle throttle({}, &bRunning);
        const auto before = clock.TotalSlept();
        clock.SetSleepHook([&](std::chrono::nanoseconds) {
            if (clock.TotalSlept() - before >= std::chrono::milliseconds(2500)) {
                if (bTaskStop) {
                    bRunning = false;
                } else {
                    g_bExitProgram = true;
                }
            }
        });
        try {
            throttle.WaitOut(429, {{"Retry-After", "600"}});
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error&) {
            ADD_FAILURE() << "a stop is not a throttled try";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Program is exiting.");
        }
        clock.SetSleepHook({});
        EXPECT_LE(clock.TotalSlept() - before, seconds(4));
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "fake_clock.h"
#include "net/retry_after.h"

namespace {

// Tue, 15 Dec 2026 13:00:00 GMT.
constexpr time_t kNow = 1797339600;

TEST(RetryAfter, SecondsOrADateElseAbsent) {
    FakeClock clock(kNow);
    struct Case {
        const char* value;
        std::optional<int> wait;
    };
    const Case cases[] = {
        {"30", 30},
        {"0", 0},
        {" \t30 \t", 30},
        {"2147483647", INT_MAX},
        // Too long to count, or not a plain number: as if the header were absent.
        {"2147483648", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"30s", std::nullopt},
        {"3 0", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        // The three date forms, 40 s ahead.
        {"Tue, 15 Dec 2026 13:00:40 GMT", 40},
        {"Tuesday, 15-Dec-26 13:00:40 GMT", 40},
        {"Tue Dec 15 13:00:40 2026", 40},
        {"Sat Jan  2 00:00:00 2027", 1508400},
        {"Thu, 31 Dec 2026 23:59:60 GMT", 1422000},  // a leap second
        {"Tue, 29 Feb 2028 13:00:00 GMT", 38102400},
        // A date past is no wait of its own.
        {"Tue, 15 Dec 2026 12:59:59 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Tue, 01 Jan 0000 00:00:00 GMT", 0},
        // Two-digit years: up to 50 years ahead, else the century before.
        {"Tuesday, 15-Dec-76 13:00:00 GMT", 1577923200},
        {"Wednesday, 15-Dec-77 13:00:00 GMT", 0},
        // Dates that are not dates.
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 13:00:40 UTC", std::nullopt},
        {"Tue, 15 Dec 2026 13:00:40 GMT junk", std::nullopt},
        {"tue, 15 dec 2026 13:00:40 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 13:00:40", std::nullopt},
        {"Tue, 5 Dec 2026 13:00:40 GMT", std::nullopt},
        {"Sun, 29 Feb 2027 13:00:00 GMT", std::nullopt},
        {"Tue, 31 Apr 2026 13:00:00 GMT", std::nullopt},
        {"Tue, 00 Dec 2026 13:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 24:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 13:60:00 GMT", std::nullopt},
        {"Tue, 15 Abc 2026 13:00:00 GMT", std::nullopt},
        {"Tue Dec 15 13:00:40", std::nullopt},
        {"Tue Dec 5 13:00:40 2026", std::nullopt},
        {"Tue,", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ParseRetryAfter(c.value), c.wait);
    }
}

TEST(RetryAfter, ADateIsCountedFromTheClockSeam) {
    FakeClock clock(kNow);
    EXPECT_EQ(ParseRetryAfter("Tue, 15 Dec 2026 13:01:00 GMT"), 60);
    clock.Advance(std::chrono::seconds(45));
    EXPECT_EQ(ParseRetryAfter("Tue, 15 Dec 2026 13:01:00 GMT"), 15);
    EXPECT_EQ(ParseRetryAfter("60"), 60);
}

}  // namespace

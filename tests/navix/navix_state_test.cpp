// The address state of one Navix id: what it hands out, its back-off and its tunnel-restart
// rule, on the fake clock; the id check and the lookup's time text.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "log_capture.h"
#include "navix/navix_url.h"
#include "temp_dir.h"

namespace {

class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* previous = getenv("TZ");
        bHadPrevious = previous != nullptr;
        if (previous) strPrevious = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (bHadPrevious) {
            setenv("TZ", strPrevious.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool bHadPrevious = false;
    std::string strPrevious;
};

// A child that lives until it is killed, reaped by the test.
pid_t StartSleeper() {
    char program[] = "/bin/sleep";
    char argument[] = "600";
    char* argv[] = {program, argument, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, envp), 0);
    return pid;
}

}  // namespace

TEST(NavixId, OnlyLettersDigitsAndDashesUpToOneLabel) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"abc-123", true},
        {"A", true},
        {std::string(63, 'x'), true},
        {"", false},
        {std::string(64, 'x'), false},
        {"a/b", false},
        {"a?b", false},
        {"a#b", false},
        {"evil.example:443/x?", false},
        {"a.b", false},
        {"a b", false},
        {"a_b", false},
        {"%41", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(IsValidNavixId(id), valid) << id;
}

TEST(NavixLookup, KeepTimeIsReadAsUtcWhateverTheZone) {
    // Asia/Tokyo and America/New_York in the POSIX form, which needs no zone files.
    for (const char* zone : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0"}) {
        ZoneScope scope(zone);
        SCOPED_TRACE(zone);
        EXPECT_EQ(GetLatestKeepTimeStamp("2024-03-01 12:00:00"), 1709294400);
        // New York is on daylight saving time in July.
        EXPECT_EQ(GetLatestKeepTimeStamp("2024-07-01 12:00:00"), 1719835200);
    }
    // A text that does not parse is no error.
    EXPECT_NO_THROW(GetLatestKeepTimeStamp("yesterday"));
}

TEST(NavixUrlState, HandsOutTheFirstAddressThatApplies) {
    struct Case {
        const char* name;
        std::string direct;
        bool directVerify;
        bool tunnelUp;
        std::string relay;
        std::string url;
        bool verify;
        std::string pin;
    };
    const std::string pin = "sha256//AAAA";
    const std::vector<Case> cases = {
        {"lan https", "https://192.168.1.20:443", false, false, "", "https://192.168.1.20:443",
         false, pin},
        {"lan http", "http://192.168.1.20:80", false, false, "", "http://192.168.1.20:80", false,
         ""},
        // The device's own address is held to its key however it is verified.
        {"wan", "https://203.0.113.5:443", true, false, "", "https://203.0.113.5:443", true, pin},
        {"direct before tunnel", "https://203.0.113.5:443", true, true, "",
         "https://203.0.113.5:443", true, pin},
        {"tunnel before relay", "", true, true, "https://relay.example", "http://127.0.0.1:5000",
         false, ""},
        {"relay", "", true, false, "https://relay.example", "https://relay.example", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NavixUrl entry;
        entry.strDirectURL = c.direct;
        entry.bDirectVerifySSL = c.directVerify;
        entry.bWebRtcConnected = c.tunnelUp;
        entry.strWebRtcURL = "http://127.0.0.1:5000";
        entry.strWebRelayURL = c.relay;
        entry.strDeviceKey = pin;
        EXPECT_TRUE(entry.HasURL());
        const HmxUrl url = entry.GetHMXURL();
        EXPECT_EQ(url.strUrl, c.url);
        EXPECT_EQ(url.bVerifySSL, c.verify);
        EXPECT_EQ(url.strPin, c.pin);
    }
    NavixUrl empty;
    EXPECT_FALSE(empty.HasURL());
    EXPECT_THROW(
        {
            try {
                empty.GetHMXURL();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "No URL available.");
                throw;
            }
        },
        std::runtime_error);
}

TEST(NavixUrlState, BackoffEndsAtTheDeadlineSecond) {
    FakeClock clock(1700000000);
    NavixUrl entry;
    EXPECT_FALSE(entry.IsBackoffWaiting());
    entry.tBackoffTime = 1700000010;
    clock.SetWall(1700000009);
    EXPECT_TRUE(entry.IsBackoffWaiting());
    clock.SetWall(1700000010);
    EXPECT_FALSE(entry.IsBackoffWaiting());
    entry.iFailedCount = 3;
    entry.tBackoffTime = 1700000090;
    entry.ResetBackoff();
    EXPECT_EQ(entry.iFailedCount, 0);
    EXPECT_FALSE(entry.IsBackoffWaiting());
}

// Failed searches (here: no lookup address, which fails before any request) draw their
// back-off from the ranges of the failure count, through the injected random source.
TEST(NavixUrlState, BackoffRangesGrowWithEachFailedSearchUpToSixtyFour) {
    TestAppDir app;
    WriteTextFile(app.EtcPath() + "/services.json", R"({"navix": {"client_secret": "s"}})");
    FakeClock clock(1700000000);
    std::vector<std::pair<int, int>> draws;
    NavixSeams seams;
    seams.strKeyStore = app.Path() + "/navix_keys.json";
    seams.fnDraw = [&](int low, int high) {
        draws.emplace_back(low, high);
        return high;
    };
    NavixUrl entry(seams);
    const std::vector<std::pair<int, int>> expected = {{2, 4},   {4, 8},   {8, 16},
                                                       {16, 32}, {32, 64}, {32, 64}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_THROW(entry.Connect("device-1"), std::runtime_error);
        EXPECT_EQ(entry.iFailedCount, static_cast<int>(i + 1));
        EXPECT_EQ(entry.tBackoffTime, 1700000000 + expected[i].second);
        EXPECT_TRUE(entry.IsBackoffWaiting());
    }
    EXPECT_EQ(draws, expected);
    // The production source stays inside its range.
    for (int i = 0; i < 200; ++i) {
        const int drawn = DrawUniform(32, 64);
        EXPECT_GE(drawn, 32);
        EXPECT_LE(drawn, 64);
    }
}

TEST(NavixUrlState, TunnelRestartWaitsThirtySecondsShiftedByTheFailures) {
    FakeClock clock(1700000000);
    NavixUrl entry;
    entry.strWebRelayURL = "https://relay.example";
    for (int failures = 0; failures <= 6; ++failures) {
        SCOPED_TRACE(failures);
        entry.iWebRtcFailedCount = failures;
        entry.tWebRtcStartTime = 1700000000 - (30 << failures);
        EXPECT_FALSE(entry.IsWebRtcRestartDue());
        clock.Advance(std::chrono::seconds(1));
        EXPECT_TRUE(entry.IsWebRtcRestartDue());
        clock.SetWall(1700000000);
    }
    entry.tWebRtcStartTime = 0;
    entry.bWebRtcConnected = true;
    EXPECT_FALSE(entry.IsWebRtcRestartDue());
    entry.bWebRtcConnected = false;
    entry.strDirectURL = "https://203.0.113.5:443";
    EXPECT_FALSE(entry.IsWebRtcRestartDue());
}

TEST(NavixUrlState, ResetKillsAndForgetsTheChildButKeepsCountsAndKey) {
    std::vector<pid_t> killed;
    NavixSeams seams;
    seams.fnKilled = [&](pid_t pid) { killed.push_back(pid); };
    const pid_t child = StartSleeper();
    ASSERT_GT(child, 0);
    {
        NavixUrl entry(seams);
        entry.strNavix = "device-1";
        entry.strDirectURL = "https://192.168.1.20:443";
        entry.iWebRtcPid = child;
        entry.strWebRtcURL = "http://127.0.0.1:5000";
        entry.bWebRtcConnected = true;
        entry.iFailedCount = 2;
        entry.iWebRtcFailedCount = 3;
        entry.strDeviceKey = "sha256//AAAA";
        entry.Reset();
        EXPECT_EQ(killed, std::vector<pid_t>{child});
        EXPECT_EQ(entry.iWebRtcPid, -1);
        EXPECT_FALSE(entry.HasURL());
        EXPECT_TRUE(entry.strWebRtcURL.empty());
        EXPECT_EQ(entry.iFailedCount, 2);
        EXPECT_EQ(entry.iWebRtcFailedCount, 3);
        EXPECT_EQ(entry.strDeviceKey, "sha256//AAAA");
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The destructor of an entry that no longer records the child sent nothing more.
    EXPECT_EQ(killed.size(), 1u);
}

TEST(NavixUrlState, DestroyingAnEntryKillsAndReapsItsChild) {
    std::vector<pid_t> killed;
    NavixSeams seams;
    seams.fnKilled = [&](pid_t pid) { killed.push_back(pid); };
    const pid_t child = StartSleeper();
    ASSERT_GT(child, 0);
    LogCapture log;
    {
        NavixUrl entry(seams);
        entry.strNavix = "device-1";
        entry.iWebRtcPid = child;
    }
    EXPECT_EQ(killed, std::vector<pid_t>{child});
    // Reaped by the destructor: nothing is left to wait for.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    const std::string text = log.Text();
    EXPECT_NE(text.find("device-1 ~NavixUrl()"), std::string::npos);
    // Its end is told with the signal that ended it.
    EXPECT_NE(text.find("velmira_rtc " + std::to_string(child) + " ended, signal 9"),
              std::string::npos)
        << text;
}

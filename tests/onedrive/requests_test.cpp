#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "driver_test.h"
#include "log_capture.h"

namespace {

using OneDriveRequestsTest = OneDriveDriverTest;

const std::string kRoot = "GET /v1.0/me/drive/items/root";

// The waits that the throttling rule announced, in seconds.
std::vector<int> AnnouncedWaits(const std::string& log) {
    std::vector<int> waits;
    const std::string marker = "throttled, waiting ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        int wait = 0;
        if (sscanf(log.c_str() + at, "throttled, waiting %ds", &wait) == 1) {
            waits.push_back(wait);
        }
    }
    return waits;
}

// A refused token is renewed once; the renewed one refused too ends the request as a
// sign-in failure instead of a loop of refreshes.
TEST_F(OneDriveRequestsTest, A401RenewsTheTokenOnceAndASecondIsAuthFailed) {
    Connect();
    fake->AddFault(R"({"path": "/v1.0/me/drive/items/root", "status": 401, "times": -1,
                       "body": {"error": {"code": "InvalidAuthenticationToken",
                                          "message": "Access token has expired."}}})");
    fake->ClearRequests();
    try {
        upDrive->GetFileInfo("root");
        FAIL() << "no exception";
    } catch (const AuthFailed& error) {
        EXPECT_STREQ(error.what(), "Access token has expired.");
    }
    const std::vector<Json> gets = RequestsOf("GET");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_NE(Header(gets[0], "Authorization"), Header(gets[1], "Authorization"));
    std::vector<std::string> refreshes;
    for (const Json& post : RequestsOf("POST")) refreshes.push_back(post["path"].ToString());
    EXPECT_EQ(refreshes, std::vector<std::string>(1, "/common/oauth2/v2.0/token"));

    // One refusal: the renewed token is answered.
    fake->ClearFaults();
    fake->AddFault(R"({"path": "/v1.0/me/drive/items/root", "status": 401, "times": 1})");
    fake->ClearRequests();
    EXPECT_EQ(upDrive->GetFileInfoUncached("root")->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(GraphRequests(), std::vector<std::string>(2, kRoot));

    // A refresh that the token endpoint refuses ends the request at once.
    fake->ClearFaults();
    fake->AddFault(R"({"path": "/v1.0/me/drive/items/x", "status": 401})");
    fake->AddFault(R"({"path": "/common/oauth2/v2.0/token", "status": 400,
                       "body": {"error": "invalid_grant"}})");
    fake->ClearRequests();
    EXPECT_THROW(upDrive->GetFileInfo("x"), AuthFailed);
    EXPECT_EQ(GraphRequests().size(), 1u);
}

// Graph's own reply to a token it stopped taking before its time: one refresh, and the
// request goes through with the new token.
TEST_F(OneDriveRequestsTest, ATokenRefusedEarlyIsRefreshedOnce) {
    Connect();
    fake->Control("onedrive/refuse_token", "{}");
    fake->ClearRequests();
    EXPECT_EQ(upDrive->GetFileInfoUncached("root")->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(GraphRequests(), std::vector<std::string>(2, kRoot));
    EXPECT_EQ(RequestsOf("POST").size(), 1u);
}

TEST_F(OneDriveRequestsTest, ThrottledRequestsWaitAsTheReplyAsks) {
    upOauth = SignIn();
    // Without a wait named, the waits grow to 64 s; past 15 minutes in all the request ends
    // as a throttled try.
    std::vector<int> toTheEnd{1, 2, 4, 8, 16, 32};
    toTheEnd.insert(toTheEnd.end(), 13, 64);
    struct Case {
        const char* name;
        std::string throttle;
        std::vector<int> waits;
        bool answered;
    };
    const std::string root = R"("path": "/v1.0/me/drive/items/root")";
    const Case cases[] = {
        {"seconds", "{" + root + R"(, "retry_after": 30})", {30}, true},
        {"no header", "{" + root + R"(, "retry_after": null, "times": 5})", {1, 2, 4, 8, 16}, true},
        {"one second, three times",
         "{" + root + R"(, "retry_after": 1, "skip": 0, "times": 3})",
         {1, 1, 1},
         true},
        {"a date 40 s ahead", "{" + root + R"(, "retry_after_in": 40})", {40}, true},
        {"a date 40 s ahead, RFC 850 form",
         "{" + root + R"(, "retry_after_in": 40, "date_form": "rfc850"})",
         {40},
         true},
        {"a date 40 s ahead, asctime form",
         "{" + root + R"(, "retry_after_in": 40, "date_form": "asctime"})",
         {40},
         true},
        {"a date past", "{" + root + R"(, "retry_after_in": -100, "times": 2})", {1, 1}, true},
        {"not a number", "{" + root + R"(, "retry_after": "soon", "times": 2})", {1, 2}, true},
        {"throttled to the end", "{" + root + R"(, "retry_after": null, "times": -1})", toTheEnd,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        // A credential of its own: the limiter that the throttling slows starts afresh, and
        // its pacing adds no wait before the first try.
        OneDriveOauth oauth(CurrentUser(), strTokenPath);
        OneDrive drive(oauth, dir.Path());
        clock.Advance(std::chrono::seconds(1));
        // Dates are the fake's: its clock goes with the test's, which the waits moved on.
        SetFakeNow(ClockTime());
        Throttle(c.throttle);
        fake->ClearRequests();
        LogCapture log;
        const auto before = clock.TotalSlept();
        const std::string error = ErrorOf([&] { drive.GetFileInfoUncached("root"); });
        EXPECT_EQ(AnnouncedWaits(log.Text()), c.waits);
        int total = 0;
        for (int wait : c.waits) total += wait;
        EXPECT_GE(clock.TotalSlept() - before, std::chrono::seconds(total));
        EXPECT_EQ(GraphRequests().size(), c.waits.size() + 1);
        if (c.answered) {
            EXPECT_EQ(error, "no error");
        } else {
            // The wait that would pass the bound is not made: the try ends at once.
            EXPECT_EQ(error.rfind("system_error 16: throttled", 0), 0u) << error;
        }
    }
}

// A 503 is throttling only when it says how long to wait; without that it is an outage,
// which the caller reports.
TEST_F(OneDriveRequestsTest, A503IsWaitedOutOnlyWithRetryAfter) {
    Connect();
    Throttle(R"({"path": "/v1.0/me/drive/items/root", "status": 503, "retry_after": 5})");
    fake->ClearRequests();
    LogCapture log;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfoUncached("root"); }), "no error");
    EXPECT_EQ(GraphRequests().size(), 2u);
    EXPECT_EQ(AnnouncedWaits(log.Text()), std::vector<int>{5});

    Throttle(R"({"path": "/v1.0/me/drive/items/root", "status": 503, "retry_after": null})");
    fake->ClearRequests();
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfoUncached("root"); }).rfind("runtime_error: ", 0),
              0u);
    EXPECT_EQ(GraphRequests().size(), 1u);
}

TEST_F(OneDriveRequestsTest, AStopDuringAWaitEndsItWithinASecond) {
    Connect();
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    Throttle(R"({"path": "/v1.0/me/drive/items/root", "retry_after": 30})");
    fake->ClearRequests();
    const auto before = clock.TotalSlept();
    clock.SetSleepHook([&running](std::chrono::nanoseconds) { running = false; });
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfoUncached("root"); }),
              "runtime_error: Program is exiting.");
    EXPECT_LE(clock.TotalSlept() - before, std::chrono::seconds(1));
    EXPECT_EQ(GraphRequests().size(), 1u);
    clock.SetSleepHook(nullptr);

    // The process's stop counts as well.
    running = true;
    Throttle(R"({"path": "/v1.0/me/drive/items/root", "retry_after": 30})");
    clock.SetSleepHook([](std::chrono::nanoseconds) { g_bExitProgram = true; });
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfoUncached("root"); }),
              "runtime_error: Program is exiting.");
}

}  // namespace

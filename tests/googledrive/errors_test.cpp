#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "drive_fixture.h"

namespace {

using ErrorTest = DriveTest;

std::string Item(const std::string& domain, const std::string& message) {
    return R"({"domain": ")" + domain + R"(", "reason": "r", "message": ")" + message + "\"}";
}

TEST_F(ErrorTest, ReadingErrorReplies) {
    upOauth = SignIn();
    struct Case {
        const char* name;
        std::string body;
        std::string defaultMessage;
        std::string message;
        long spacing;  // seconds between the next two calls of the connection
    };
    const Case cases[] = {
        {"no error object", R"({"message": "x"})", "", "", 1},
        {"no error object, download default", R"({"kind": "x"})", "Download file failed. 500",
         "Download file failed. 500", 1},
        {"empty errors", R"({"error": {"errors": [], "code": 400}})", "d", "d", 1},
        {"two items, the last wins, one throttles",
         R"({"error": {"errors": [)" + Item("usageLimits", "first") + "," +
             Item("global", "second") + "]}}",
         "", "second", 2},
        {"two throttling items",
         R"({"error": {"errors": [)" + Item("usageLimits", "a") + "," + Item("usageLimits", "b") +
             "]}}",
         "", "b", 11},
        {"letter case differs", R"({"error": {"errors": [)" + Item("UsageLimits", "m") + "]}}", "",
         "m", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GoogleDriveOauth oauth(CurrentUser(), strTokenPath);  // a limiter of its own
        GoogleDrive drive(oauth, dir.Path(), false);
        EXPECT_EQ(drive.ParseErrorResponse(Json::ParseString(c.body), c.defaultMessage), c.message);
        oauth.GetAPIQueries();
        RecordSleeps();
        oauth.GetAPIQueries();
        long waited = 0;
        for (long s : Sleeps()) waited += s;
        EXPECT_EQ(waited, c.spacing);
        clock.SetSleepHook(nullptr);
    }

    GoogleDrive drive(*upOauth, dir.Path(), false);
    for (const char* body :
         {R"({"error": {"code": 400}})", R"({"error": {"errors": [{"domain": "global"}]}})",
          R"({"error": {"errors": [{"message": "m"}]}})"}) {
        SCOPED_TRACE(body);
        try {
            drive.ParseErrorResponse(Json::ParseString(body), "");
            FAIL();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), 59);
        }
    }
}

TEST_F(ErrorTest, ABodyThatIsNotJsonRaisesTheParseError) {
    Connect();
    clock.Advance(std::chrono::seconds(301));
    fake->AddFault(R"({"path": "/drive/v3/about", "status": 502,
                       "body": "<html><body>Bad gateway</body></html>"})");
    fake->ClearRequests();
    try {
        upDrive->GetTotalSpace();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "json_tokener_parse error.");
    }
    EXPECT_EQ(DriveRequests().size(), 1u);
}

}  // namespace

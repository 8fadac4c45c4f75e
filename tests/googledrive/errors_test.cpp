#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "drive_fixture.h"
#include "net/file_media.h"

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
    };
    const Case cases[] = {
        {"no error object", R"({"message": "x"})", "", ""},
        {"no error object, download default", R"({"kind": "x"})", "Download file failed. 500",
         "Download file failed. 500"},
        {"empty errors", R"({"error": {"errors": [], "code": 400}})", "d", "d"},
        {"two items, the last wins",
         R"({"error": {"errors": [)" + Item("usageLimits", "first") + "," +
             Item("global", "second") + "]}}",
         "", "second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GoogleDriveOauth oauth(CurrentUser(), strTokenPath);  // a limiter of its own
        GoogleDrive drive(oauth, dir.Path(), false);
        EXPECT_EQ(drive.ParseErrorResponse(Json::ParseString(c.body), c.defaultMessage), c.message);
        // Throttling is the request's to wait out: reading a reply leaves the pace alone.
        oauth.GetAPIQueries();
        RecordSleeps();
        oauth.GetAPIQueries();
        long waited = 0;
        for (long s : Sleeps()) waited += s;
        EXPECT_EQ(waited, 1);
        clock.SetSleepHook(nullptr);
    }

    GoogleDrive drive(*upOauth, dir.Path(), false);
    for (const char* body :
         {R"({"error": {"code": 400}})", R"({"error": {"errors": [{"domain": "global"}]}})"}) {
        SCOPED_TRACE(body);
        try {
            drive.ParseErrorResponse(Json::ParseString(body), "");
            FAIL();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), 59);
        }
    }
}

TEST_F(ErrorTest, ABodyThatIsNotJsonIsToldByItsStatus) {
    Connect();
    clock.Advance(std::chrono::seconds(301));
    fake->AddFault(R"({"path": "/drive/v3/about", "status": 502,
                       "body": "<html><body>Bad gateway</body></html>"})");
    fake->ClearRequests();
    try {
        upDrive->GetTotalSpace();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "HTTP 502");
    }
    EXPECT_EQ(DriveRequests().size(), 1u);

    // A trash whose reply is an empty 503: no parser's words either.
    const std::string id = Create(R"({"name": "t.txt", "content": "x"})").Get("id").ToString();
    fake->AddFault(R"({"method": "PATCH", "path": "/drive/v3/files/)" + id +
                   R"(", "status": 503, "body": ""})");
    try {
        upDrive->Delete(id);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "HTTP 503");
    }
}

// The service's refusals that the engine treats by their cause, each with its own code.
TEST_F(ErrorTest, RefusalsByCause) {
    Connect();
    const std::string outer = CreateFolder("outer");
    const std::string inner = CreateFolder("inner", outer);
    const std::string file = Create(R"({"name": "f.txt", "content": "x"})").Get("id").ToString();
    const std::string source = dir / "big";
    std::ofstream(source, std::ios::binary) << std::string(4096, 'b');
    const struct {
        const char* name;
        std::function<void()> request;
        std::string setup;  // a drive/account rule, or empty
        int code;
    } cases[] = {
        {"folder moved into its own descendant", [&] { upDrive->MoveFile(outer, "outer", inner); },
         "", 22},
        {"folder moved into itself", [&] { upDrive->MoveFile(outer, "outer", outer); }, "", 22},
        {"upload beyond the storage quota",
         [&] {
             File_Media media(source, File_Media::Read);
             upDrive->PutFile(media, "big", "root");
         },
         R"({"limit": 1024, "usage": 0})", 28},
        {"update beyond the storage quota",
         [&] {
             File_Media media(source, File_Media::Read);
             upDrive->UpdateFile(media, file);
         },
         R"({"limit": 1024, "usage": 0})", 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty()) SetAccount(c.setup);
        try {
            c.request();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.code) << error.what();
        }
    }
}

}  // namespace

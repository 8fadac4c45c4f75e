// How the driver meets a service that pushes back: throttling replies (the service's own
// codes in the body, or 429 with "Retry-After" in either form) are waited out and the request
// sent again, an access token refused before its time is renewed once, and refusals are told
// apart by their cause.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test.h"
#include "net/file_media.h"

namespace {

class BaiduPushbackTest : public BaiduDriverTest {
  protected:
    void SetUp() override {
        BaiduDriverTest::SetUp();
        Connect();
        // The driver's waits move the fake's clock, which its request log is written on.
        FollowClock();
    }

    // The first two tries were at least `seconds` apart on the fake's clock.
    static void ExpectSecondTryAfter(const std::vector<Json>& tries, double seconds) {
        ASSERT_GE(tries.size(), 2u);
        EXPECT_GE(tries[1]["at"].ToDouble() - tries[0]["at"].ToDouble(), seconds);
    }

    // One throttling reply of `form` to the next call of `api`.
    void ThrottleOnce(const std::string& api, const std::string& form) {
        fake->Control("baidu/throttle", R"({"api": ")" + api + "\", " + form + "}");
    }

    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::unique_ptr<FileInfo> Upload(const std::string& path, const std::string& content) {
        const std::string source = dir / "source";
        std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
        File_Media media(source, File_Media::Read);
        const size_t slash = path.rfind('/');
        return upDrive->PutFile(media, path.substr(slash + 1),
                                slash == 0 ? "/" : path.substr(0, slash));
    }
};

// Each way the service says "throttled", and the least wait that each asks for.
struct Form {
    const char* name;
    const char* rule;
    double wait;
};
const Form kForms[] = {
    {"errno 31034", R"("errno": 31034)", 1},
    {"429 Retry-After seconds", R"("status": 429, "retry_after": 3)", 3},
    {"429 Retry-After date", R"("status": 429, "retry_after": 3, "retry_after_form": "date")", 3},
};

TEST_F(BaiduPushbackTest, ListingWaitsOutThrottlingThenSucceeds) {
    CreateFile("/d/a.txt", "a");
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        ThrottleOnce("listall", form.rule);
        fake->ClearRequests();
        // The page request itself, below the listing's own retries of failed pages.
        HttpClient page = upDrive->files_list("/d", "");
        Json list = Json::ParseString(page.GetStringResponse())["list"];
        ASSERT_EQ(list.GetArraySize(), 1);
        EXPECT_EQ(list[0]["path"].ToString(), "/d/a.txt");
        ExpectSecondTryAfter(RequestsTo(kMultimedia), form.wait);
    }
}

TEST_F(BaiduPushbackTest, DownloadWaitsOutThrottlingThenSucceeds) {
    // The link host's throttling comes with a status of its own: a 200 there would be taken
    // for the content (and then refused by the size check).
    const Form forms[] = {
        {"429 without Retry-After", R"("status": 429)", 1},
        kForms[1],
        kForms[2],
    };
    int n = 0;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        const std::string path = "/d/f" + std::to_string(++n);
        CreateFile(path, "content of " + path);
        ThrottleOnce("download", form.rule);
        fake->ClearRequests();
        File_Media media;
        upDrive->GetFile(media, path);
        EXPECT_EQ(Read(media.GetFilePath()), "content of " + path);
        ExpectSecondTryAfter(fake->RequestsUnder("/file/"), form.wait);
    }
}

TEST_F(BaiduPushbackTest, UploadWaitsOutThrottlingThenSendsTheWholePart) {
    int n = 0;
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const std::string path = "/u/f" + std::to_string(++n);
        const std::string content = "uploaded " + path;
        ThrottleOnce("precreate", form.rule);
        ThrottleOnce("superfile2", form.rule);
        ThrottleOnce("create", form.rule);
        fake->ClearRequests();
        std::unique_ptr<FileInfo> entry = Upload(path, content);
        EXPECT_EQ(entry->GetSize(), static_cast<int64_t>(content.size()));
        EXPECT_EQ(Content(path)["size"].ToInt64(), entry->GetSize());
        const std::vector<Json> parts = RequestsTo(kSuperfile);
        ExpectSecondTryAfter(parts, form.wait);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_NE(parts[1]["body"].ToString().find(content), std::string::npos);
        ExpectSecondTryAfter(RequestsTo(kFile), form.wait);
    }
}

TEST_F(BaiduPushbackTest, AnEarlyRefusedTokenIsRenewedOnceForEveryKindOfRequest) {
    CreateFile("/d/r.txt", "readable");
    const struct {
        const char* name;
        std::function<void()> request;
    } cases[] = {
        {"listing", [&] { EXPECT_EQ(ReadAll(*upDrive->ListFolder("/d")).size(), 1u); }},
        {"download",
         [&] {
             File_Media media;
             upDrive->GetFile(media, "/d/r.txt");
             EXPECT_EQ(Read(media.GetFilePath()), "readable");
         }},
        {"upload", [&] { EXPECT_EQ(Upload("/d/w.txt", "written")->GetSize(), 7); }},
        {"folder",
         [&] { EXPECT_EQ(upDrive->CreatFolder("sub", "/d")->GetFileType(), FileInfo::Folder); }},
        {"account",
         [&] {
             Advance(std::chrono::seconds(61));
             EXPECT_GT(upDrive->GetTotalSpace(), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = upOauth->Get_AccessToken();
        const int refreshes = Refreshes();
        fake->Control("baidu/refuse_token");
        c.request();
        EXPECT_EQ(Refreshes(), refreshes + 1);
        EXPECT_NE(upOauth->Get_AccessToken(), before);
    }
}

TEST_F(BaiduPushbackTest, ARefusedRenewalOrASecondRefusalIsAuthFailed) {
    CreateFile("/d/r.txt", "readable");
    fake->Control("baidu/refuse_token");
    fake->AddFault(
        std::string(R"({"path": ")") + kToken +
        R"(", "status": 400, "body": {"error": "invalid_grant", "error_description": "refresh token has been used"}})");
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/d"); }).rfind("AuthFailed: ", 0), 0u);
    fake->ClearFaults();

    // The renewed token refused too: one renewal, no more.
    Fault("listall", -6, "access token invalid", 2);
    const int refreshes = Refreshes();
    fake->ClearRequests();
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/d"); }), "AuthFailed: access token invalid");
    EXPECT_EQ(Refreshes(), refreshes + 1);
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 2u);
}

// The service's refusals, each told by its cause.
TEST_F(BaiduPushbackTest, RefusalsByCause) {
    CreateFolder("/d/sub/deeper");
    CreateFile("/d/f.txt", "x");
    const struct {
        const char* api;  // the API that answers `errnoValue`, or "" for none
        int errnoValue;
        std::function<void()> request;
        const char* error;
    } cases[] = {
        {"create", -7, [&] { upDrive->CreatFolder("n", "/d"); },
         "system_error 84: name not allowed by the service: file name or path invalid"},
        {"create", -8, [&] { upDrive->CreatFolder("n", "/d"); },
         "system_error 17: file name or path invalid"},
        {"create", 31061, [&] { upDrive->CreatFolder("n", "/d"); },
         "system_error 17: file name or path invalid"},
        {"create", -10, [&] { Upload("/d/n.txt", "n"); },
         "system_error 28: not enough space: file name or path invalid"},
        {"create", 31112, [&] { Upload("/d/n.txt", "n"); },
         "system_error 28: not enough space: file name or path invalid"},
        {"filemanager", -7, [&] { upDrive->MoveFile("/d/f.txt", "g.txt", ""); },
         "system_error 84: name not allowed by the service: file name or path invalid"},
        {"filemanager", -9, [&] { upDrive->MoveFile("/d/f.txt", "g.txt", ""); },
         "system_error 2: file name or path invalid"},
        {"listall", 31066, [&] { upDrive->ListFolder("/d"); },
         "system_error 2: List folder not exist."},
        {"", 0, [&] { upDrive->MoveFile("/d/sub", "sub", "/d/sub/deeper"); },
         "system_error 22: MoveFile: the folder cannot be moved into itself: /d/sub"},
        {"", 0, [&] { upDrive->MoveFile("/d/sub", "sub", "/d/sub"); },
         "system_error 22: MoveFile: the folder cannot be moved into itself: /d/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.api) + " " + std::to_string(c.errnoValue));
        if (*c.api) Fault(c.api, c.errnoValue, "file name or path invalid");
        fake->ClearRequests();
        EXPECT_EQ(ErrorOf(c.request), c.error);
        if (!*c.api) {
            EXPECT_TRUE(RequestsTo(kFile).empty());
        }
        fake->ClearFaults();
    }
}

TEST_F(BaiduPushbackTest, ABodyThatIsNotJsonIsToldByItsStatus) {
    for (const char* body : {"", "<html>busy</html>"}) {
        SCOPED_TRACE(body);
        fake->AddFault(std::string(R"({"path": ")") + kMultimedia +
                       R"(", "status": 503, "body": ")" + body + "\"}");
        EXPECT_EQ(ErrorOf([&] { upDrive->files_list("/d", ""); }),
                  "runtime_error: files_list: HTTP 503");
        fake->AddFault(std::string(R"({"path": ")") + kFile + R"(", "status": 502, "body": ")" +
                       body + "\"}");
        EXPECT_EQ(ErrorOf([&] { upDrive->Delete("/d/f.txt"); }), "runtime_error: Delete: HTTP 502");
    }
}

}  // namespace

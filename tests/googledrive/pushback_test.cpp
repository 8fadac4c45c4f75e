// How the driver meets a service that pushes back: throttling replies (429 with
// "Retry-After" in either form, and Drive's 403 rate limits) are waited out and the request
// sent again, and an access token refused before its time is renewed once.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drive_fixture.h"
#include "net/file_media.h"

namespace {

class PushbackTest : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        // The fake's clock moves with every wait of the driver, so that its request log
        // shows when each try came and a date it writes is read against the same time.
        fake->Control("drive/clock", "{\"now\": " + std::to_string(kNow) + "}");
        clock.SetSleepHook([this](std::chrono::nanoseconds slept) {
            fake->Control("drive/clock",
                          "{\"advance\": " +
                              std::to_string(std::chrono::duration<double>(slept).count()) + "}");
        });
        Connect();
    }
    void TearDown() override {
        clock.SetSleepHook(nullptr);
        fake->Control("drive/clock", R"({"now": null})");
        DriveTest::TearDown();
    }

    // The logged requests to `path` by `method`, oldest first.
    std::vector<Json> Tries(const std::string& method, const std::string& path) {
        std::vector<Json> found;
        Json log = fake->Requests();
        for (int i = 0; i < log.GetArraySize(); ++i) {
            Json entry = log[i];
            if (entry["method"].ToString() == method && entry["path"].ToString() == path) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // The first two tries were at least `seconds` apart on the fake's clock.
    void ExpectSecondTryAfter(const std::vector<Json>& tries, double seconds) {
        ASSERT_GE(tries.size(), 2u);
        EXPECT_GE(tries[1]["at"].ToDouble() - tries[0]["at"].ToDouble(), seconds);
    }

    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string NewFile(const std::string& name, const std::string& content) {
        return Create(R"({"name": ")" + name + R"(", "content": ")" + content + "\"}")
            .Get("id")
            .ToString();
    }

    // Writes `content` into a local file and uploads it as `name` into the root.
    std::unique_ptr<FileInfo> Upload(const std::string& name, const std::string& content) {
        const std::string source = dir / ("up-" + name);
        std::ofstream(source, std::ios::binary) << content;
        File_Media media(source, File_Media::Read);
        return upDrive->PutFile(media, name, "root");
    }

    // The service's throttling reply, once, on the next request that `matchers` picks.
    void Throttle(const std::string& matchers, const std::string& reply) {
        fake->Control("drive/throttle", "{" + matchers + ", " + reply + "}");
        fake->ClearRequests();
    }
};

// Each way the service says "throttled", and the least wait that each asks for.
struct Form {
    const char* name;
    const char* reply;
    double wait;
};
const Form kForms[] = {
    {"429 Retry-After seconds", R"("status": 429, "retry_after": 3)", 3},
    {"429 Retry-After date", R"("status": 429, "retry_after": 3, "retry_after_form": "date")", 3},
    {"403 userRateLimitExceeded", R"("status": 403, "reason": "userRateLimitExceeded")", 1},
    {"403 rateLimitExceeded", R"("status": 403, "reason": "rateLimitExceeded")", 1},
};

TEST_F(PushbackTest, ListingWaitsOutThrottlingThenSucceeds) {
    const std::string folder = CreateFolder("F");
    Create(R"({"name": "a", "content": "x", "parent": ")" + folder + "\"}");
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        Throttle(R"("method": "GET", "path": "/drive/v3/files")", form.reply);
        auto list = upDrive->ListFolder(folder);
        ASSERT_TRUE(list->HasMore());
        EXPECT_EQ(list->Next()->GetName(), "a");
        ExpectSecondTryAfter(Tries("GET", "/drive/v3/files"), form.wait);
    }
}

TEST_F(PushbackTest, DownloadWaitsOutThrottlingThenSucceeds) {
    int n = 0;
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const std::string content = "content " + std::to_string(++n);
        const std::string id = NewFile("d" + std::to_string(n), content);
        upDrive->GetFileInfo(id);
        Throttle(R"("method": "GET", "path": "/drive/v3/files/)" + id +
                     R"(", "query": {"alt": "media"})",
                 form.reply);
        File_Media media;
        upDrive->GetFile(media, id);
        EXPECT_EQ(Read(media.GetFilePath()), content);
        ExpectSecondTryAfter(Tries("GET", "/drive/v3/files/" + id), form.wait);
    }
}

TEST_F(PushbackTest, UploadWaitsOutThrottlingThenSendsTheWholeChunk) {
    int n = 0;
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const std::string name = "u" + std::to_string(++n);
        const std::string content = "uploaded content " + name;
        // The session's opening and its chunk each meet one throttling reply.
        fake->Control("drive/throttle", std::string(R"({"method": "POST", )") +
                                            R"("path": "/upload/drive/v3/files", )" + form.reply +
                                            "}");
        Throttle(R"("method": "PUT", "path": "/upload/drive/v3/files")", form.reply);
        std::unique_ptr<FileInfo> entry = Upload(name, content);
        EXPECT_EQ(entry->GetSize(), static_cast<int64_t>(content.size()));
        EXPECT_EQ(Content(entry->GetID())["size"].ToInt64(), entry->GetSize());
        ExpectSecondTryAfter(Tries("POST", "/upload/drive/v3/files"), form.wait);
        const std::vector<Json> puts = Tries("PUT", "/upload/drive/v3/files");
        ExpectSecondTryAfter(puts, form.wait);
        ASSERT_EQ(puts.size(), 2u);
        EXPECT_EQ(puts[1]["body"].ToString(), content);
    }
}

TEST_F(PushbackTest, ThrottlingBeyondTheBoundEndsAsAThrottledTry) {
    fake->Control(
        "drive/throttle",
        R"({"method": "GET", "path": "/drive/v3/files", "retry_after": 3600, "times": -1})");
    try {
        upDrive->ListFolder("root");
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 16);
    }
    fake->ClearFaults();
}

// The tokens the fake was asked for since its log was last cleared.
int Refreshes(FakeService& fake) {
    int count = 0;
    Json log = fake.Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["path"].ToString() == "/o/oauth2/token") ++count;
    }
    return count;
}

TEST_F(PushbackTest, AnEarlyRefusedTokenIsRenewedOnceForEveryKindOfRequest) {
    const std::string id = NewFile("r.txt", "readable");
    upDrive->GetFileInfo(id);
    const std::string folder = CreateFolder("G");
    const struct {
        const char* name;
        std::function<void()> request;
    } cases[] = {
        {"download",
         [&] {
             File_Media media;
             upDrive->GetFile(media, id);
             EXPECT_EQ(Read(media.GetFilePath()), "readable");
         }},
        {"upload", [&] { EXPECT_EQ(Upload("w.txt", "written")->GetSize(), 7); }},
        {"move", [&] { EXPECT_EQ(upDrive->MoveFile(id, "s.txt", folder)->GetName(), "s.txt"); }},
        {"listing", [&] { EXPECT_TRUE(upDrive->ListFolder(folder)->HasMore()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = upOauth->Get_AccessToken();
        fake->Control("drive/refuse_token");
        fake->ClearRequests();
        c.request();
        EXPECT_EQ(Refreshes(*fake), 1);
        EXPECT_NE(upOauth->Get_AccessToken(), before);
    }
}

TEST_F(PushbackTest, ARefusedRenewalOrASecondRefusalIsAuthFailed) {
    const std::string id = NewFile("r.txt", "readable");
    // The renewal itself refused.
    fake->Control("drive/refuse_token");
    fake->AddFault(
        R"({"path": "/o/oauth2/token", "status": 400, "body": {"error": "invalid_grant"}})");
    EXPECT_THROW(upDrive->GetFileInfoUncached(id), AuthFailed);
    fake->ClearFaults();

    // The renewed token refused too: one renewal, no more.
    fake->Control("drive/fault", R"({"reason": "authError", "path": "/drive/v3/files/)" + id +
                                     R"(", "times": 2})");
    fake->ClearRequests();
    EXPECT_THROW(upDrive->GetFileInfoUncached(id), AuthFailed);
    EXPECT_EQ(Refreshes(*fake), 1);
    EXPECT_EQ(Tries("GET", "/drive/v3/files/" + id).size(), 2u);
}

}  // namespace

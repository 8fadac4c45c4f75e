// Throttling replies on every kind of request: waited out for as long as the service asked,
// in seconds or as a date, then the same request again.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "net/file_media.h"
#include "yandex_fixture.h"

namespace {

class YandexThrottleTest : public YandexTest {
  protected:
    void SetUp() override {
        YandexTest::SetUp();
        // The fake's clock moves with every wait of the driver, so that its request log
        // shows when each try came.
        clock.SetSleepHook([this](std::chrono::nanoseconds slept) {
            fake->Control("yandex/clock",
                          "{\"advance\": " +
                              std::to_string(std::chrono::duration<double>(slept).count()) + "}");
        });
    }
    void TearDown() override { clock.SetSleepHook({}); }

    // One 429 with "Retry-After" of 1 s in `form` on the next request that `matcher` matches.
    void ThrottleOnce(const std::string& matcher, const std::string& form) {
        fake->Control(
            "yandex/throttle",
            "{" + matcher + R"(, "retry_after": 1, "retry_after_form": ")" + form + "\"}");
    }

    // The first two tries of a request that met one 429: the second came at least a second
    // after the first on the fake's clock.
    static void ExpectRetriedAfterASecond(std::vector<Json> tries) {
        ASSERT_GE(tries.size(), 2u);
        EXPECT_GE(tries[1]["at"].ToDouble() - tries[0]["at"].ToDouble(), 1.0);
    }

    std::string Local(const std::string& content) {
        const std::string path = local / "up.txt";
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    TempDir local;
};

TEST_F(YandexThrottleTest, ListingWaitsThenSucceeds) {
    for (const char* form : {"seconds", "date"}) {
        SCOPED_TRACE(form);
        YandexFakeCreateFile(*fake, std::string("/") + form + "/a.txt", "a");
        Connect();
        ThrottleOnce(R"("method": "GET", "path": "/v1/disk/resources")", form);
        std::unique_ptr<FileList> list = upDrive->ListFolder(std::string("/") + form);
        EXPECT_EQ(ReadAll(*list), std::vector<std::string>{std::string("/") + form + "/a.txt"});
        ExpectRetriedAfterASecond(RequestsTo("GET", kResources));
    }
}

TEST_F(YandexThrottleTest, DownloadWaitsThenSucceeds) {
    for (const char* form : {"seconds", "date"}) {
        SCOPED_TRACE(form);
        const std::string path = std::string("/") + form + ".bin";
        YandexFakeCreateFile(*fake, path, "content of " + path);
        Connect();
        ThrottleOnce(R"("method": "GET", "path_prefix": "/content/")", form);
        File_Media media;
        upDrive->GetFile(media, path);
        std::ifstream in(media.GetFilePath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "content of " + path);
        ExpectRetriedAfterASecond(RequestsUnder(YandexFakePaths::kContent));
    }
}

TEST_F(YandexThrottleTest, EveryRequestOfAnUploadWaitsThenSucceeds) {
    struct Case {
        const char* name;
        std::string matcher;
        // The tries of the throttled request.
        std::function<std::vector<Json>()> tries;
    };
    const Case cases[] = {
        {"upload address", R"("path": "/v1/disk/resources/upload")",
         [this] { return RequestsTo("GET", kUpload); }},
        {"upload", R"("method": "PUT", "path_prefix": "/upload-target/")",
         [this] { return RequestsUnder(YandexFakePaths::kUpload); }},
        // The file is stored: its read-back is waited out and read again, never reported as
        // a failed upload whose retry would meet the stored file.
        {"read-back", R"("method": "GET", "path": "/v1/disk/resources")",
         [this] { return RequestsTo("GET", kResources); }},
    };
    for (const Case& c : cases) {
        for (const char* form : {"seconds", "date"}) {
            SCOPED_TRACE(std::string(c.name) + " " + form);
            Connect();
            ThrottleOnce(c.matcher, form);
            const std::string name = std::string(c.name) + "-" + form + ".txt";
            File_Media media(Local("hello " + name), File_Media::Read);
            std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, name, "/");
            EXPECT_EQ(entry->GetID(), "/" + name);
            EXPECT_EQ(entry->GetSize(), static_cast<int64_t>(("hello " + name).size()));
            ExpectRetriedAfterASecond(c.tries());
            // The second PUT sent the whole file again.
            const std::vector<Json> puts = RequestsUnder(YandexFakePaths::kUpload);
            EXPECT_EQ(puts.back()["body"].ToString(), "hello " + name);
        }
    }
}

}  // namespace

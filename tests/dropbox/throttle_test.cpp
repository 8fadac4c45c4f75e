// Throttling replies (429 with "Retry-After" and the service's own "retry_after") on
// listings, downloads and uploads: waited out for as long as the service asked, in seconds or
// as a date, then the same request again.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test.h"
#include "net/file_media.h"
#include "temp_dir.h"

namespace {

class ThrottleTest : public DropboxDriverTest {
  protected:
    void SetUp() override {
        DropboxDriverTest::SetUp();
        // The fake's clock moves with every wait of the driver, so that its request log
        // shows when each try came and a date it writes is read against the same time.
        clock.SetSleepHook([this](std::chrono::nanoseconds slept) {
            fake->Control("dropbox/clock",
                          "{\"advance\": " +
                              std::to_string(std::chrono::duration<double>(slept).count()) + "}");
        });
    }
    void TearDown() override { clock.SetSleepHook(nullptr); }

    // One 429 with a wait of 1 s in `form` on the next request to `path`.
    void ThrottleOnce(const std::string& path, const char* reason, const std::string& form) {
        Throttle(R"({"path": ")" + path + R"(", "reason": ")" + reason +
                 R"(", "retry_after": 1, "retry_after_form": ")" + form + "\"}");
    }

    // The first two tries of a request that met one 429: the second came at least a second
    // after the first on the fake's clock.
    void ExpectRetriedAfterASecond(const std::string& path) {
        const std::vector<Json> tries = RequestsTo(path);
        ASSERT_GE(tries.size(), 2u);
        EXPECT_GE(tries[1]["at"].ToDouble() - tries[0]["at"].ToDouble(), 1.0);
    }

    TempDir local;
};

TEST_F(ThrottleTest, ListingWaitsThenSucceeds) {
    for (const char* form : {"seconds", "date"}) {
        SCOPED_TRACE(form);
        const std::string folder = std::string("/") + form;
        CreateFile(folder + "/a.txt", "a");
        Connect();
        ThrottleOnce("/2/files/list_folder", "too_many_requests", form);
        std::unique_ptr<FileList> list = upDrive->ListFolder(folder);
        const std::vector<std::string> ids = ReadAll(*list);
        ASSERT_EQ(ids.size(), 1u);
        ExpectRetriedAfterASecond("/2/files/list_folder");
    }
}

TEST_F(ThrottleTest, DownloadWaitsThenSucceeds) {
    for (const char* form : {"seconds", "date"}) {
        SCOPED_TRACE(form);
        const std::string path = std::string("/") + form + ".bin";
        CreateFile(path, "content of " + path);
        Connect();
        ThrottleOnce("/content/2/files/download", "too_many_requests", form);
        File_Media media;
        upDrive->GetFile(media, path);
        std::ifstream in(media.GetFilePath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "content of " + path);
        ExpectRetriedAfterASecond("/content/2/files/download");
    }
}

TEST_F(ThrottleTest, UploadWaitsThenSendsTheWholeFileAgain) {
    for (const char* form : {"seconds", "date"}) {
        SCOPED_TRACE(form);
        const std::string name = std::string(form) + ".txt";
        const std::string source = local / name;
        std::ofstream(source, std::ios::binary) << "hello " << name;
        Connect();
        ThrottleOnce("/content/2/files/upload", "too_many_write_operations", form);
        File_Media media(source, File_Media::Read);
        std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, name, "/");
        EXPECT_EQ(entry->GetSize(), static_cast<int64_t>(("hello " + name).size()));
        EXPECT_EQ(ContentOf("/" + name)["size"].ToInt64(), entry->GetSize());
        ExpectRetriedAfterASecond("/content/2/files/upload");
        EXPECT_EQ(RequestsTo("/content/2/files/upload").back()["body"].ToString(), "hello " + name);
    }
}

TEST_F(ThrottleTest, TheServiceFieldCountsLikeTheHeader) {
    Connect();
    // The body asks for 3 s, the header for nothing the driver can read.
    fake->AddFault(
        R"({"path": "/2/files/list_folder", "status": 429, "headers": {"Content-Type": "application/json"}, "body": "{\"error_summary\": \"too_many_requests/..\", \"error\": {\"reason\": {\".tag\": \"too_many_requests\"}, \"retry_after\": 3}}"})");
    std::unique_ptr<FileList> list = upDrive->ListFolder("/");
    ReadAll(*list);
    const std::vector<Json> tries = RequestsTo("/2/files/list_folder");
    ASSERT_GE(tries.size(), 2u);
    EXPECT_GE(tries[1]["at"].ToDouble() - tries[0]["at"].ToDouble(), 3.0);
}

// The service's 409 "too_many_write_operations" asks for the same write again: it is waited
// out as a throttling reply that names no wait (1 s, then 2 s), not reported as a failure.
TEST_F(ThrottleTest, AWriteRefusedAsTooManyWritesIsSentAgain) {
    struct Case {
        const char* route;
        const char* summary;
        std::function<void(Dropbox&)> call;
    };
    const Case cases[] = {
        {"files/move_v2", "to/too_many_write_operations/",
         [](Dropbox& drive) { drive.MoveFile("/a.txt", "b.txt", ""); }},
        {"files/delete_v2", "too_many_write_operations/",
         [](Dropbox& drive) { drive.Delete("/b.txt"); }},
        {"files/create_folder_v2", "path/too_many_write_operations/",
         [](Dropbox& drive) { drive.CreatFolder("c", "/"); }},
    };
    CreateFile("/a.txt", "a");
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        const std::string path = std::string("/2/") + c.route;
        Fault(std::string(R"({"path": ")") + path + R"(", "times": 2, "summary": ")" + c.summary +
              "\"}");
        EXPECT_NO_THROW(c.call(*upDrive));
        const std::vector<Json> tries = RequestsTo(path);
        ASSERT_EQ(tries.size(), 3u);
        EXPECT_GE(tries[1]["at"].ToDouble() - tries[0]["at"].ToDouble(), 1.0);
        EXPECT_GE(tries[2]["at"].ToDouble() - tries[1]["at"].ToDouble(), 2.0);
    }
    EXPECT_FALSE(Entry("/b.txt"));
    EXPECT_TRUE(Entry("/c"));
}

}  // namespace

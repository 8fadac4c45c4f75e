#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "baidu/baidu_file.h"
#include "form_fields.h"
#include "log_capture.h"
#include "net/file_media.h"
#include "sleep_recorder.h"

namespace {

constexpr int64_t kBlock = 4194304;
constexpr const char* kEmptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kZeroBlockMD5 = "b5cfa9d6c8febd618f91ac2843d50a1c";

class BaiduUploadTest : public BaiduRequestsTest {
  protected:
    // A file of `size` zero bytes, sparse, with the given modified time.
    std::string ZeroFile(int64_t size, time_t mtime = 1600000000) {
        const std::string path = dir / ("zero" + std::to_string(size));
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    }

    std::string SmallFile(const std::string& content) {
        const std::string path = dir / "small";
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::vector<Json> Parts() { return RequestsTo(kSuperfile); }
};

TEST_F(BaiduUploadTest, BlocksAndDigests) {
    struct Case {
        int64_t size;
        std::vector<std::string> digests;
    };
    const std::vector<Case> cases = {
        {0, {kEmptyMD5}},
        {kBlock, {kZeroBlockMD5}},
        {kBlock + 1, {kZeroBlockMD5, "93b885adfe0da089cdf634904fd59f71"}},
        {16 * kBlock + 3,
         [] {
             std::vector<std::string> all(16, kZeroBlockMD5);
             all.push_back("693e9af84d3dfcc71e640e005bdc5e2e");
             return all;
         }()},
    };
    CreateFolder("/up");
    Connect();
    // The search never finds the new files: the entries come from the create replies.
    SetSearchLag(100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fake->ClearRequests();
        File_Media media(ZeroFile(c.size), File_Media::Read);
        const std::string name = "f" + std::to_string(c.size);
        auto entry = upDrive->PutFile(media, name, "/up");
        EXPECT_EQ(entry->GetID(), "/up/" + name);
        EXPECT_FALSE(entry->IsDeleted());
        EXPECT_EQ(entry->GetSize(), c.size);
        EXPECT_EQ(entry->GetModifiedTime(), 1600000000);
        const Json stored = Entry("/up/" + name);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored["size"].ToInt64(), c.size);
        EXPECT_EQ(static_cast<BaiduFile&>(*entry).GetFSID(),
                  std::to_string(stored["fs_id"].ToInt64()));

        Json expected(Json::Array);
        for (const std::string& digest : c.digests) expected.ArrayAdd(Json(digest));
        const auto precreates = FileRequests("precreate");
        const auto creates = FileRequests("create");
        ASSERT_EQ(precreates.size(), 1u);
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(Form(precreates[0], "block_list"), expected.ToJsonString(false));
        EXPECT_EQ(Form(creates[0], "block_list"), expected.ToJsonString(false));
        EXPECT_EQ(Form(precreates[0], "size"), std::to_string(c.size));
        EXPECT_EQ(Form(creates[0], "local_mtime"), "1600000000");
        const auto parts = Parts();
        ASSERT_EQ(parts.size(), c.digests.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(Query(parts[i], "partseq"), std::to_string(i));
            EXPECT_EQ(Query(parts[i], "uploadid"), Query(parts[0], "uploadid"));
        }
    }
}

TEST_F(BaiduUploadTest, ConflictModes) {
    CreateFile("/up/f.txt", "old");
    Connect();
    File_Media media(SmallFile("new content"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "f.txt", "/up"); }).rfind("system_error 17", 0),
              0u);
    ASSERT_EQ(FileRequests("precreate").size(), 1u);
    ASSERT_EQ(FileRequests("create").size(), 1u);
    EXPECT_EQ(Form(FileRequests("precreate")[0], "rtype"), "0");
    EXPECT_EQ(Form(FileRequests("create")[0], "rtype"), "0");
    EXPECT_EQ(Entry("/up/f.txt")["size"].ToInt(), 3);

    fake->ClearRequests();
    File_Media again(SmallFile("new content"), File_Media::Read);
    auto entry = upDrive->UpdateFile(again, "/up/f.txt");
    EXPECT_EQ(entry->GetSize(), 11);
    ASSERT_EQ(FileRequests("precreate").size(), 1u);
    ASSERT_EQ(FileRequests("create").size(), 1u);
    EXPECT_EQ(Form(FileRequests("precreate")[0], "rtype"), "3");
    EXPECT_EQ(Form(FileRequests("create")[0], "rtype"), "3");
    EXPECT_EQ(Entry("/up/f.txt")["size"].ToInt(), 11);

    // A refusal at precreate sends no part.
    fake->ClearRequests();
    Fault("precreate", -8, "file already exists");
    File_Media third(SmallFile("x"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(third, "f.txt", "/up"); }),
              "system_error 17: file already exists");
    EXPECT_TRUE(Parts().empty());
}

TEST_F(BaiduUploadTest, PrecreateIsSentAgainOnAServerError) {
    Connect();
    for (int failures : {4, 5}) {
        SCOPED_TRACE(failures);
        // The limiter's window of the round before has passed.
        Advance(std::chrono::seconds(65));
        fake->ClearRequests();
        Fault("precreate", 31299, "internal error", failures, 500);
        SleepRecorder waits;
        waits.Start(clock, *fake);
        File_Media media(SmallFile("abc"), File_Media::Read);
        const std::string error =
            ErrorOf([&] { upDrive->PutFile(media, "f" + std::to_string(failures), "/"); });
        clock.SetSleepHook(nullptr);
        EXPECT_EQ(FileRequests("precreate").size(), 5u);
        // Only the limiter's spacing of 4 seconds: no wait of the upload's own.
        EXPECT_EQ(waits.Waits(), (std::vector<long>{4, 4, 4, 4}));
        if (failures == 4) {
            EXPECT_EQ(error, "no error");
        } else {
            EXPECT_EQ(error, "runtime_error: Upload: internal error");
            EXPECT_TRUE(Parts().empty());
        }
    }
}

TEST_F(BaiduUploadTest, AWrongPartDigestIsSentElevenTimes) {
    Connect();
    fake->AddFault(R"({"path": "/rest/2.0/pcs/superfile2", "times": -1, "status": 200,
                       "body": "{\"md5\": \"00000000000000000000000000000000\"}"})");
    SleepRecorder waits;
    waits.Start(clock, *fake);
    File_Media media(SmallFile("abc"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "f.txt", "/"); }),
              "runtime_error: Part md5 isn't match.");
    clock.SetSleepHook(nullptr);
    EXPECT_EQ(Parts().size(), 11u);
    EXPECT_TRUE(FileRequests("create").empty());
    EXPECT_EQ(waits.Waits(), (std::vector<long>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
}

TEST_F(BaiduUploadTest, AbortDuringAPartWaitEndsIt) {
    Connect();
    fake->AddFault(R"({"path": "/rest/2.0/pcs/superfile2", "times": -1, "drop_after": 0})");
    File_Media media(SmallFile("abc"), File_Media::Read);
    clock.SetSleepHook([&](std::chrono::nanoseconds) { media.SetAbort(); });
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "f.txt", "/"); }),
              "runtime_error: upload is aborted.");
    clock.SetSleepHook(nullptr);
    EXPECT_EQ(Parts().size(), 2u);
}

TEST_F(BaiduUploadTest, TheUploadIdStaysOutOfTheLog) {
    Connect();
    std::string log;
    {
        LogCapture capture;
        File_Media media(SmallFile("abc"), File_Media::Read);
        upDrive->PutFile(media, "f.txt", "/");
        log = capture.Text();
    }
    const std::string id = Query(Parts().at(0), "uploadid");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(log.find(id), std::string::npos) << log;
    EXPECT_NE(log.find("uploadid=***"), std::string::npos) << log;
}

}  // namespace

namespace {

// What answers a request on the way is not always the service: an error page of a proxy is
// no JSON, and a 500 of that kind is sent again as the service's own 500 is.
TEST_F(BaiduUploadTest, RepliesThatAreNotJson) {
    Connect();
    const auto plain = [&](const char* method, int status, int times) {
        fake->AddFault(std::string(R"({"path": "/rest/2.0/xpan/file", "query": {"method": ")") +
                       method + R"("}, "status": )" + std::to_string(status) + R"(, "times": )" +
                       std::to_string(times) + R"(, "body": "<html>Bad Gateway</html>"})");
    };
    plain("precreate", 500, 4);
    File_Media first(SmallFile("abc"), File_Media::Read);
    EXPECT_EQ(upDrive->PutFile(first, "after-500s.txt", "/")->GetSize(), 3);
    EXPECT_EQ(FileRequests("precreate").size(), 5u);

    // Taken for no answer: no part is sent on it, and the error says what came.
    Advance(std::chrono::seconds(65));
    fake->ClearRequests();
    plain("precreate", 200, 1);
    File_Media second(SmallFile("abc"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(second, "b.txt", "/"); }),
              "runtime_error: Upload: precreate answered 200 with a reply that is not JSON.");
    EXPECT_TRUE(Parts().empty());

    Advance(std::chrono::seconds(65));
    fake->ClearRequests();
    plain("create", 200, 1);
    File_Media third(SmallFile("abc"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(third, "c.txt", "/"); }),
              "runtime_error: PutFile: create answered 200 with a reply that is not JSON.");
    EXPECT_TRUE(Entry("/c.txt").GetType() == Json::Null || !Entry("/c.txt"));
}

// The last of five sends is taken whatever it answers: the service's error, and no entry.
TEST_F(BaiduUploadTest, CreateAnswered500FiveTimesFails) {
    Connect();
    Fault("create", 31299, "internal error", 5, 500);
    File_Media media(SmallFile("abc"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "f.txt", "/"); }),
              "runtime_error: PutFile: internal error");
    EXPECT_EQ(FileRequests("create").size(), 5u);
    EXPECT_EQ(Parts().size(), 1u);
    EXPECT_TRUE(Entry("/f.txt").GetType() == Json::Null || !Entry("/f.txt"));
}

}  // namespace

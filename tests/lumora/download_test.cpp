#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"
#include "driver_fixture.h"
#include "lumora/lumora_file.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "storage/file_system.h"
#include "support/fake_clock.h"
#include "support/sleep_recorder.h"

namespace {

class LumoraDownloadTest : public LumoraDriverTest {
  protected:
    void SetUp() override {
        LumoraDriverTest::SetUp();
        if (IsSkipped()) return;
        driver = MakeDriver();
        strContent.reserve(200000);
        for (int i = 0; strContent.size() < 200000; ++i) strContent += std::to_string(i) + ",";
        entry = Put(strContent, "data.bin");
    }

    std::unique_ptr<FileInfo> Put(const std::string& content, const std::string& name) {
        const std::string path = dir / ("src_" + name);
        WriteTextFile(path, content);
        File_Media media(path, File_Media::Read);
        media.SetModifiedTime(1700000000);
        return driver->PutFile(media, name, "1");
    }

    // Cuts the next `times` downloads after `bytes` bytes of their body.
    void CutDownloads(int bytes, int times) {
        fake->AddFault(R"({"query": {"act": "download"}, "drop_after": )" + std::to_string(bytes) +
                       R"(, "times": )" + std::to_string(times) + "}");
    }

    static std::string Header(const Json& request, const std::string& name) {
        Json headers = request.Get("headers");
        for (int i = 0; i < headers.GetArraySize(); ++i) {
            std::string key = headers[i][0].ToString();
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name) return headers[i][1].ToString();
        }
        return "";
    }

    // The names in the working folder.
    std::vector<std::string> WorkFiles() {
        std::vector<std::string> names;
        DIR* folder = opendir(strWork.c_str());
        while (dirent* item = folder ? readdir(folder) : nullptr) {
            const std::string name = item->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        if (folder) closedir(folder);
        return names;
    }

    std::unique_ptr<Lumora> driver;
    std::string strContent;
    std::unique_ptr<FileInfo> entry;
};

TEST_F(LumoraDownloadTest, TheFileArrivesWholeInAFileOfItsOwn) {
    fake->ClearRequests();
    File_Media media;
    std::unique_ptr<FileInfo> got = driver->GetFile(media, entry->GetID());
    EXPECT_EQ(got->GetID(), entry->GetID());
    EXPECT_EQ(ReadTextFile(media.GetFilePath()), strContent);
    const std::string prefix =
        std::to_string(getpid()) + "_" + HttpClient::Encode(entry->GetID()) + ".";
    const std::string name = media.GetFilePath().substr(strWork.size() + 1);
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    struct stat held {};
    ASSERT_EQ(stat(media.GetFilePath().c_str(), &held), 0);
    EXPECT_EQ(held.st_mtime, 1700000000);
    std::vector<Json> downloads = Sent("download");
    ASSERT_EQ(downloads.size(), 1u);
    auto query = Query(downloads[0]);
    EXPECT_EQ(query["uid"], entry->GetID());
    EXPECT_EQ(query["recycle_bin"], "false");
    EXPECT_EQ(query["version"], std::to_string(static_cast<LumoraFile&>(*entry).GetRevision()));
    EXPECT_EQ(Header(downloads[0], "range"), "");

    // Two downloads of one entry at once each write their own file.
    File_Media first, second;
    std::thread other([&] { driver->GetFile(second, entry->GetID()); });
    driver->GetFile(first, entry->GetID());
    other.join();
    EXPECT_NE(first.GetFilePath(), second.GetFilePath());
    EXPECT_EQ(ReadTextFile(first.GetFilePath()), strContent);
    EXPECT_EQ(ReadTextFile(second.GetFilePath()), strContent);
}

TEST_F(LumoraDownloadTest, AnEmptyFileNeedsNoRequest) {
    std::unique_ptr<FileInfo> empty = Put("", "empty");
    fake->ClearRequests();
    File_Media media;
    driver->GetFile(media, empty->GetID());
    EXPECT_TRUE(Sent("download").empty());
    EXPECT_EQ(ReadTextFile(media.GetFilePath()), "");
    struct stat held {};
    ASSERT_EQ(stat(media.GetFilePath().c_str(), &held), 0);
    EXPECT_EQ(held.st_mtime, 1700000000);
}

TEST_F(LumoraDownloadTest, ACutDownloadResumesAtTheBytesHeld) {
    FakeClock clock;
    CutDownloads(50000, 3);
    SleepRecorder waits;
    waits.Start(clock, *fake);
    fake->ClearRequests();
    File_Media media;
    driver->GetFile(media, entry->GetID());
    EXPECT_EQ(ReadTextFile(media.GetFilePath()), strContent);
    std::vector<std::string> ranges;
    for (const Json& request : Sent("download")) ranges.push_back(Header(request, "range"));
    EXPECT_EQ(ranges,
              (std::vector<std::string>{"", "bytes=50000-", "bytes=100000-", "bytes=150000-"}));
    // Each try brought bytes: the count of failures starts again every time.
    EXPECT_EQ(waits.Waits(), (std::vector<long>{1, 1, 1}));
}

TEST_F(LumoraDownloadTest, AWholeFileAnsweredToARangeStartsAgain) {
    FakeClock clock;
    CutDownloads(50000, 1);
    fake->AddFault(R"({"query": {"act": "download"}, "ignore_range": true})");
    fake->ClearRequests();
    File_Media media;
    driver->GetFile(media, entry->GetID());
    EXPECT_EQ(ReadTextFile(media.GetFilePath()), strContent);
    std::vector<Json> downloads = Sent("download");
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(Header(downloads[1], "range"), "bytes=50000-");
}

TEST_F(LumoraDownloadTest, RefusalsNeverLandInTheFile) {
    struct Case {
        const char* body;
        const char* message;
    };
    for (const Case& c :
         {Case{R"({"error": {"code": "NotFound", "message": "gone away"}})", "gone away"},
          Case{R"({"error": {"code": "UnknownError", "message": "gone away"}})",
               "Download file failed. 404"},
          Case{R"("not json")", "Download file failed. 404"}}) {
        Answer("download", c.body, 404, 1);
        File_Media media;
        try {
            driver->GetFile(media, entry->GetID());
            ADD_FAILURE() << c.body;
        } catch (const HttpException&) {
            ADD_FAILURE() << c.body;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(media.TargetSize(), 0) << c.body;
    }
}

TEST_F(LumoraDownloadTest, BytesThatAreNotTheEntryAreNeverPlaced) {
    std::string other = strContent;
    other[1000] = 'x';
    for (const std::string& body : {strContent.substr(0, 1000), other}) {
        Answer("download", Json(body).ToJsonString(false), 200, 1);
        File_Media media;
        try {
            driver->GetFile(media, entry->GetID());
            ADD_FAILURE() << body.size();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), kHashMismatch);
        }
        EXPECT_TRUE(WorkFiles().empty());
    }
}

TEST_F(LumoraDownloadTest, AChangeBetweenTriesEndsTheDownload) {
    FakeClock clock;
    CutDownloads(50000, 1);
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() == 1) {
            const std::string path = dir / "newer";
            WriteTextFile(path, "newer");
            File_Media source(path, File_Media::Read);
            driver->UpdateFile(source, entry->GetID());
        }
    });
    File_Media media;
    try {
        driver->GetFile(media, entry->GetID());
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 11);
        EXPECT_EQ(std::string(e.what()).rfind("resume failed,  ETAG is changed.", 0), 0u);
    }
}

TEST_F(LumoraDownloadTest, ADeletionOnALaterTryEndsItAtOnce) {
    FakeClock clock;
    CutDownloads(50000, 1);
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() == 1) driver->Delete(entry->GetID());
    });
    File_Media media;
    try {
        driver->GetFile(media, entry->GetID());
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 2);
        EXPECT_EQ(std::string(e.what()).rfind(entry->GetID() + " is deleted. ", 0), 0u);
    }
    EXPECT_EQ(clock.SleepCount(), 1);
}

TEST_F(LumoraDownloadTest, SixTriesWithoutProgressThenTheTransportFailure) {
    FakeClock clock;
    CutDownloads(0, -1);
    SleepRecorder waits;
    waits.Start(clock, *fake);
    fake->ClearRequests();
    File_Media media;
    EXPECT_THROW(driver->GetFile(media, entry->GetID()), HttpException);
    EXPECT_EQ(waits.Waits(), (std::vector<long>{1, 2, 4, 8, 16}));
    EXPECT_EQ(Sent("download").size(), 6u);
}

TEST_F(LumoraDownloadTest, AnAbortedTransferEndsWithoutAPause) {
    FakeClock clock;
    File_Media media;
    media.SetAbort();
    EXPECT_THROW(driver->GetFile(media, entry->GetID()), HttpException);
    EXPECT_EQ(clock.SleepCount(), 0);
}

TEST(LumoraErrorTextTest, TheDevicesMessageOrTheDefault) {
    struct Case {
        const char* reply;
        const char* expected;
    };
    for (const Case& c : {Case{R"({"error": {"code": "E1", "message": "m"}})", "m"},
                          Case{R"({"error": {"code": null, "message": "m"}})", "d"},
                          Case{R"({"error": {"code": "E1", "message": null}})", "d"},
                          Case{R"({"error": {"code": 5, "message": "m"}})", "d"},
                          Case{R"({"error": {"code": "E1", "message": 5}})", "d"},
                          Case{R"([1])", "d"}, Case{"", "d"}, Case{"<html>", "d"}}) {
        EXPECT_EQ(Lumora::GetErrorMsgFromResponse(c.reply, "d"), c.expected) << c.reply;
    }
}

}  // namespace

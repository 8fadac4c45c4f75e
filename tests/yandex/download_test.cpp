// Downloads: resumed after a cut, restarted by a reply that ignores the range, checked
// against the entry's size and MD5, ended by a changed revision, a run of failures or a stop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/autofd.h"
#include "log_capture.h"
#include "net/file_media.h"
#include "yandex/yandex_file.h"
#include "yandex_fixture.h"

namespace {

class YandexDownloadTest : public YandexTest {
  protected:
    // 500 bytes that differ from position to position.
    static std::string Content() {
        std::string text;
        for (int i = 0; i < 500; ++i) text.push_back(static_cast<char>('a' + i * 7 % 26));
        return text;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::vector<Json> ContentRequests() { return RequestsUnder(YandexFakePaths::kContent); }

    void CutContent(int after, int times = 1) {
        Fault(R"({"path_prefix": "/content/", "drop_after": )" + std::to_string(after) +
              R"(, "times": )" + std::to_string(times) + "}");
    }
};

TEST_F(YandexDownloadTest, CutThenResumedWithARange) {
    YandexFakeCreateFile(*fake, "/d/f.bin", Content(), kNow - 100);
    Connect();
    CutContent(200);
    File_Media media;
    LogCapture log;
    std::unique_ptr<FileInfo> entry = upDrive->GetFile(media, "/d/f.bin");
    EXPECT_EQ(entry->GetSize(), 500);
    EXPECT_EQ(entry->GetModifiedTime(), kNow - 100);
    EXPECT_EQ(Read(media.GetFilePath()), Content());
    std::vector<Json> gets = ContentRequests();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(Header(gets[0], "Range"), "");
    EXPECT_EQ(Header(gets[1], "Range"), "bytes=200-");
    EXPECT_EQ(Header(gets[1], "Authorization"), "");
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(1));
    // One file, named after the content's MD5, made for this download alone.
    std::vector<std::string> files = WorkFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_" + entry->GetHashValue("MD5") + "."), std::string::npos);
    // The link authorises whoever holds it.
    EXPECT_EQ(log.Text().find("ticket="), std::string::npos);
}

TEST_F(YandexDownloadTest, CutThenAWholeReplyStartsAgain) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    CutContent(200);
    Fault(R"({"path_prefix": "/content/", "ignore_range": true})");
    File_Media media;
    upDrive->GetFile(media, "/f.bin");
    EXPECT_EQ(Read(media.GetFilePath()), Content());
    EXPECT_EQ(Header(ContentRequests()[1], "Range"), "bytes=200-");
}

TEST_F(YandexDownloadTest, WrongBytesNeverReachTheCaller) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    std::string other = Content();
    other[250] = '#';
    for (const std::string& body : {Content().substr(0, 499), other}) {
        SCOPED_TRACE(body.size());
        Json rule;
        rule.AddObject("path_prefix", Json("/content/"));
        rule.AddObject("status", Json(200));
        rule.AddObject("body", Json(body));
        Fault(rule.ToJsonString(false));
        File_Media media;
        EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/f.bin"); }),
                  "system_error 74: /f.bin: content differs from the service's hash");
        EXPECT_TRUE(WorkFiles().empty());
    }
}

TEST_F(YandexDownloadTest, ErrorRepliesAreReportedNotWritten) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    Fault(R"({"path_prefix": "/content/", "status": 403,
              "body": "{\"description\": \"Forbidden.\", \"error\": \"ForbiddenError\"}"})");
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/f.bin"); }), "runtime_error: Forbidden.");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/none"); }),
              "system_error 2: /none is deleted. ");
}

TEST_F(YandexDownloadTest, EmptyFileSendsNoDownload) {
    YandexFakeCreateFile(*fake, "/empty", "", kNow - 50);
    Connect();
    File_Media media;
    std::unique_ptr<FileInfo> entry = upDrive->GetFile(media, "/empty");
    EXPECT_EQ(entry->GetSize(), 0);
    EXPECT_EQ(Read(media.GetFilePath()), "");
    EXPECT_TRUE(ContentRequests().empty());
}

TEST_F(YandexDownloadTest, RevisionChangedBetweenTries) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    CutContent(200);
    clock.SetSleepHook([this](std::chrono::nanoseconds) {
        if (clock.SleepCount() == 1) YandexFakeCreateFile(*fake, "/f.bin", "changed");
    });
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/f.bin"); }),
              "system_error 11: resume failed,  ETAG is changed.");
}

TEST_F(YandexDownloadTest, RevisionChangedDuringTheTransfer) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    // The lookup after the transfer finds a newer revision of the file.
    Json later = YandexFakeEntry(*fake, "/f.bin");
    later.AddObject("revision", Json(static_cast<long>(later["revision"].ToInt64() + 1)));
    Json rule;
    rule.AddObject("method", Json("GET"));
    rule.AddObject("path", Json(kResources));
    rule.AddObject("skip", Json(1));
    rule.AddObject("status", Json(200));
    rule.AddObject("body", Json(later.ToJsonString(false)));
    Fault(rule.ToJsonString(false));
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/f.bin"); }),
              "system_error 11: ETAG is changed.");
}

TEST_F(YandexDownloadTest, SixFailuresInARowEndTheCall) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    CutContent(0, 6);
    File_Media media;
    const std::string error = ErrorOf([&] { upDrive->GetFile(media, "/f.bin"); });
    EXPECT_EQ(error.rfind("HttpException: ", 0), 0u) << error;
    EXPECT_EQ(ContentRequests().size(), 6u);
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(1 + 2 + 4 + 8 + 16));
    EXPECT_EQ(clock.SleepCount(), 31);
}

TEST_F(YandexDownloadTest, ProgressStartsTheCountAgain) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    // Five cuts that each bring 50 bytes, then a run of four that bring none.
    for (int i = 1; i <= 5; ++i) {
        Fault(R"({"path_prefix": "/content/", "drop_after": 50})");
    }
    CutContent(0, 4);
    File_Media media;
    upDrive->GetFile(media, "/f.bin");
    EXPECT_EQ(Read(media.GetFilePath()), Content());
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(5 * 1 + 1 + 2 + 4 + 8));
}

TEST_F(YandexDownloadTest, StopsDuringAWait) {
    YandexFakeCreateFile(*fake, "/f.bin", Content());
    Connect();
    CutContent(0, 3);
    File_Media media;
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() == 2) media.SetAbort();
    });
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/f.bin"); }), "runtime_error: get file error");
    // The wait of 2 s after the second failure ended after its first second.
    EXPECT_EQ(clock.SleepCount(), 2);

    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    CutContent(0, 3);
    clock.SetSleepHook([&](std::chrono::nanoseconds) { running = false; });
    File_Media second;
    const int before = clock.SleepCount();
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(second, "/f.bin"); }),
              "runtime_error: Program is exiting.");
    EXPECT_EQ(clock.SleepCount() - before, 1);
}

// The daemon hands the driver its work folder open: a download goes into that folder even
// when its path has come to name another one.
TEST_F(YandexDownloadTest, DownloadsGoIntoTheFolderHeldOpen) {
    YandexFakeCreateFile(*fake, "/d/f.bin", Content());
    upOauth = SignIn();
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    AutoFD held(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.fd, 0);
    upDrive = std::make_unique<Yandex>(*upOauth, work, held.fd);
    held.Close();
    const std::string moved = dir / "moved";
    ASSERT_EQ(rename(work.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const auto names = [](const std::string& path) {
        std::vector<std::string> found;
        for (const auto& item : std::filesystem::directory_iterator(path)) {
            found.push_back(item.path().filename());
        }
        return found;
    };

    File_Media media;
    upDrive->GetFile(media, "/d/f.bin");
    media.CloseFile();
    const std::vector<std::string> arrived = names(moved);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(Read(moved + "/" + arrived[0]), Content());
    EXPECT_TRUE(names(work).empty());
}

}  // namespace

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "baidu/baidu_file.h"
#include "base/autofd.h"
#include "form_fields.h"
#include "log_capture.h"
#include "net/file_media.h"
#include "sleep_recorder.h"

namespace {

class BaiduDownloadTest : public BaiduRequestsTest {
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

    // The files in the work folder, token file aside.
    std::vector<std::string> WorkFiles() {
        std::vector<std::string> names;
        DIR* folder = opendir(dir.Path().c_str());
        while (dirent* item = folder ? readdir(folder) : nullptr) {
            const std::string name = item->d_name;
            if (name != "." && name != ".." && name.find("login") == std::string::npos) {
                names.push_back(name);
            }
        }
        if (folder) closedir(folder);
        return names;
    }

    std::vector<Json> Downloads() { return fake->RequestsUnder("/content/"); }

    static std::string Header(const Json& request, const std::string& name) {
        Json headers = request["headers"];
        for (int i = 0; i < headers.GetArraySize(); ++i) {
            if (strcasecmp(headers[i][0].ToString().c_str(), name.c_str()) == 0) {
                return headers[i][1].ToString();
            }
        }
        return "";
    }

    void CutContent(int after, const std::string& extra = "") {
        fake->AddFault(R"({"path_prefix": "/content/", "drop_after": )" + std::to_string(after) +
                       extra + "}");
    }
};

TEST_F(BaiduDownloadTest, ThroughTheRedirectingLink) {
    CreateFile("/d/f.bin", Content(), 1000, 900);
    Connect();
    const std::string token = upOauth->Get_AccessToken();
    File_Media media;
    std::string log;
    {
        LogCapture capture;
        auto entry = upDrive->GetFile(media, "/d/f.bin");
        log = capture.Text();
        EXPECT_EQ(entry->GetID(), "/d/f.bin");
    }
    EXPECT_EQ(Read(media.GetFilePath()), Content());
    const auto links = fake->RequestsUnder("/file/");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(Query(links[0], "access_token"), token);
    EXPECT_EQ(Header(links[0], "User-Agent"), "pan.baidu.com");
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST_F(BaiduDownloadTest, EmptyEntriesNeedNoLink) {
    CreateFile("/d/empty", "", 1000, 900);
    CreateFolder("/d/sub");
    Connect();
    for (const char* id : {"/d/empty", "/d/sub"}) {
        SCOPED_TRACE(id);
        File_Media media;
        auto entry = upDrive->GetFile(media, id);
        EXPECT_EQ(entry->GetID(), id);
        EXPECT_EQ(Read(media.GetFilePath()), "");
        struct stat held {};
        ASSERT_EQ(stat(media.GetFilePath().c_str(), &held), 0);
        EXPECT_EQ(held.st_mtime, entry->GetModifiedTime());
    }
    EXPECT_TRUE(RequestsTo(kMultimedia).empty());
    EXPECT_TRUE(fake->RequestsUnder("/file/").empty());
    // A work folder that is not there fails before the link is asked for.
    BaiduDrive elsewhere(*upOauth, dir / "none");
    File_Media media;
    CreateFile("/d/f.bin", Content());
    fake->ClearRequests();
    EXPECT_EQ(ErrorOf([&] { elsewhere.GetFile(media, "/d/f.bin"); }).rfind("system_error 2: ", 0),
              0u);
    EXPECT_TRUE(RequestsTo(kMultimedia).empty());
}

TEST_F(BaiduDownloadTest, ACutIsResumedFromItsMark) {
    CreateFile("/d/f.bin", Content());
    Connect();
    CutContent(100);
    SleepRecorder waits;
    waits.Start(clock, *fake);
    File_Media media;
    upDrive->GetFile(media, "/d/f.bin");
    clock.SetSleepHook(nullptr);
    EXPECT_EQ(Read(media.GetFilePath()), Content());
    const auto tries = Downloads();
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(Header(tries[1], "Range"), "bytes=100-");
    // The wait of 1 second lies within the link limiter's spacing of 4.
    EXPECT_EQ(waits.Waits(), std::vector<long>{4});
}

TEST_F(BaiduDownloadTest, AWholeBodyAfterACutStartsTheFileAgain) {
    CreateFile("/d/f.bin", Content());
    Connect();
    CutContent(100);
    fake->AddFault(R"({"path_prefix": "/content/", "ignore_range": true})");
    File_Media media;
    upDrive->GetFile(media, "/d/f.bin");
    EXPECT_EQ(Read(media.GetFilePath()), Content());
}

TEST_F(BaiduDownloadTest, RefusalsEndTheCallAtOnce) {
    CreateFile("/d/f.bin", Content());
    Connect();
    fake->AddFault(R"({"path_prefix": "/file/", "status": 403,
                       "body": "{\"error_code\": 31326, \"error_msg\": \"denied\"}"})");
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/d/f.bin"); }),
              "runtime_error: Download file failed. 403");
    EXPECT_EQ(fake->RequestsUnder("/file/").size(), 1u);
    EXPECT_TRUE(Downloads().empty());

    fake->AddFault(R"({"path": "/rest/2.0/xpan/multimedia", "query": {"method": "filemetas"},
                       "status": 200, "body": "{\"errno\": 0, \"list\": []}"})");
    File_Media second;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(second, "/d/f.bin"); }),
              "system_error 2: files_get ArraySize==0");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(second, "/d/none.bin"); }),
              "system_error 2: /d/none.bin is deleted. ");
}

TEST_F(BaiduDownloadTest, FiveCutsWithoutProgressGiveUp) {
    CreateFile("/d/f.bin", Content());
    Connect();
    CutContent(0, R"(, "times": -1)");
    SleepRecorder waits;
    waits.Start(clock, *fake);
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/d/f.bin"); }),
              "runtime_error: Download file failed. 0");
    clock.SetSleepHook(nullptr);
    EXPECT_EQ(Downloads().size(), 5u);
    // Waits of 1, 2 and 4 seconds lie within the link limiter's spacing of 4.
    EXPECT_EQ(waits.Waits(), (std::vector<long>{4, 4, 4, 8, 16}));
}

TEST_F(BaiduDownloadTest, AbortDuringAWaitEndsIt) {
    CreateFile("/d/f.bin", Content());
    Connect();
    CutContent(0, R"(, "times": -1)");
    File_Media media;
    const int start = clock.SleepCount();
    clock.SetSleepHook([&](std::chrono::nanoseconds) { media.SetAbort(); });
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/d/f.bin"); }),
              "runtime_error: Program is exiting.");
    clock.SetSleepHook(nullptr);
    EXPECT_LE(clock.SleepCount() - start, 2);
    EXPECT_LE(Downloads().size(), 1u);
}

TEST_F(BaiduDownloadTest, AWrongSizeNeverReachesTheFile) {
    CreateFile("/d/f.bin", Content());
    Connect();
    fake->AddFault(R"({"path_prefix": "/content/", "status": 200, "body": "short"})");
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/d/f.bin"); }),
              "system_error 74: Download file failed. Size not match 5 / 500");
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(BaiduDownloadTest, OnlyNumbersNameTheTemporaryFile) {
    Connect();
    for (const char* fsid : {"../x", "", "-5", "12/3", "7 "}) {
        EXPECT_EQ(ErrorOf([&] { upDrive->GetTempPath(fsid); }).rfind("runtime_error: ", 0), 0u)
            << fsid;
    }
    EXPECT_NE(upDrive->GetTempPath("123").find("_123"), std::string::npos);
    // An fs id that the service sent as text is refused before the link is asked for.
    fake->AddFault(
        R"({"path": "/rest/2.0/xpan/file", "query": {"method": "search"}, "status": 200,)"
        R"( "body": "{\"errno\": 0, \"has_more\": 0, \"list\": [{\"path\": \"/d/f.bin\",)"
        R"( \"isdir\": 0, \"size\": 3, \"fs_id\": \"../x\"}]}"})");
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/d/f.bin"); }).rfind("runtime_error: ", 0),
              0u);
    EXPECT_TRUE(RequestsTo(kMultimedia).empty());
    EXPECT_TRUE(WorkFiles().empty());
}

}  // namespace

namespace {

// The daemon hands the driver its work folder open: a download goes into that folder even
// when its path has come to name another one.
TEST_F(BaiduDownloadTest, DownloadsGoIntoTheFolderHeldOpen) {
    CreateFile("/d/f.bin", Content());
    upOauth = SignIn();
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    AutoFD held(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.fd, 0);
    upDrive = std::make_unique<BaiduDrive>(*upOauth, work, held.fd);
    held.Close();
    const std::string moved = dir / "moved";
    ASSERT_EQ(rename(work.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const auto names = [](const std::string& path) {
        std::vector<std::string> found;
        DIR* folder = opendir(path.c_str());
        while (dirent* item = folder ? readdir(folder) : nullptr) {
            if (item->d_name[0] != '.') found.push_back(item->d_name);
        }
        if (folder) closedir(folder);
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

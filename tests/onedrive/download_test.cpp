#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

#include "base/hashes.h"
#include "base/settings.h"
#include "base/strprintf.h"
#include "driver_test.h"
#include "log_capture.h"
#include "net/file_media.h"

namespace {

constexpr int kMiB = 1048576;
constexpr const char* kContentPrefix = "/_download/";

class OneDriveDownloadTest : public OneDriveDriverTest {
  protected:
    void SetUp() override {
        OneDriveDriverTest::SetUp();
        Connect();
    }

    // A file of `size` pseudo-random bytes, its record cached as a listing leaves it.
    std::string NewFile(const std::string& name, int size, int seed = 1) {
        const std::string id =
            Create(StrPrintf(R"({"name": "%s", "size": %d, "seed": %d})", name.c_str(), size, seed))
                .Get("id")
                .ToString();
        upDrive->GetFileInfo(id);
        fake->ClearRequests();
        return id;
    }

    // The file holds exactly the service's present content of the item.
    bool HoldsContent(const std::string& path, const std::string& id) {
        Json held = Content(id);
        struct stat info {};
        return stat(path.c_str(), &info) == 0 && info.st_size == held.Get("size").ToInt64() &&
               strcasecmp(Get_File_Sha1_Hash(path).c_str(), held.Get("sha1").ToString().c_str()) ==
                   0;
    }

    // The "Range" header of each content request, "" for none.
    std::vector<std::string> ContentRanges() {
        std::vector<std::string> found;
        for (const Json& request : RequestsOf("GET")) {
            if (request["path"].ToString().rfind(kContentPrefix, 0) == 0) {
                found.push_back(Header(request, "Range"));
            }
        }
        return found;
    }

    // The download files in the work folder.
    std::vector<std::string> WorkFiles() {
        const std::string prefix = std::to_string(getpid()) + "_";
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename();
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        return names;
    }

    void ContentFault(const std::string& effect, int times = 1) {
        fake->AddFault(StrPrintf(R"({"method": "GET", "path_prefix": "%s", "times": %d, %s})",
                                 kContentPrefix, times, effect.c_str()));
    }

    // Runs `then` once, at the first step of a wait that follows the `count`-th content
    // request: in the back-off after it, past the limiter's pacing before it.
    void AtWaitAfter(int count, const std::function<void()>& then) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        clock.SetSleepHook([this, count, then, done](std::chrono::nanoseconds) {
            if (ContentRanges().size() < static_cast<size_t>(count) || done->exchange(true)) {
                return;
            }
            then();
        });
    }

    // The back-offs that the download announced, in seconds.
    static std::vector<int> BackOffs(const std::string& log) {
        std::vector<int> waits;
        const std::string marker = "GetFile ";
        for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            int tries = 0;
            int wait = 0;
            if (sscanf(log.c_str() + at, "GetFile %*s retry %d after %ds", &tries, &wait) == 2) {
                waits.push_back(wait);
            }
        }
        return waits;
    }
};

TEST_F(OneDriveDownloadTest, TheContentInAFileOfItsOwnCheckedByTheDrivesHash) {
    for (const char* type : {"personal", "business"}) {
        SCOPED_TRACE(type);
        SetDriveType(type);
        clock.Advance(std::chrono::seconds(OneDrive::kUserInfoLifetime + 1));
        upDrive->UpdateUserinfo();
        ASSERT_EQ(upDrive->DefaultHashType(), "QXOR");
        const std::string id = NewFile(std::string(type) + ".bin", 300000);
        File_Media media;
        LogCapture log;
        std::unique_ptr<FileInfo> entry = upDrive->GetFile(media, id);
        EXPECT_EQ(entry->GetID(), id);
        const std::string path = media.GetFilePath();
        EXPECT_EQ(path.rfind(upDrive->GetTempPath(id) + ".", 0), 0u) << path;
        EXPECT_TRUE(HoldsContent(path, id));
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, entry->GetModifiedTime());
        // One request, which carries no token, and whose address no log line holds.
        std::vector<Json> gets = RequestsOf("GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(Header(gets[0], "Authorization"), "");
        EXPECT_EQ(log.Text().find(kContentPrefix), std::string::npos);
        EXPECT_NE(log.Text().find(id), std::string::npos);
    }
}

TEST_F(OneDriveDownloadTest, AnEmptyFileCostsNoRequest) {
    const std::string id = Create(R"({"name": "empty", "content": "",
                                      "modified": "2024-05-01T10:00:00Z"})")
                               .Get("id")
                               .ToString();
    File_Media media;
    upDrive->GetFile(media, id);
    struct stat info {};
    ASSERT_EQ(stat(media.GetFilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mtime, 1714557600);
    EXPECT_TRUE(ContentRanges().empty());
}

TEST_F(OneDriveDownloadTest, ACutTransferResumesFromItsBytes) {
    struct Case {
        int size;
        int cut;
        bool ignoreRange;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {100000, 1000, false, {"", "bytes=1000-"}},
        // Past the first of the hasher's buffers.
        {3 * kMiB, 2 * kMiB + 1, false, {"", StrPrintf("bytes=%d-", 2 * kMiB + 1)}},
        // The whole file in answer to the Range: the file is that body alone.
        {100000, 1000, true, {"", "bytes=1000-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StrPrintf("%d cut at %d%s", c.size, c.cut, c.ignoreRange ? " ignored" : ""));
        const std::string id = NewFile("cut.bin", c.size);
        ContentFault(StrPrintf(R"("drop_after": %d)", c.cut));
        if (c.ignoreRange) ContentFault(R"("ignore_range": true)");
        fake->ClearRequests();
        LogCapture log;
        File_Media media;
        upDrive->GetFile(media, id);
        EXPECT_TRUE(HoldsContent(media.GetFilePath(), id));
        EXPECT_EQ(ContentRanges(), c.ranges);
        EXPECT_EQ(BackOffs(log.Text()), std::vector<int>{1});
    }
}

// A refusal's body never reaches the file, so no later failure can make it part of it.
TEST_F(OneDriveDownloadTest, AThrottledReplyThenACutItemRead) {
    const std::string id = NewFile("throttled.bin", 5000);
    Throttle(StrPrintf(R"({"path_prefix": "%s", "retry_after": 30})", kContentPrefix));
    AtWaitAfter(1, [&] {
        upDrive->Cache().RemoveFileInfo(id);
        fake->AddFault(StrPrintf(R"({"method": "GET", "path": "%s", "drop_after": 10})",
                                 ItemTarget(id).c_str()));
    });
    File_Media media;
    upDrive->GetFile(media, id);
    EXPECT_TRUE(HoldsContent(media.GetFilePath(), id));
    EXPECT_EQ(ContentRanges(), (std::vector<std::string>{"", ""}));
}

TEST_F(OneDriveDownloadTest, ThrottlingDoesNotCountAmongTheFailures) {
    // Two throttled replies, waited out as they ask, then cuts without progress: back-offs
    // of 1, 2, 4, 8 and 16 seconds, and the sixth cut is raised.
    const std::string id = NewFile("failing.bin", 5000);
    Throttle(StrPrintf(R"({"path_prefix": "%s", "retry_after": 30, "times": 2})", kContentPrefix));
    ContentFault(R"("drop_after": 0)", 6);
    LogCapture log;
    File_Media media;
    EXPECT_THROW(upDrive->GetFile(media, id), HttpException);
    EXPECT_EQ(BackOffs(log.Text()), (std::vector<int>{1, 2, 4, 8, 16}));
    EXPECT_NE(log.Text().find("HTTP 429 throttled, waiting 30s"), std::string::npos);
    EXPECT_EQ(ContentRanges().size(), 8u);
}

// Whatever hashes the drive gives: a personal drive that no longer gives SHA-1 checks the
// body by its QuickXorHash, and a body of the item's length is refused as a short one is.
TEST_F(OneDriveDownloadTest, ABodyThatIsNotTheItemIsNeverHandedBack) {
    struct Drive {
        const char* type;
        bool sha1;
    };
    for (const Drive& drive :
         {Drive{"personal", false}, Drive{"personal", true}, Drive{"business", false}}) {
        SCOPED_TRACE(std::string(drive.type) + (drive.sha1 ? " with SHA-1" : ""));
        SetDriveType(drive.type);
        SetDrive(drive.sha1 ? R"({"sha1Hash": true})" : R"({"sha1Hash": false})");
        const std::string id = NewFile(std::string(drive.type) + ".bin", 5000);
        for (const std::string& body : {std::string(4000, 'x'), std::string(5000, 'x')}) {
            SCOPED_TRACE(body.size());
            upDrive->GetFileInfo(id);
            ContentFault(StrPrintf(R"("status": 200, "body": "%s")", body.c_str()));
            File_Media media;
            EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, id); }),
                      "system_error 74: " + id + ": content differs from the service's hash");
            EXPECT_TRUE(WorkFiles().empty());
            // The record was dropped: the next download reads the item afresh, and succeeds.
            fake->ClearRequests();
            File_Media again;
            upDrive->GetFile(again, id);
            EXPECT_TRUE(HoldsContent(again.GetFilePath(), id));
            EXPECT_EQ(GraphRequests().at(0), "GET " + ItemTarget(id));
        }
    }
}

TEST_F(OneDriveDownloadTest, AnItemChangedBetweenAttempts) {
    const std::string id = NewFile("edited.bin", 5000);
    ContentFault(R"("drop_after": 1000)");
    AtWaitAfter(1, [&] {
        upDrive->Cache().RemoveFileInfo(id);
        fake->Control("onedrive/edit",
                      StrPrintf(R"({"id": "%s", "size": 5000, "seed": 9})", id.c_str()));
    });
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, id); }),
              "system_error 11: resume failed,  ETAG is changed.");
    EXPECT_EQ(ContentRanges().size(), 1u);
}

TEST_F(OneDriveDownloadTest, RefusalsAndGoneItems) {
    const std::string id = NewFile("refused.bin", 5000);
    struct Case {
        std::string fault;
        std::string error;
    };
    const Case cases[] = {
        {R"("status": 403, "body": {"error": {"code": "accessDenied", "message": "Denied."}})",
         "runtime_error: Denied."},
        {R"("status": 404, "body": "")", "runtime_error: Download file failed. 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fake->ClearRequests();
        ContentFault(c.fault);
        File_Media media;
        EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, id); }), c.error);
        EXPECT_EQ(ContentRanges().size(), 1u);
    }
    // A record marked deleted: code 2 without a request.
    Json record = Item(id);
    record.AddObject("deleted", Json());
    upDrive->Cache().Set(id, record);
    fake->ClearRequests();
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, id); }),
              "system_error 2: " + id + " is deleted. ");
    EXPECT_TRUE(GraphRequests().empty());
}

TEST_F(OneDriveDownloadTest, StopsAndAborts) {
    const std::string id = NewFile("stopped.bin", 5000);
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    struct Case {
        const char* name;
        std::function<void(File_Media&)> stop;
    };
    const Case cases[] = {
        {"abort", [](File_Media& media) { media.SetAbort(); }},
        {"task stop", [&](File_Media&) { running = false; }},
        {"exit", [](File_Media&) { g_bExitProgram = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        running = true;
        g_bExitProgram = false;
        // Two cuts without progress: a wait of 1 second, then one of 2, whose first step
        // brings the stop; the second step sees it.
        ContentFault(R"("drop_after": 0)", 2);
        File_Media media;
        AtWaitAfter(2, [&] { c.stop(media); });
        fake->ClearRequests();
        EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, id); }),
                  "runtime_error: Program is exiting.");
        EXPECT_EQ(ContentRanges().size(), 2u);
        clock.SetSleepHook(nullptr);
        fake->ClearFaults();
    }
    g_bExitProgram = false;
    running = true;
    // An abort seen before an attempt starts.
    File_Media aborted;
    aborted.SetAbort();
    fake->ClearRequests();
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(aborted, id); }), "runtime_error: get file error");
    EXPECT_TRUE(GraphRequests().empty());
}

}  // namespace

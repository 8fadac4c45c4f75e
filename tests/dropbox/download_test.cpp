#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hashes.h"
#include "base/settings.h"
#include "base/strprintf.h"
#include "driver_test.h"
#include "net/file_media.h"
#include "sleep_recorder.h"

namespace {

constexpr const char* kDownload = "/content/2/files/download";

class DownloadTest : public DropboxDriverTest {
  protected:
    void SetUp() override {
        DropboxDriverTest::SetUp();
        Connect();
    }
    void TearDown() override {
        clock.SetSleepHook(nullptr);
        g_bExitProgram = false;
    }

    // A file of `size` pseudo-random bytes.
    Json NewFile(const std::string& path, int size, int seed = 1) {
        Json entry = fake->Control(
            "dropbox/create",
            StrPrintf(R"({"path": "%s", "size": %d, "seed": %d})", path.c_str(), size, seed));
        fake->ClearRequests();
        return entry;
    }

    // The file at `local` holds exactly what the service holds at `path`.
    bool HoldsContent(const std::string& local, const std::string& path) {
        Json held = fake->Control("dropbox/content", StrPrintf(R"({"path": "%s"})", path.c_str()));
        struct stat info {};
        return stat(local.c_str(), &info) == 0 && info.st_size == held.Get("size").ToInt64() &&
               strcasecmp(Get_Dropbox_Hash(local).c_str(),
                          held.Get("content_hash").ToString().c_str()) == 0;
    }

    // The "Range" header of each download request, "" for none.
    std::vector<std::string> Ranges() {
        std::vector<std::string> found;
        for (const Json& request : RequestsTo(kDownload)) found.push_back(Header(request, "Range"));
        return found;
    }

    // The files in the work folder.
    std::vector<std::string> WorkFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename();
            if (name != "login.oauth" && name.find(".lock") == std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }

    void DownloadFault(const std::string& effect, int times = 1) {
        fake->AddFault(
            StrPrintf(R"({"path": "%s", "times": %d, %s})", kDownload, times, effect.c_str()));
    }

    // Runs `then` once, at the first step of the wait that follows the `count`-th download
    // request.
    void AtWaitAfter(int count, const std::function<void()>& then) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        clock.SetSleepHook([this, count, then, done](std::chrono::nanoseconds) {
            if (Ranges().size() < static_cast<size_t>(count) || done->exchange(true)) return;
            then();
        });
    }
};

TEST_F(DownloadTest, TheContentInAFileOfItsOwn) {
    Json made = NewFile("/Dir/Data.bin", 300000);
    File_Media media;
    std::unique_ptr<FileInfo> entry = upDrive->GetFile(media, "/dir/data.bin");
    EXPECT_EQ(entry->GetID(), "/dir/data.bin");
    EXPECT_EQ(entry->GetSize(), 300000);
    // Named after the entry's Dropbox id, and made afresh beside any other download of it.
    const std::string path = media.GetFilePath();
    EXPECT_EQ(
        path.rfind(upDrive->GetTempPath(HttpClient::Encode(made.Get("id").ToString())) + ".", 0),
        0u)
        << path;
    EXPECT_TRUE(HoldsContent(path, "/dir/data.bin"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, entry->GetModifiedTime());
    const std::vector<Json> sent = RequestsTo(kDownload);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"].ToString(), "GET");
    EXPECT_EQ(Header(sent[0], "Dropbox-API-Arg"), R"({ "path": "\/dir\/data.bin" })");
    EXPECT_EQ(Header(sent[0], "Range"), "");
    // Looked up before and after the transfer.
    EXPECT_EQ(RequestsTo("/2/files/get_metadata").size(), 2u);
}

TEST_F(DownloadTest, AnEmptyFileCostsNoDownloadRequest) {
    fake->Control(
        "dropbox/create",
        R"({"path": "/empty", "content": "", "client_modified": "2024-05-01T10:00:00Z"})");
    fake->ClearRequests();
    File_Media media;
    upDrive->GetFile(media, "/empty");
    struct stat info {};
    ASSERT_EQ(stat(media.GetFilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mtime, 1714557600);
    EXPECT_TRUE(Ranges().empty());
}

TEST_F(DownloadTest, ACutTransferResumesFromItsBytes) {
    struct Case {
        int size;
        int cut;
        bool ignoreRange;
    };
    // Past the first 4 MiB block of the content hash too; and a whole body in answer to the
    // Range, which then is the file alone.
    for (const Case& c : {Case{100000, 1000, false}, Case{5 * 1048576, 4 * 1048576 + 1, false},
                          Case{100000, 1000, true}}) {
        SCOPED_TRACE(StrPrintf("%d cut at %d%s", c.size, c.cut, c.ignoreRange ? " ignored" : ""));
        NewFile("/cut.bin", c.size, c.size);
        // A fault that skips requests goes before those that take them.
        if (c.ignoreRange) DownloadFault(R"("skip": 1, "ignore_range": true)");
        DownloadFault(StrPrintf(R"("drop_after": %d)", c.cut));
        SleepRecorder waits;
        waits.Start(clock, *fake);
        File_Media media;
        upDrive->GetFile(media, "/cut.bin");
        EXPECT_TRUE(HoldsContent(media.GetFilePath(), "/cut.bin"));
        EXPECT_EQ(Ranges(), (std::vector<std::string>{"", StrPrintf("bytes=%d-", c.cut)}));
        EXPECT_EQ(waits.Waits(), std::vector<long>{1});
        fake->ClearFaults();
        clock.SetSleepHook(nullptr);
    }
}

TEST_F(DownloadTest, RefusalsNeverReachTheFile) {
    NewFile("/refused.bin", 5000);
    struct Case {
        std::string fault;
        std::string error;
    };
    const Case cases[] = {
        {R"("status": 409, "body": {"error_summary": "path/not_found/..",
                                     "error": {".tag": "path", "path": {".tag": "not_found"}}})",
         "system_error 2: path/not_found/.."},
        {R"("status": 409, "body": {"error_summary": "path/not_file/..",
                                     "error": {".tag": "path", "path": {".tag": "not_file"}}})",
         "runtime_error: path/not_file/.."},
        {R"("status": 416, "body": "")", "runtime_error: Download file failed. 416"},
        {R"("status": 500, "body": "busy")", "runtime_error: busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        DownloadFault(c.fault);
        File_Media media;
        EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/refused.bin"); }), c.error);
        EXPECT_EQ(media.TargetSize(), 0);
        EXPECT_EQ(Ranges().size(), 1u);
        fake->ClearRequests();
    }
    // After part of the file: the refusal is not appended to it either.
    DownloadFault(R"("skip": 1, "status": 500, "body": "busy")");
    DownloadFault(R"("drop_after": 1000)");
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/refused.bin"); }), "runtime_error: busy");
    EXPECT_EQ(media.TargetSize(), 1000);
}

TEST_F(DownloadTest, ABodyThatIsNotTheFileIsNeverHandedBack) {
    NewFile("/checked.bin", 5000);
    for (const std::string& body : {std::string(4000, 'x'), std::string(5000, 'x')}) {
        SCOPED_TRACE(body.size());
        DownloadFault(StrPrintf(R"("status": 200, "body": "%s")", body.c_str()));
        File_Media media;
        EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/checked.bin"); }),
                  "system_error 74: /checked.bin: content differs from the service's hash");
        EXPECT_TRUE(WorkFiles().empty());
    }
}

TEST_F(DownloadTest, AFileChangedOnTheService) {
    NewFile("/edited.bin", 5000);
    // Between two tries.
    DownloadFault(R"("drop_after": 1000)");
    AtWaitAfter(1, [&] {
        fake->Control("dropbox/edit", R"({"path": "/edited.bin", "size": 5000, "seed": 9})");
    });
    File_Media media;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/edited.bin"); }),
              "system_error 11: resume failed,  ETAG is changed.");
    EXPECT_EQ(Ranges().size(), 1u);
    clock.SetSleepHook(nullptr);

    // During the only try: the look-up after the transfer names another revision.
    Json entry = NewFile("/during.bin", 5000);
    entry.AddObject(".tag", Json("file"));
    entry.AddObject("rev", Json("0123456789abcdef"));
    fake->AddFault(R"({"path": "/2/files/get_metadata", "skip": 1, "status": 200, "body": )" +
                   entry.ToJsonString(false) + "}");
    File_Media during;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(during, "/during.bin"); }),
              "system_error 11: ETAG is changed.");
    EXPECT_EQ(Ranges().size(), 1u);

    fake->Control("dropbox/delete", R"({"path": "/during.bin"})");
    File_Media deleted;
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(deleted, "/during.bin"); }),
              "system_error 2: /during.bin is deleted. ");
}

TEST_F(DownloadTest, WaitsGrowWithoutProgressAndStartAgainAfterIt) {
    NewFile("/failing.bin", 5000);
    DownloadFault(R"("drop_after": 0)", 7);
    SleepRecorder waits;
    waits.Start(clock, *fake);
    File_Media media;
    upDrive->GetFile(media, "/failing.bin");
    EXPECT_TRUE(HoldsContent(media.GetFilePath(), "/failing.bin"));
    EXPECT_EQ(waits.Waits(), (std::vector<long>{1, 2, 4, 8, 16, 32, 32}));

    // Two cuts with nothing, one with bytes from the start, then one further on.
    fake->ClearFaults();
    fake->ClearRequests();
    DownloadFault(R"("skip": 3, "drop_after": 0)");
    DownloadFault(R"("skip": 2, "drop_after": 1000)");
    DownloadFault(R"("drop_after": 0)", 2);
    waits.Start(clock, *fake);
    File_Media again;
    upDrive->GetFile(again, "/failing.bin");
    EXPECT_TRUE(HoldsContent(again.GetFilePath(), "/failing.bin"));
    EXPECT_EQ(waits.Waits(), (std::vector<long>{1, 2, 4, 1}));
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "", "", "bytes=1000-", "bytes=1000-"}));
}

TEST_F(DownloadTest, StopsAndAborts) {
    NewFile("/stopped.bin", 5000);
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
        DownloadFault(R"("drop_after": 0)", 2);
        File_Media media;
        AtWaitAfter(2, [&] { c.stop(media); });
        fake->ClearRequests();
        const int slept = clock.SleepCount();
        EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/stopped.bin"); }),
                  "runtime_error: Program is exiting.");
        EXPECT_EQ(clock.SleepCount() - slept, 2);
        EXPECT_EQ(Ranges().size(), 2u);
        clock.SetSleepHook(nullptr);
        fake->ClearFaults();
    }
    g_bExitProgram = false;
    running = true;
    // An abort while the content comes in: the transfer's own failure, with no wait.
    DownloadFault(R"("stall_after": 100, "stall": 5)");
    File_Media media;
    std::thread aborter([&] {
        while (Ranges().empty()) usleep(10000);
        usleep(100000);
        media.SetAbort();
    });
    const int slept = clock.SleepCount();
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, "/stopped.bin"); }).rfind("HttpException", 0),
              0u);
    aborter.join();
    EXPECT_EQ(clock.SleepCount(), slept);
}

TEST_F(DownloadTest, ALookupCutAfterTheWholeContentAsksForNoMore) {
    NewFile("/whole.bin", 5000);
    fake->AddFault(R"({"path": "/2/files/get_metadata", "skip": 1, "drop_after": 0})");
    File_Media media;
    upDrive->GetFile(media, "/whole.bin");
    EXPECT_TRUE(HoldsContent(media.GetFilePath(), "/whole.bin"));
    EXPECT_EQ(Ranges().size(), 1u);
}

TEST_F(DownloadTest, AnExpiredTokenIsRenewedAndTheRequestSentAgain) {
    NewFile("/renewed.bin", 5000);
    DownloadFault(
        R"("status": 401, "body": {"error_summary": "expired_access_token/",
                                    "error": {".tag": "expired_access_token"}})");
    File_Media media;
    upDrive->GetFile(media, "/renewed.bin");
    EXPECT_TRUE(HoldsContent(media.GetFilePath(), "/renewed.bin"));
    EXPECT_EQ(Ranges().size(), 2u);
    EXPECT_EQ(Refreshes(), 1);
}

}  // namespace

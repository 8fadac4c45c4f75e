#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "baidu/baidu_file.h"
#include "base/settings.h"
#include "driver_test.h"
#include "log_capture.h"
#include "sleep_recorder.h"

namespace {

using BaiduListsTest = BaiduDriverTest;

// Puts the process-wide exit flag back when a test that sets it ends.
struct ExitFlagReset {
    ~ExitFlagReset() { g_bExitProgram = false; }
};

TEST_F(BaiduListsTest, LargeFolderInTwoPages) {
    CreateFiles("/big/f", 10001);
    Connect();
    auto list = upDrive->ListFolder("/big");
    const auto ids = ReadAll(*list);
    EXPECT_EQ(ids.size(), 10001u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 10001u);
    EXPECT_EQ(ids.back(), "/big/f10000");
    const auto pages = RequestsTo(kMultimedia);
    ASSERT_EQ(pages.size(), 2u);
    bool bStart = true;
    EXPECT_EQ(Query(pages[0], "method"), "listall");
    EXPECT_EQ(Query(pages[0], "path"), "/big");
    EXPECT_EQ(Query(pages[0], "limit"), "10000");
    Query(pages[0], "start", &bStart);
    EXPECT_FALSE(bStart);
    EXPECT_EQ(Query(pages[1], "start"), "10000");
    EXPECT_FALSE(list->HasMore());
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 2u);
}

TEST_F(BaiduListsTest, EntriesAsListed) {
    CreateFile("/a/b.txt", "hello", 200, 100);
    CreateFolder("/a/Sub");
    CreateFolder("/a/sub");
    Connect();
    auto list = upDrive->ListFolder("/a");
    std::vector<std::string> seen;
    while (list->HasMore()) {
        while (list->HasNext()) {
            auto entry = list->Next();
            seen.push_back(entry->GetName());
            EXPECT_EQ(entry->GetParents(), std::set<std::string>{"/a"});
            EXPECT_EQ(entry->GetHashValue("MD5"), "");
            if (entry->GetName() == "b.txt") {
                EXPECT_EQ(entry->GetSize(), 5);
                EXPECT_EQ(entry->GetModifiedTime(), 200);
                EXPECT_EQ(entry->GetCreatedTime(), 100);
                EXPECT_EQ(static_cast<BaiduFile&>(*entry).GetFSID(),
                          std::to_string(Entry("/a/b.txt")["fs_id"].ToInt64()));
            } else {
                EXPECT_EQ(entry->GetFileType(), FileInfo::Folder);
            }
        }
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"Sub", "b.txt", "sub"}));
    EXPECT_EQ(ErrorOf([&] { list->Next(); }), "runtime_error: Out of list range.");
}

TEST_F(BaiduListsTest, EmptyPagesThatStillHaveMoreAreFetchedAgain) {
    CreateFiles("/d/f", 30);
    Connect();
    SetPaging(7, {0, 2, 4});
    auto list = upDrive->ListFolder("/d");
    const auto ids = ReadAll(*list);
    ASSERT_EQ(ids.size(), 30u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 30u);
    EXPECT_EQ(ids.front(), "/d/f00000");
    EXPECT_EQ(ids.back(), "/d/f00029");
    // Five pages of entries, each empty one asked again.
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 8u);

    // An empty page that moves the offset on is read past, not taken for the end.
    SetPaging(7);
    fake->ClearRequests();
    fake->AddFault(R"({"path": "/rest/2.0/xpan/multimedia", "query": {"start": "7"},
                       "status": 200,
                       "body": "{\"errno\": 0, \"list\": [], \"has_more\": 1, \"cursor\": 14}"})");
    auto skipping = upDrive->ListFolder("/d");
    EXPECT_EQ(ReadAll(*skipping).size(), 23u);
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 5u);
}

// A page with more to come that leaves the offset where it was, empty or not, is asked
// again and then refused: never taken for the end, never followed for ever.
TEST_F(BaiduListsTest, APageThatNeverMovesOnIsNoEnd) {
    const std::string repeated =
        R"({"errno": 0, "has_more": 1, "cursor": 7, "list": [{"path": "/d/f00000",
            "server_filename": "f00000", "isdir": 0, "size": 1, "fs_id": 5,
            "server_mtime": 1, "local_mtime": 1, "local_ctime": 1, "md5": "x"}]})";
    struct Case {
        const char* what;
        std::function<void()> arm;
    };
    const Case cases[] = {
        {"empty", [&] { SetPaging(7, {1}, true); }},
        {"with entries",
         [&] {
             SetPaging(7);
             Json rule;
             rule.AddObject("path", Json(kMultimedia));
             rule.AddObject("status", Json(200));
             rule.AddObject("body", Json(repeated));
             rule.AddObject("skip", Json(1));
             rule.AddObject("times", Json(100));
             fake->AddFault(rule.ToJsonString(false));
         }},
    };
    CreateFiles("/d/f", 20);
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake->ClearFaults();
        c.arm();
        fake->ClearRequests();
        auto list = upDrive->ListFolder("/d");
        int read = 0;
        while (list->HasNext()) {
            list->Next();
            ++read;
        }
        EXPECT_EQ(read, 7);
        EXPECT_EQ(ErrorOf([&] { list->HasMore(); }),
                  "runtime_error: files_list: a page with more to come left the offset at 7.");
        EXPECT_EQ(RequestsTo(kMultimedia).size(), 7u);
    }
}

TEST_F(BaiduListsTest, ListingsKeepToTheServicesRate) {
    CreateFiles("/d/f", 8);
    Connect();
    FollowClock();
    SetRate("listall", 6, 65);
    SetPaging(1);
    auto list = upDrive->ListFolder("/d");
    EXPECT_EQ(ReadAll(*list).size(), 8u);
    clock.SetSleepHook(nullptr);
    // Not one call refused: a refused one would have been asked again.
    EXPECT_EQ(Calls("listall"), 8);
}

TEST_F(BaiduListsTest, ThrottledPageIsAskedAgainAndLowersOnlyListing) {
    CreateFiles("/d/f", 3);
    Connect();
    Throttle("listall");
    auto list = upDrive->ListFolder("/d");
    EXPECT_EQ(ReadAll(*list).size(), 3u);
    EXPECT_EQ(Calls("listall"), 2);
    const auto quotas = upOauth->APIQuotas();
    EXPECT_LT(quotas.at("files_list"), 6);
    EXPECT_EQ(quotas.at("files_search"), 10);
}

TEST_F(BaiduListsTest, StartsAtAGivenCursor) {
    CreateFiles("/d/f", 20);
    Connect();
    SetPaging(7);
    auto list = upDrive->ListFolder("/d", "14");
    EXPECT_EQ(Query(RequestsTo(kMultimedia).at(0), "start"), "14");
    EXPECT_EQ(list->GetCursor(), "20");
    const auto ids = ReadAll(*list);
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids.front(), "/d/f00014");
}

TEST_F(BaiduListsTest, TransportFailuresAreRetriedFiveTimes) {
    Connect();
    fake->AddFault(R"({"path": "/rest/2.0/xpan/multimedia", "drop_after": 0, "times": 6})");
    SleepRecorder waits;
    waits.Start(clock, *fake);
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }).rfind("HttpException: ", 0), 0u);
    clock.SetSleepHook(nullptr);
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 6u);
    // The retry waits of 1, 2, 4 and 8 seconds lie within the listing limiter's spacing of
    // 10 seconds; the last one, 16, outlasts it.
    EXPECT_EQ(waits.Waits(), (std::vector<long>{10, 10, 10, 10, 16}));
}

TEST_F(BaiduListsTest, ExitDuringARetryWaitEndsIt) {
    ExitFlagReset reset;
    Connect();
    fake->AddFault(R"({"path": "/rest/2.0/xpan/multimedia", "drop_after": 0, "times": -1})");
    // Five requests 10 seconds apart, then the 16-second wait after the fifth failure:
    // the flag is set 5 seconds into it.
    const int setAt = clock.SleepCount() + 45;
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() == setAt) g_bExitProgram = true;
    });
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }).rfind("HttpException: ", 0), 0u);
    clock.SetSleepHook(nullptr);
    EXPECT_EQ(clock.SleepCount(), setAt);
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 5u);
}

TEST_F(BaiduListsTest, StopWhilePagesRemainRaises) {
    CreateFiles("/d/f", 20);
    Connect();
    SetPaging(7);
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    auto list = upDrive->ListFolder("/d");
    while (list->HasNext()) list->Next();
    running = false;
    EXPECT_EQ(ErrorOf([&] { list->HasMore(); }), "runtime_error: Listing stopped before its end.");
}

TEST_F(BaiduListsTest, MissingFolderGivesTwoAtOnce) {
    CreateFiles("/d/f", 20);
    CreateFile("/file", "x");
    Connect();
    for (const char* path : {"/nope", "/file", "/D"}) {
        SCOPED_TRACE(path);
        fake->ClearRequests();
        SleepRecorder waits;
        waits.Start(clock, *fake);
        EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder(path); }),
                  "system_error 2: List folder not exist.");
        clock.SetSleepHook(nullptr);
        EXPECT_EQ(RequestsTo(kMultimedia).size(), 1u);
        // Only the limiter's spacing from the listing before.
        EXPECT_LE(waits.Waits().size(), 1u);
    }
    // A folder that goes between two pages.
    SetPaging(7);
    auto list = upDrive->ListFolder("/d");
    while (list->HasNext()) list->Next();
    Delete("/d");
    fake->ClearRequests();
    EXPECT_EQ(ErrorOf([&] { list->HasMore(); }), "system_error 2: List folder not exist.");
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 1u);
}

TEST_F(BaiduListsTest, LoggedListingShowsNoToken) {
    Connect();
    const std::string token = upOauth->Get_AccessToken();
    fake->AddFault(R"({"path": "/rest/2.0/xpan/multimedia", "drop_after": 0})");
    std::string log;
    {
        LogCapture capture;
        ReadAll(*upDrive->ListFolder("/"));
        log = capture.Text();
    }
    EXPECT_NE(log.find("/rest/2.0/xpan/multimedia?access_token=***"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

}  // namespace

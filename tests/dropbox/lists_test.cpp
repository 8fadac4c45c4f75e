#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "driver_test.h"

namespace {

using ListsTest = DropboxDriverTest;

TEST_F(ListsTest, LargeFolderInPagesWithEmptyOnes) {
    CreateFolder("/big");
    CreateFiles("/big/f", 4500);
    Connect();
    struct Case {
        int pageSize;
        std::vector<int> empty;
    } cases[] = {{0, {}}, {7, {0, 2, 3, 400}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pageSize);
        SetPaging(c.pageSize, c.empty);
        fake->ClearRequests();
        auto list = upDrive->ListFolder("/big");
        const auto ids = ReadAll(*list);
        EXPECT_EQ(ids.size(), 4500u);
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4500u);
        EXPECT_EQ(ids.front(), "/big/f00000");
        if (c.pageSize == 0) {
            EXPECT_EQ(ApiRequests().size(), 3u);
        }
    }
}

TEST_F(ListsTest, StopWhilePagesRemainRaises) {
    CreateFolder("/d");
    CreateFiles("/d/f", 5);
    Connect();
    SetPaging(2);
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    auto list = upDrive->ListFolder("/d");
    while (list->HasNext()) list->Next();
    running = false;
    EXPECT_EQ(ErrorOf([&] { list->HasMore(); }), "runtime_error: Listing stopped before its end.");
}

TEST_F(ListsTest, LockedFolderRaisesInListingAndFeed) {
    CreateFolder("/locked");
    CreateFile("/locked/a", "x");
    Connect();
    auto feed = upDrive->ListChange();
    Lock("/locked");
    EXPECT_EQ(
        ErrorOf([&] { upDrive->ListFolder("/locked"); }).rfind("runtime_error: path/locked/", 0),
        0u);
    CreateFile("/locked/b", "y");
    EXPECT_EQ(ErrorOf([&] { feed->HasMore(); }).rfind("runtime_error: path/locked/", 0), 0u);
}

TEST_F(ListsTest, ListingErrors) {
    Connect();
    EXPECT_EQ(ErrorOf([&] {
                  upDrive->ListFolder("/missing");
              }).rfind("runtime_error: path/not_found/", 0),
              0u);
    fake->AddFault(R"({"path": "/2/files/list_folder", "status": 503, "body": ""})");
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }), "HttpException: List files failed. 503");
    fake->AddFault(
        R"({"path": "/2/files/list_folder", "status": 401, "body": "{\"error_summary\": \"invalid_access_token/\"}"})");
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }), "AuthFailed: change failed.");
}

TEST_F(ListsTest, FeedFollowsAnotherClientFromAStoredCursor) {
    CreateFolder("/docs");
    CreateFile("/docs/keep.txt", "1");
    CreateFile("/docs/gone.txt", "2");
    Connect();
    const std::string cursor = upDrive->ListChange()->GetCursor();
    ASSERT_FALSE(cursor.empty());

    CreateFile("/docs/New.txt", "3");
    Delete("/docs/gone.txt");
    auto feed = upDrive->ListChange(cursor);
    std::vector<std::string> seen;
    while (feed->HasMore()) {
        while (feed->HasNext()) {
            auto change = feed->Next();
            seen.push_back((change->IsDeleted() ? "-" : "+") + change->GetFileID());
            if (!change->IsDeleted()) {
                EXPECT_EQ(change->GetFileInfo()->GetName(), "New.txt");
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"+/docs/new.txt", "-/docs/gone.txt"}));
    EXPECT_NE(feed->GetCursor(), cursor);

    // An exhausted feed sends one request for each HasMore.
    fake->ClearRequests();
    EXPECT_FALSE(feed->HasMore());
    EXPECT_FALSE(feed->HasMore());
    EXPECT_EQ(RequestsTo("/2/files/list_folder/continue").size(), 2u);
}

TEST_F(ListsTest, CursorsTheServiceNoLongerKnowsGive33) {
    Connect();
    const std::string cursor = upDrive->ListChange()->GetCursor();
    ResetCursors();
    EXPECT_EQ(ErrorOf([&] { upDrive->ListChange(cursor)->HasMore(); }),
              "system_error 33: change failed.");
    EXPECT_EQ(ErrorOf([&] { upDrive->ListChange("AAAbogus")->HasMore(); }),
              "system_error 33: change failed.");
}

}  // namespace

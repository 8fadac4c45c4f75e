#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>

#include "drive_fixture.h"

namespace {

using ChangeFeedTest = DriveTest;

TEST_F(ChangeFeedTest, AFirstFeedFetchesOnlyTheStartToken) {
    Connect();
    const std::string token = StartToken();
    fake->ClearRequests();
    auto feed = upDrive->ListChange();
    EXPECT_EQ(DriveRequests(), std::vector<std::string>{"GET /drive/v3/changes/startPageToken"});
    EXPECT_EQ(feed->GetCursor(), token);
    EXPECT_FALSE(feed->HasCursor());
    EXPECT_FALSE(feed->HasMore());
    auto requests = DriveRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1],
              "GET /drive/v3/changes?pageToken=" + token +
                  "&includeRemoved=true&restrictToMyDrive=true&spaces=drive&fields=changes(file(" +
                  GoogleDrive::str_metadata_fields +
                  ")%2CfileId%2Ckind%2Cremoved%2Ctime)%2Ckind%2CnewStartPageToken%2CnextPageToken");
    EXPECT_EQ(feed->GetCursor(), token);  // the last page's new start token
    EXPECT_THROW(feed->Next(), std::runtime_error);
}

TEST_F(ChangeFeedTest, CursorsThroughTwoHundredFiftyChanges) {
    Connect();
    const std::string start = StartToken();
    Json created = Create(R"({"name": "c", "count": 250})");
    const std::string end = StartToken();
    auto feed = upDrive->ListChange(start);
    std::set<std::string> seen;
    std::vector<std::string> cursors;
    while (feed->HasMore()) {
        if (cursors.empty() || cursors.back() != feed->GetCursor()) {
            cursors.push_back(feed->GetCursor());
        }
        auto change = feed->Next();
        EXPECT_FALSE(change->IsDeleted());
        EXPECT_TRUE(seen.insert(change->GetFileID()).second);
    }
    EXPECT_EQ(seen.size(), 250u);
    // Each page moves the cursor before its entries are used; the last gives the new start.
    ASSERT_EQ(cursors.size(), 3u);
    EXPECT_EQ(cursors[0], std::to_string(std::stol(start) + 100));
    EXPECT_EQ(cursors[1], std::to_string(std::stol(start) + 200));
    EXPECT_EQ(cursors[2], end);
    EXPECT_EQ(feed->GetCursor(), end);
}

TEST_F(ChangeFeedTest, RefusedPages) {
    Connect();
    const std::string old = StartToken();
    fake->Control("drive/retire");
    try {
        upDrive->ListChange(old)->HasMore();
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 33);
    }
    const std::string token = StartToken();
    fake->AddFault(R"j({"path": "/drive/v3/changes", "status": 400, "body": {"error": {"errors":
        [{"domain": "global", "reason": "invalid", "message": "Invalid Value (pageSize)"}]}}})j");
    try {
        upDrive->ListChange(token)->HasMore();
        FAIL();
    } catch (const std::system_error&) {
        FAIL() << "not a cursor error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid Value (pageSize)");
    }
    fake->AddFault(R"({"path": "/drive/v3/changes", "status": 200,
                       "body": {"kind": "drive#changeList", "changes": []}})");
    try {
        upDrive->ListChange(token)->HasMore();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no pagetoken");
    }
    fake->Control("drive/fault", R"({"reason": "backendError",
                                     "path": "/drive/v3/changes/startPageToken"})");
    EXPECT_THROW(upDrive->ListChange(), std::runtime_error);
}

TEST_F(ChangeFeedTest, OnlyLiveChangesReachTheCache) {
    Connect();
    const std::string trashed = Create(R"({"name": "t", "content": "1"})").Get("id").ToString();
    const std::string removed = Create(R"({"name": "r", "content": "2"})").Get("id").ToString();
    const std::string start = StartToken();
    fake->Control("drive/trash", R"({"id": ")" + trashed + "\"}");
    fake->Control("drive/delete", R"({"id": ")" + removed + "\"}");
    const std::string live = Create(R"({"name": "l", "content": "3"})").Get("id").ToString();
    auto feed = upDrive->ListChange(start);
    std::map<std::string, bool> deleted;
    while (feed->HasMore()) {
        auto change = feed->Next();
        deleted[change->GetFileID()] = change->IsDeleted();
        if (change->GetFileID() == removed) {
            EXPECT_EQ(change->GetFileInfo(), nullptr);
        }
        if (change->GetFileID() == trashed) {
            EXPECT_TRUE(change->GetFileInfo()->IsDeleted());
        }
    }
    EXPECT_EQ(deleted,
              (std::map<std::string, bool>{{trashed, true}, {removed, true}, {live, false}}));
    fake->ClearRequests();
    EXPECT_EQ(upDrive->GetFileInfo(live)->GetName(), "l");
    EXPECT_TRUE(DriveRequests().empty());
    EXPECT_TRUE(upDrive->GetFileInfo(trashed)->IsDeleted());
    EXPECT_TRUE(upDrive->GetFileInfo(removed)->IsDeleted());
    EXPECT_EQ(DriveRequests().size(), 2u);
}

}  // namespace

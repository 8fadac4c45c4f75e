#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baidu/baidu_file.h"
#include "form_fields.h"

namespace {

using BaiduLookupTest = BaiduRequestsTest;

TEST_F(BaiduLookupTest, RootNeedsNoRequest) {
    Connect();
    auto root = upDrive->GetRootInfo();
    EXPECT_EQ(root->GetID(), "/");
    EXPECT_EQ(static_cast<BaiduFile&>(*root).GetFSID(), "/");
    EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(root->IsDeleted());
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);
}

TEST_F(BaiduLookupTest, EntryOnTheThirdSearchPage) {
    // A thousand names that hold the one looked for and come before it: two full pages.
    CreateFiles("/d/ax", 1000);
    CreateFile("/d/x", "hello");
    Connect();
    auto entry = upDrive->GetFileInfo("/d/x");
    EXPECT_EQ(entry->GetID(), "/d/x");
    EXPECT_EQ(entry->GetSize(), 5);
    EXPECT_FALSE(entry->IsDeleted());
    const auto searches = FileRequests("search");
    ASSERT_EQ(searches.size(), 3u);
    for (size_t i = 0; i < searches.size(); ++i) {
        EXPECT_EQ(Query(searches[i], "page"), std::to_string(i + 1));
        EXPECT_EQ(Query(searches[i], "dir"), "/d");
        EXPECT_EQ(Query(searches[i], "key"), "x");
    }
    EXPECT_TRUE(RequestsTo(kMultimedia).empty());
}

TEST_F(BaiduLookupTest, ACaseDifferentHitIsNoMatch) {
    CreateFile("/d/X.txt", "upper");
    Connect();
    auto entry = upDrive->GetFileInfo("/d/x.txt");
    EXPECT_TRUE(entry->IsDeleted());
    EXPECT_EQ(entry->GetID(), "/d/x.txt");
    EXPECT_EQ(entry->GetSize(), 0);
    EXPECT_EQ(entry->GetFileType(), FileInfo::File);
    // The miss was confirmed by the folder itself.
    ASSERT_EQ(RequestsTo(kMultimedia).size(), 1u);
    EXPECT_EQ(Query(RequestsTo(kMultimedia)[0], "path"), "/d");
}

TEST_F(BaiduLookupTest, RefusedSearchScansTheParent) {
    CreateFile("/d/x.txt", "x");
    Connect();
    Fault("search", 2, "param error");
    auto entry = upDrive->GetFileInfo("/d/x.txt");
    EXPECT_FALSE(entry->IsDeleted());
    EXPECT_EQ(entry->GetSize(), 1);
    Fault("search", 2, "param error");
    EXPECT_TRUE(upDrive->GetFileInfo("/d/y.txt")->IsDeleted());
    Fault("search", 2, "param error");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("/none/x.txt"); }),
              "system_error 2: List folder not exist.");
}

TEST_F(BaiduLookupTest, FailedSearches) {
    Connect();
    // Refused again after the one renewal.
    Fault("search", -6, "access token invalid", 2);
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("/d/x"); }), "AuthFailed: access token invalid");
    Fault("search", 31066, "file does not exist");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("/d/x"); }),
              "system_error 2: file does not exist");
}

TEST_F(BaiduLookupTest, ALaggingSearchNeverTurnsALiveEntryIntoADeletion) {
    CreateFile("/a/old.txt", "moved");
    CreateFile("/a/gone.txt", "removed");
    Connect();
    SetSearchLag(1000);
    CreateFile("/a/new.txt", "new");
    auto created = upDrive->GetFileInfo("/a/new.txt");
    EXPECT_FALSE(created->IsDeleted());
    EXPECT_EQ(created->GetSize(), 3);

    auto moved = upDrive->MoveFile("/a/old.txt", "old.txt", "/b");
    EXPECT_EQ(moved->GetID(), "/b/old.txt");
    EXPECT_FALSE(moved->IsDeleted());
    EXPECT_FALSE(upDrive->GetFileInfo("/b/old.txt")->IsDeleted());

    // The search still finds the removed file; it is reported deleted once the folder no
    // longer holds it and the search no longer finds it.
    Delete("/a/gone.txt");
    EXPECT_FALSE(upDrive->GetFileInfo("/a/gone.txt")->IsDeleted());
    SetSearchLag(0);
    EXPECT_TRUE(upDrive->GetFileInfo("/a/gone.txt")->IsDeleted());
}

}  // namespace

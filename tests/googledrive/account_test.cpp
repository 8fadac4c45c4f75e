#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "drive_fixture.h"
#include "googledrive/google_file.h"

namespace {

using AccountTest = DriveTest;

const std::string kAbout = "GET /drive/v3/about?fields=kind%2CstorageQuota%2Cuser";

std::string FileGet(const std::string& encodedId) {
    return std::string("GET /drive/v3/files/") + encodedId +
           "?fields=" + GoogleDrive::str_metadata_fields;
}

TEST_F(AccountTest, QuotaFormsAndOneAccountReadPerFiveMinutes) {
    SetAccount(R"({"email": "me@example.com", "name": "Me", "limit": "1000",
                   "usage": "300", "usage_in_drive": "200"})");
    Connect();
    EXPECT_EQ(upDrive->GetTotalSpace(), 1000);
    EXPECT_EQ(upDrive->GetFreeSpace(), 700);
    EXPECT_EQ(upDrive->GetUsedSpace(), 200);  // used plus free need not be the total
    EXPECT_EQ(upDrive->GetUserName(), "me@example.com");
    EXPECT_EQ(upDrive->GetUserInfo().ToJsonString(false),
              R"({ "user_name": "Me", "email": "me@example.com", "quota": 1000, "normal": 200, )"
              R"("available": 700 })");

    SetAccount(R"({"limit": null, "usage": "5", "usage_in_drive": "4"})");
    fake->ClearRequests();
    clock.Advance(std::chrono::seconds(300));
    EXPECT_EQ(upDrive->GetTotalSpace(), 1000);  // 300 s is still fresh
    EXPECT_TRUE(DriveRequests().empty());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(upDrive->GetTotalSpace(), -1);
    EXPECT_EQ(upDrive->GetFreeSpace(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(upDrive->GetUsedSpace(), 4);
    EXPECT_EQ(DriveRequests(), std::vector<std::string>{kAbout});
}

TEST_F(AccountTest, DroppedAccountReadsAreRetriedErrorRepliesAreNot) {
    Connect();
    for (int drops : {5, 6}) {
        SCOPED_TRACE(drops);
        clock.Advance(std::chrono::seconds(301));
        fake->ClearRequests();
        fake->AddFault(R"({"path": "/drive/v3/about", "drop_after": 0, "times": )" +
                       std::to_string(drops) + "}");
        RecordSleeps();
        if (drops == 5) {
            EXPECT_NO_THROW(upDrive->GetTotalSpace());
        } else {
            EXPECT_THROW(upDrive->GetTotalSpace(), HttpException);
        }
        EXPECT_EQ(Sleeps(), (std::vector<long>{1, 2, 4, 8, 16}));
        EXPECT_EQ(DriveRequests().size(), 6u);
        fake->ClearFaults();
    }
    clock.Advance(std::chrono::seconds(301));
    fake->Control("drive/fault", R"({"reason": "invalid", "path": "/drive/v3/about"})");
    fake->ClearRequests();
    try {
        upDrive->GetUsedSpace();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid Value");
    }
    EXPECT_EQ(DriveRequests().size(), 1u);

    // A driver exists only with a readable account: here the token is refused again after
    // its renewal.
    fake->Control("drive/fault",
                  R"({"reason": "authError", "path": "/drive/v3/about", "times": 2})");
    EXPECT_THROW(GoogleDrive(*upOauth, dir.Path(), false), AuthFailed);
}

TEST_F(AccountTest, MetadataReadsGoThroughTheCacheForFiveMinutes) {
    Connect();
    const std::string folder = CreateFolder("Docs");
    Create(R"({"name": "a.txt", "content": "hello", "parent": ")" + folder + "\"}");
    auto list = upDrive->ListFolder(folder);
    ASSERT_TRUE(list->HasMore());
    const std::string id = list->Next()->GetID();
    fake->ClearRequests();
    clock.Advance(std::chrono::seconds(299));
    auto cached = upDrive->GetFileInfo(id);
    EXPECT_EQ(cached->GetName(), "a.txt");
    EXPECT_EQ(cached->GetHashValue("MD5"), "5D41402ABC4B2A76B9719D911017C592");
    EXPECT_TRUE(DriveRequests().empty());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(upDrive->GetFileInfo(id)->GetName(), "a.txt");
    EXPECT_EQ(DriveRequests(), std::vector<std::string>{FileGet(id)});

    // The read past the cache always asks; an id the service no longer knows leaves the cache.
    fake->Control("drive/rename", R"({"id": ")" + id + R"(", "name": "b.txt"})");
    EXPECT_EQ(upDrive->GetFileInfo(id)->GetName(), "a.txt");
    EXPECT_EQ(upDrive->GetFileInfoUncached(id)->GetName(), "b.txt");
    EXPECT_EQ(upDrive->GetFileInfo(id)->GetName(), "b.txt");
    fake->Control("drive/delete", R"({"id": ")" + id + "\"}");
    fake->ClearRequests();
    auto gone = upDrive->GetFileInfoUncached(id);
    EXPECT_TRUE(gone->IsDeleted());
    auto again = upDrive->GetFileInfo(id);
    EXPECT_TRUE(again->IsDeleted());
    EXPECT_EQ(again->GetID(), id);
    EXPECT_EQ(again->GetSize(), 0);
    EXPECT_EQ(again->GetModifiedTime(), 0);
    EXPECT_EQ(again->GetFileType(), 0);
    upDrive->GetFileInfo(id);  // the placeholder is not cached either
    EXPECT_EQ(DriveRequests().size(), 3u);
}

TEST_F(AccountTest, FailedMetadataReadsAreTriedFourTimes) {
    Connect();
    fake->Control("drive/fault",
                  R"({"reason": "backendError", "path_prefix": "/drive/v3/files/", "times": 4})");
    RecordSleeps();
    try {
        upDrive->GetFileInfo("x");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Backend Error");
    }
    EXPECT_EQ(Sleeps(), (std::vector<long>{1, 1, 2, 4}));
}

TEST_F(AccountTest, RootIsCachedUnderItsAlias) {
    Connect();
    fake->ClearRequests();
    auto root = upDrive->GetRootInfo();
    EXPECT_EQ(root->GetID(), RootId());
    EXPECT_EQ(root->GetFileType(), 1);
    EXPECT_EQ(upDrive->GetRootInfo()->GetID(), RootId());
    EXPECT_EQ(DriveRequests(), std::vector<std::string>{FileGet("root")});
    upDrive->GetFileInfo(RootId());
    EXPECT_EQ(DriveRequests().size(), 2u);
}

TEST_F(AccountTest, IdsTravelAsOnePathSegment) {
    Connect();
    const std::string folder = CreateFolder("Docs");
    const std::string id = "a/b?c#d%e f";
    Create(R"({"name": "odd", "content": "x", "id": ")" + id + R"(", "parent": ")" + folder +
           "\"}");
    fake->ClearRequests();
    auto file = upDrive->GetFileInfo(id);
    EXPECT_EQ(file->GetName(), "odd");
    EXPECT_EQ(file->GetID(), id);
    EXPECT_EQ(file->GetParents(), std::set<std::string>{folder});
    EXPECT_EQ(DriveRequests(), std::vector<std::string>{FileGet("a%2Fb%3Fc%23d%25e%20f")});
}

TEST_F(AccountTest, CreatedFoldersAreSentAsMultipartAndReadBackFromTheCache) {
    Connect();
    const std::string parent = CreateFolder("Parent");
    fake->ClearRequests();
    auto folder = upDrive->CreatFolder("New \"one\"", parent);
    EXPECT_EQ(folder->GetName(), "New \"one\"");
    EXPECT_EQ(folder->GetFileType(), 1);
    EXPECT_EQ(folder->GetParents(), std::set<std::string>{parent});
    EXPECT_EQ(fake->RequestBody(0),
              "--foo_bar_baz\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
              R"({ "name": "New \"one\"", "mimeType": "application\/vnd.google-apps.folder", )"
              R"("parents": [ ")" +
                  parent +
                  "\" ] }\r\n--foo_bar_baz\r\nContent-Type: */*\r\n\r\n\r\n--foo_bar_baz--\r\n");
    Json log = fake->Requests();
    EXPECT_EQ(log[0]["target"].ToString(),
              std::string("/upload/drive/v3/files?uploadType=multipart&fields=") +
                  GoogleDrive::str_metadata_fields);
    EXPECT_EQ(upDrive->GetFileInfo(folder->GetID())->GetName(), "New \"one\"");
    EXPECT_EQ(DriveRequests().size(), 1u);

    fake->AddFault(R"({"path": "/upload/drive/v3/files", "status": 403, "body": {"x": 1}})");
    try {
        upDrive->CreatFolder("x", parent);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Create folder failed. 403");
    }
    try {
        upDrive->CreatFolder("x", "no-such-folder");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File not found: no-such-folder.");
    }
}

}  // namespace

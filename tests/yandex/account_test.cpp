// The disk information, entry lookups and new folders.

#include <gtest/gtest.h>

#include "yandex/yandex_file.h"
#include "yandex_fixture.h"

namespace {

using YandexAccountTest = YandexTest;

TEST_F(YandexAccountTest, SpaceLimitAndNameFromTheDisk) {
    YandexFakeLogin(*fake, "ivan.petrov");
    YandexFakeSpace(*fake, 1000, 300, 53687091200);
    Connect();
    EXPECT_EQ(upDrive->GetUserName(), "ivan.petrov");
    EXPECT_EQ(upDrive->GetMaxFileSize(), 53687091200);
    EXPECT_EQ(upDrive->GetTotalSpace(), 1000);
    EXPECT_EQ(upDrive->GetUsedSpace(), 300);
    EXPECT_EQ(upDrive->GetFreeSpace(), 700);
    // Within 60 s nothing is asked again; a reply without the limit keeps the one known.
    YandexFakeSpace(*fake, 2000, 500, std::nullopt);
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(upDrive->GetTotalSpace(), 1000);
    EXPECT_TRUE(RequestsTo("GET", kDisk).empty());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(upDrive->GetTotalSpace(), 2000);
    EXPECT_EQ(upDrive->GetFreeSpace(), 1500);
    EXPECT_EQ(RequestsTo("GET", kDisk).size(), 1u);
    EXPECT_EQ(upDrive->GetMaxFileSize(), 53687091200);
}

TEST_F(YandexAccountTest, WithoutALimitTheDefaultHolds) {
    YandexFakeSpace(*fake, 1000, 0, std::nullopt);
    Connect();
    EXPECT_EQ(upDrive->GetMaxFileSize(), Yandex::kDefaultMaxFileSize);
}

TEST_F(YandexAccountTest, RefusalsOfTheDiskInformation) {
    std::unique_ptr<YandexOauth> oauth = SignIn();
    YandexFakeRefuseAccount(*fake);
    EXPECT_EQ(ErrorOf([&] { Yandex(*oauth, dir.Path()); }),
              "runtime_error: DiskUnsupportedUserAccountTypeError");
    try {
        Yandex drive(*oauth, dir.Path());
        FAIL();
    } catch (const YandexAccountTypeError& error) {
        EXPECT_STREQ(error.what(), "DiskUnsupportedUserAccountTypeError");
    }
    YandexFakeRefuseAccount(*fake, false);

    Fault(R"({"path": "/v1/disk/", "status": 503, "body": "Service Unavailable"})");
    EXPECT_EQ(ErrorOf([&] { Yandex(*oauth, dir.Path()); }), "runtime_error: Service Unavailable");
    // Refused again after the token was renewed.
    YandexFakeError(*fake, "GET", kDisk, 401, "UnauthorizedError", "Unauthorized", 2);
    EXPECT_EQ(ErrorOf([&] { Yandex(*oauth, dir.Path()); }),
              "AuthFailed: access token refused: Unauthorized");
}

TEST_F(YandexAccountTest, LookupAnswers) {
    YandexFakeCreateFile(*fake, "/Docs/a.txt", "hello");
    Connect();
    std::unique_ptr<FileInfo> file = upDrive->GetFileInfo("/Docs/a.txt");
    EXPECT_EQ(file->GetID(), "/Docs/a.txt");
    EXPECT_EQ(file->GetSize(), 5);
    EXPECT_EQ(file->GetHashValue("MD5"), "5D41402ABC4B2A76B9719D911017C592");
    EXPECT_FALSE(static_cast<YandexFile&>(*file).GetFileLink().empty());

    std::unique_ptr<FileInfo> gone = upDrive->GetFileInfo("/missing/a.txt");
    EXPECT_TRUE(gone->IsDeleted());
    EXPECT_EQ(gone->GetID(), "/missing/a.txt");
    EXPECT_EQ(gone->GetName(), "a.txt");
    EXPECT_EQ(gone->GetParents(), std::set<std::string>{"/missing"});

    std::unique_ptr<FileInfo> root = upDrive->GetRootInfo();
    EXPECT_EQ(root->GetID(), "/");
    EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
    EXPECT_TRUE(root->GetParents().empty());

    // An error reply is never taken for an entry.
    YandexFakeError(*fake, "GET", kResources, 401, "UnauthorizedError", "Unauthorized", 2);
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("/Docs/a.txt"); }),
              "AuthFailed: access token refused: Unauthorized");
    Fault(R"({"path": "/v1/disk/resources", "status": 500, "body": ""})");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("/Docs/a.txt"); }),
              "runtime_error: GetFileInfo failed. 500");
}

TEST_F(YandexAccountTest, NewFolders) {
    YandexFakeCreateFolder(*fake, "/Docs");
    YandexFakeCreateFile(*fake, "/Docs/taken", "x");
    Connect();
    std::unique_ptr<FileInfo> made = upDrive->CreatFolder("New", "/Docs");
    EXPECT_EQ(made->GetID(), "/Docs/New");
    EXPECT_EQ(made->GetFileType(), FileInfo::Folder);
    std::vector<Json> puts = RequestsTo("PUT", kResources);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(Query(puts[0], "path"), "/Docs/New");

    // An existing folder is returned as it is.
    std::unique_ptr<FileInfo> again = upDrive->CreatFolder("New", "/Docs");
    EXPECT_EQ(again->GetID(), "/Docs/New");
    EXPECT_EQ(again->GetFileType(), FileInfo::Folder);

    EXPECT_EQ(ErrorOf([&] { upDrive->CreatFolder("taken", "/Docs"); }),
              "system_error 17: Resource \"disk:/Docs/taken\" already exists.");
    EXPECT_TRUE(YandexFakeEntry(*fake, "/Docs/taken")["md5"]);
    EXPECT_EQ(ErrorOf([&] { upDrive->CreatFolder("New", "/Nowhere"); }),
              "system_error 2: Create folder failed. Specified path \"disk:/Nowhere\" doesn't "
              "exists.");
    Fault(R"({"method": "PUT", "path": "/v1/disk/resources", "status": 507, "body": ""})");
    EXPECT_EQ(ErrorOf([&] { upDrive->CreatFolder("Full", "/"); }),
              "system_error 28: not enough space");
}

}  // namespace

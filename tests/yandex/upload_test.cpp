// Uploads: one address, one PUT; the service's size limit; a taken name, a missing folder;
// a file that the service shows only some time after it accepted it.

#include <gtest/gtest.h>

#include "base/hashes.h"
#include "log_capture.h"
#include "marked_sparse_file.h"
#include "net/file_media.h"
#include "yandex_fixture.h"

namespace {

// Source files live in a folder of their own, apart from the `dir` that the driver is built on.
class YandexUploadTest : public YandexTest {
  protected:
    std::string Local(const std::string& name, const std::string& content) {
        const std::string path = local / name;
        WriteTextFile(path, content);
        return path;
    }

    TempDir local;
};

TEST_F(YandexUploadTest, NewFileIntoTheRootThenAnUpdate) {
    Connect();
    File_Media media(Local("a.txt", "hello"), File_Media::Read);
    LogCapture log;
    std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "a.txt", "/");
    EXPECT_EQ(entry->GetID(), "/a.txt");
    EXPECT_FALSE(entry->IsDeleted());
    // The comparison is case-sensitive, so the driver has to hand out the digest in upper-case
    // hex.
    EXPECT_EQ(entry->GetHashValue("MD5"), "5D41402ABC4B2A76B9719D911017C592");
    // An upload takes two steps: a GET to kUpload asks for an address, then a PUT carries the
    // bytes there. With overwrite=false the service itself refuses a taken name.
    std::vector<Json> asks = RequestsTo("GET", kUpload);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(Query(asks[0], "path"), "/a.txt");
    EXPECT_EQ(Query(asks[0], "overwrite"), "false");
    // YandexFakePaths::kUpload is the prefix that receives the bytes, not the fixture's kUpload,
    // where the address is asked for.
    std::vector<Json> puts = RequestsUnder(YandexFakePaths::kUpload);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["method"].ToString(), "PUT");
    // Header returns an empty string for an absent header too, so this holds when the credential
    // is not sent to the upload address.
    EXPECT_EQ(Header(puts[0], "Authorization"), "");
    EXPECT_EQ(log.Text().find("ticket="), std::string::npos);

    File_Media update(Local("b.txt", "hello again"), File_Media::Read);
    entry = upDrive->UpdateFile(update, "/a.txt");
    EXPECT_EQ(entry->GetSize(), 11);
    // The log was not cleared since PutFile, so entry 0 is still its request and entry 1 belongs
    // to the update.
    EXPECT_EQ(Query(RequestsTo("GET", kUpload)[1], "overwrite"), "true");
    EXPECT_EQ(YandexFakeContent(*fake, "/a.txt"), "hello again");
}

TEST_F(YandexUploadTest, LargeFileThereAndBackStreamed) {
    Connect();
    const std::string source = WriteMarkedSparseFile(local / "large", 24 << 20);
    // Hashed before the upload, so the service's digest and the downloaded copy are both held
    // against the source.
    const std::string md5 = Get_File_MD5_Hash(source);
    File_Media media(source, File_Media::Read);
    std::unique_ptr<FileInfo> sent = upDrive->PutFile(media, "large", "/");
    EXPECT_EQ(sent->GetSize(), 24 << 20);
    EXPECT_EQ(sent->GetHashValue("MD5"), md5);
    // Cut twice on the way back: the pieces join into the same bytes.
    Fault(R"({"path_prefix": "/content/", "drop_after": 5000000})");
    // Even added together the two cuts come to 12,000,000 bytes, short of the file's 25,165,824,
    // so each leaves something to fetch.
    Fault(R"({"path_prefix": "/content/", "drop_after": 7000000})");
    File_Media back;
    upDrive->GetFile(back, "/large");
    EXPECT_EQ(Get_File_MD5_Hash(back.GetFilePath()), md5);
}

TEST_F(YandexUploadTest, SizeLimitOfTheService) {
    YandexFakeSpace(*fake, 1 << 20, 0, 4096);
    Connect();
    // The limit is inclusive: 4096 bytes pass and 4097 do not.
    File_Media exact(Local("exact", std::string(4096, 'x')), File_Media::Read);
    EXPECT_EQ(upDrive->PutFile(exact, "exact", "/")->GetSize(), 4096);
    // Drops the requests of the accepted upload, so the count below covers the refused one alone.
    fake->ClearRequests();
    File_Media above(Local("above", std::string(4097, 'x')), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(above, "above", "/"); }),
              "runtime_error: The uploaded file is too large (4097 bytes). Maximum allowed size "
              "is 4096 bytes.");
    // The driver already holds the limit by now and refuses by size alone, before it asks for an
    // upload address.
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);
}

TEST_F(YandexUploadTest, ConflictsByTheServicesErrorName) {
    YandexFakeCreateFile(*fake, "/taken.txt", "old");
    YandexFakeCreateFolder(*fake, "/folder");
    Connect();
    // All three refusals arrive as status 409, so the status cannot tell them apart. The missing
    // parent must become errno 2 (ENOENT), the taken file or folder name errno 17 (EEXIST).
    struct Case {
        const char* name;
        const char* parent;
        const char* error;
    } cases[] = {
        {"a.txt", "/nope",
         "system_error 2: upload url 409 '/nope/a.txt'.Specified path \"disk:/nope\" doesn't "
         "exists."},
        {"taken.txt", "/",
         "system_error 17: upload url 409 '/taken.txt'.Resource \"disk:/taken.txt\" already "
         "exists."},
        {"folder", "/",
         "system_error 17: upload url 409 '/folder'.Specified path \"disk:/folder\" points to "
         "existent directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File_Media media(Local("src", "new"), File_Media::Read);
        EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, c.name, c.parent); }), c.error);
    }
    EXPECT_EQ(YandexFakeContent(*fake, "/taken.txt"), "old");
    // The refusal comes with the request for an address, so no bytes are sent.
    EXPECT_TRUE(RequestsUnder(YandexFakePaths::kUpload).empty());
}

TEST_F(YandexUploadTest, AcceptedFileAppearsAfterTwoLookups) {
    Connect();
    YandexFakeUploadDelay(*fake, 1, 2);
    File_Media media(Local("a", "abc"), File_Media::Read);
    std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "a", "/");
    EXPECT_FALSE(entry->IsDeleted());
    EXPECT_EQ(entry->GetSize(), 3);
    // Two lookups miss and the third finds the file. Connect emptied the log, so sign-in adds
    // nothing to this count.
    EXPECT_EQ(RequestsTo("GET", kResources).size(), 3u);
    // One wait follows each miss, 1 s and then 2 s, and passes on the fake clock.
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(1 + 2));
}

TEST_F(YandexUploadTest, AcceptedFileThatNeverAppearsIsAnError) {
    Connect();
    // 100 is far more lookups than the driver makes, so it has to give up by itself.
    YandexFakeUploadDelay(*fake, 1, 100);
    File_Media media(Local("a", "abc"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "a", "/"); }),
              "runtime_error: Upload '/a' succeeded but the entry is not found.");
    EXPECT_EQ(RequestsTo("GET", kResources).size(), 5u);
    // The wait doubles after each miss. Five lookups have four waits between them, 15 s in all,
    // with none after the last.
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(1 + 2 + 4 + 8));
}

TEST_F(YandexUploadTest, RefusedPut) {
    Connect();
    // The rule matches only the PUT, so the request for an address still succeeds and the failure
    // hits the transfer itself. Status 507 must surface as errno 28 (ENOSPC).
    Fault(R"({"method": "PUT", "path_prefix": "/upload-target/", "status": 507,
              "body": "{\"description\": \"Insufficient storage.\", \"error\": \"DiskStorageQuotaExhaustedError\"}"})");
    File_Media media(Local("a", "abc"), File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "a", "/"); }),
              "system_error 28: not enough space");
}

}  // namespace

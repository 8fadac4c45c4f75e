// The service's error names become the codes the engine acts on: only a resource that holds
// the target is 17 (the engine lists again for it), a missing path 2, a full disk kNoSpace, a
// folder moved into itself kMoveIntoItself; any other refusal keeps its status and text.

#include <gtest/gtest.h>

#include <string>

#include "base/strprintf.h"
#include "net/file_media.h"
#include "yandex_fixture.h"

namespace {

class YandexErrorNamesTest : public YandexTest {
  protected:
    void SetUp() override {
        YandexTest::SetUp();
        YandexFakeCreateFile(*fake, "/d/a.txt", "a");
        YandexFakeCreateFolder(*fake, "/d/sub");
        Connect();
    }
};

TEST_F(YandexErrorNamesTest, MoveRefusalsByName) {
    struct Case {
        int status;
        const char* name;
        std::string raised;  // the start of the error's text
    };
    const Case cases[] = {
        {409, "DiskResourceAlreadyExistsError", "system_error 17: Move target exists."},
        {409, "DiskPathPointsToExistentDirectoryError", "system_error 17: Move target exists."},
        {404, "DiskNotFoundError", "system_error 2: MoveFile failed 404 "},
        {409, "DiskPathDoesntExistsError", "system_error 2: MoveFile failed 409 "},
        {507, "DiskStorageQuotaExhaustedError", "system_error 28: not enough space"},
        {409, "DiskResourceLockedError", "runtime_error: MoveFile failed 409 "},
        {423, "DiskResourceLockedError", "runtime_error: MoveFile failed 423 "},
        // Not into itself: a field the service refused for another reason.
        {400, "FieldValidationError", "runtime_error: MoveFile failed 400 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StrPrintf("%d %s", c.status, c.name));
        YandexFakeError(*fake, "POST", kMove, c.status, c.name, "refused");
        const std::string raised = ErrorOf([&] { upDrive->MoveFile("/d/a.txt", "b.txt", ""); });
        EXPECT_EQ(raised.rfind(c.raised, 0), 0u) << raised;
        fake->ClearFaults();
    }
    EXPECT_TRUE(YandexFakeExists(*fake, "/d/a.txt"));

    // As the service answers it, without a fault.
    for (const char* target : {"/d/sub", "/d"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/d", "d", target); }),
                  "system_error 22: the folder cannot be moved into itself");
    }
    EXPECT_TRUE(YandexFakeExists(*fake, "/d/sub"));
}

TEST_F(YandexErrorNamesTest, AFullDiskRefusesAnUploadAsNoSpace) {
    WriteTextFile(dir / "source", "new");
    const std::string uploadAt = YandexFakePaths::kUpload;
    for (const std::string& at : {std::string("address"), uploadAt}) {
        SCOPED_TRACE(at);
        if (at == "address") {
            YandexFakeError(*fake, "GET", kUpload, 507, "DiskStorageQuotaExhaustedError", "full");
        } else {
            Fault(R"({"method": "PUT", "path_prefix": ")" + uploadAt +
                  R"(", "status": 507, "body": ""})");
        }
        File_Media media(dir / "source", File_Media::Read);
        EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "new.txt", "/d"); }),
                  "system_error 28: not enough space");
        EXPECT_FALSE(YandexFakeExists(*fake, "/d/new.txt"));
        fake->ClearFaults();
    }
}

}  // namespace

// An access token that the service refuses before its recorded expiry: every request renews
// it once and goes on; only a refused renewal, or a second refusal of the renewed token,
// stops the connection.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/file_media.h"
#include "yandex_fixture.h"

namespace {

class YandexRefusedTokenTest : public YandexTest {
  protected:
    void SetUp() override {
        YandexTest::SetUp();
        YandexFakeCreateFile(*fake, "/d/a.txt", "a");
        Connect();
        WriteTextFile(dir / "source", "new");
    }

    // Every access token given so far is refused from now on; the refresh token stays good.
    void RefuseTokens() { fake->Control("yandex/refuse_token", "{}"); }
    size_t Refreshes() { return RequestsTo("POST", "/token").size(); }
    std::string FileToken() { return Json::ParseFromFile(strTokenPath)["access_token"].ToString(); }
};

TEST_F(YandexRefusedTokenTest, EveryRequestRenewsTheTokenOnceAndGoesOn) {
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"lookup", [&] { EXPECT_FALSE(upDrive->GetFileInfo("/d/a.txt")->IsDeleted()); }},
        {"listing", [&] { EXPECT_EQ(ReadAll(*upDrive->ListFolder("/d")).size(), 1u); }},
        {"new folder", [&] { upDrive->CreatFolder("e", "/"); }},
        {"move", [&] { upDrive->MoveFile("/d/a.txt", "b.txt", ""); }},
        {"upload",
         [&] {
             File_Media media(dir / "source", File_Media::Read);
             upDrive->PutFile(media, "c.txt", "/d");
         }},
        {"download",
         [&] {
             File_Media media;
             upDrive->GetFile(media, "/d/c.txt");
         }},
        {"delete", [&] { upDrive->Delete("/d/b.txt"); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const std::string before = FileToken();
        RefuseTokens();
        fake->ClearRequests();
        EXPECT_NO_THROW(call());
        EXPECT_EQ(Refreshes(), 1u);
        // The renewed token is the connection's from now on, in its token file too.
        EXPECT_NE(FileToken(), before);
    }
    EXPECT_TRUE(YandexFakeExists(*fake, "/e"));
    EXPECT_EQ(YandexFakeContent(*fake, "/d/c.txt"), "new");
    EXPECT_FALSE(YandexFakeExists(*fake, "/d/b.txt"));
}

TEST_F(YandexRefusedTokenTest, ARefusedRenewalOrASecondRefusalIsAuthFailed) {
    // The renewed token is refused too.
    YandexFakeError(*fake, "GET", kResources, 401, "UnauthorizedError", "Unauthorized", 2);
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFileInfo("/d/a.txt"); }),
              "AuthFailed: access token refused: Unauthorized");
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_EQ(RequestsTo("GET", kResources).size(), 2u);

    // The service refuses the refresh token as well.
    RefuseTokens();
    fake->ClearRequests();
    Fault(R"({"method": "POST", "path": "/token", "status": 400,
              "body": "{\"error\": \"invalid_grant\", \"error_description\": \"expired\"}"})");
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/d/a.txt", "b.txt", ""); }).rfind("AuthFailed: ", 0),
              0u);
    EXPECT_EQ(RequestsTo("POST", kMove).size(), 1u);
    EXPECT_TRUE(YandexFakeExists(*fake, "/d/a.txt"));
}

}  // namespace

#include "net/token_renewal.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fake_clock.h"
#include "fake_service.h"
#include "net/oauth.h"
#include "temp_dir.h"
#include "test_oauth.h"

namespace {

constexpr const char* kClientId = "fake-client";
constexpr const char* kSecret = "secret";
constexpr const char* kRedirect = "https://nas.example/landing";

std::string CurrentUser() {
    passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

// A signed-in connection whose service (the OAuth fake's account address) can drop every
// access token it gave out, as a service does that revokes tokens before their expiry.
class TokenRenewalTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake = std::make_unique<FakeService>(
            "oauth_fake.py",
            std::vector<std::string>{"--client-id", kClientId, "--client-secret", kSecret});
    }
    static void TearDownTestSuite() { fake.reset(); }

    void SetUp() override {
        fake->ClearFaults();
        fake->Control("oauth/config", R"({"expires_in": 3600, "rotate_refresh_token": true})");
        app.WritePlatformJson("{}");
        WriteTextFile(app.EtcPath() + "/services.json",
                      TestServicesJson(fake->Url(), kClientId, kSecret, kRedirect));
        strTokenPath = dir / "login.oauth";
        oauth = std::make_unique<TestOAuth>(CurrentUser(), strTokenPath);
        oauth->Login(fake->Control("oauth/code",
                                   std::string(R"({"redirect_uri": ")") + kRedirect + "\"}")["code"]
                         .ToString());
        fake->ClearRequests();
    }

    // Reads the account with `token`; counts the tries.
    HttpClient Account(OAuth& credential, int& tries) {
        return SendWithRenewal(
            credential,
            [&](const std::string& token) {
                ++tries;
                HttpClient client(fake->Url("/oauth/userinfo"));
                client.AddHeader("Authorization", "Bearer " + token);
                client.Perform();
                return client;
            },
            [](HttpClient& reply) { return reply.GetHttpCode() == 401; });
    }

    int TokenRequests() {
        int count = 0;
        Json requests = fake->Requests();
        for (int i = 0; i < requests.GetArraySize(); ++i) {
            if (requests[i]["path"].ToString() == "/oauth/token") ++count;
        }
        return count;
    }

    static std::unique_ptr<FakeService> fake;
    TestAppDir app;
    TempDir dir;
    std::string strTokenPath;
    FakeClock clock{1750000000};
    std::unique_ptr<TestOAuth> oauth;
};

std::unique_ptr<FakeService> TokenRenewalTest::fake;

// A token refused long before its recorded expiry is renewed once and the request goes
// through; a second object that shares the token file takes the renewed token from the file
// instead of spending the (single-use) refresh token again.
TEST_F(TokenRenewalTest, ARefusedTokenIsRenewedOnceAndSharedThroughTheFile) {
    TestOAuth other(CurrentUser(), strTokenPath);
    const std::string first = other.Get_AccessToken();
    fake->Control("oauth/invalidate", "{}");

    int tries = 0;
    EXPECT_EQ(Account(*oauth, tries).GetHttpCode(), 200);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(TokenRequests(), 1);

    tries = 0;
    EXPECT_EQ(Account(other, tries).GetHttpCode(), 200);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(TokenRequests(), 1);
    EXPECT_NE(other.Get_AccessToken(), first);
}

// Only the renewal's own refusal is final: the request is not sent a third time, and a
// refused refresh token is AuthFailed.
TEST_F(TokenRenewalTest, ARefusedRenewalOrASecondRefusalEndsIt) {
    fake->Control("oauth/invalidate", "{}");
    fake->AddFault(R"({"path": "/oauth/userinfo", "status": 401, "times": 2,
                       "body": {"error": "invalid_token"}})");
    int tries = 0;
    EXPECT_EQ(Account(*oauth, tries).GetHttpCode(), 401);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(TokenRequests(), 1);

    fake->ClearFaults();
    fake->Control("oauth/invalidate", "{}");
    fake->AddFault(
        R"({"path": "/oauth/token", "status": 400, "body": {"error": "invalid_grant"}})");
    tries = 0;
    EXPECT_THROW(Account(*oauth, tries), AuthFailed);
    EXPECT_EQ(tries, 1);
}

}  // namespace

// The credential: the sign-in address, the login name as account id, tokens without a
// refresh token, and the revocation.

#include <gtest/gtest.h>
#include <unistd.h>

#include "log_capture.h"
#include "yandex_fixture.h"

namespace {

using YandexSignInTest = YandexTest;

TEST_F(YandexSignInTest, AddressAsksForConsentWithAnEmptyScope) {
    YandexOauth oauth(CurrentUser(), strTokenPath);
    const std::string url = oauth.Get_Login_Url();
    EXPECT_EQ(url, fake->Url("/authorize") +
                       "?response_type=code&client_id=" + YandexFakeClient::kClientId +
                       "&scope=&redirect_uri=" + YandexFakeClient::kRedirect +
                       "&force_confirm=yes");
}

TEST_F(YandexSignInTest, SignInStoresTheLoginAsAccountId) {
    YandexFakeLogin(*fake, "ivan.petrov");
    std::unique_ptr<YandexOauth> oauth = SignIn();
    EXPECT_EQ(oauth->Get_Account_ID(), "ivan.petrov");
    Json file = Json::ParseFromFile(strTokenPath);
    EXPECT_EQ(file.Get("account_id").ToString(), "ivan.petrov");
    EXPECT_EQ(file.Get("service_type").ToString(), "yandex");
    std::vector<Json> info = RequestsTo("GET", "/info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(Header(info[0], "Authorization"), "OAuth " + oauth->Get_AccessToken());
}

TEST_F(YandexSignInTest, RefusedAccountInformationWritesNoTokenFile) {
    Fault(R"({"method": "GET", "path": "/info", "status": 401, "body": "bad token"})");
    YandexOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_EQ(ErrorOf([&] { oauth.Login(YandexFakeCode(*fake)); }), "AuthFailed: http code 401");
    EXPECT_NE(access(strTokenPath.c_str(), F_OK), 0);

    Fault(R"({"method": "GET", "path": "/info", "status": 200, "body": "{\"id\": \"1\"}"})");
    EXPECT_EQ(ErrorOf([&] { oauth.Login(YandexFakeCode(*fake)); }),
              "system_error 59: Key not exist 'login'.");
    EXPECT_NE(access(strTokenPath.c_str(), F_OK), 0);
}

TEST_F(YandexSignInTest, WithoutRefreshTokenNothingIsSentNearExpiry) {
    Json file;
    file.AddObject("access_token", Json("long-lived"));
    file.AddObject("refresh_token", Json(""));
    file.AddObject("expires_at", Json(static_cast<long>(kNow + 10)));
    file.AddObject("service_type", Json("yandex"));
    file.AddObject("account_id", Json("ivan"));
    file.ToFile(strTokenPath);
    YandexOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_EQ(oauth.Get_AccessToken(), "long-lived");
    clock.Advance(std::chrono::hours(1));
    EXPECT_EQ(oauth.Get_AccessToken(), "long-lived");
    EXPECT_TRUE(RequestsTo("POST", "/token").empty());
}

TEST_F(YandexSignInTest, RevocationIsAFormPostAndLogsNoSecret) {
    std::unique_ptr<YandexOauth> oauth = SignIn();
    const std::string token = oauth->Get_AccessToken();
    fake->ClearRequests();
    LogCapture log;
    oauth->Revoke_Token();
    const std::string text = log.Text();

    std::vector<Json> revokes = RequestsTo("POST", "/revoke_token");
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0]["query"].ToString(), "");
    const std::string body = revokes[0]["body"].ToString();
    EXPECT_NE(body.find("access_token=" + token), std::string::npos);
    EXPECT_NE(body.find(std::string("client_secret=") + YandexFakeClient::kSecret),
              std::string::npos);
    EXPECT_NE(text.find("Revoke token 200"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find(YandexFakeClient::kSecret), std::string::npos);
    // The service took it: the token no longer opens the account.
    EXPECT_EQ(ErrorOf([&] { oauth->Update_Account_ID(); }), "AuthFailed: http code 401");
}

TEST_F(YandexSignInTest, RefusedRevocationReturns) {
    std::unique_ptr<YandexOauth> oauth = SignIn();
    const std::string token = oauth->Get_AccessToken();
    YandexFakeRevokeAnswer(*fake, "unsupported_token_type");
    EXPECT_EQ(ErrorOf([&] { oauth->Revoke_Token(); }), "no error");
    EXPECT_EQ(oauth->Get_AccessToken(), token);
    EXPECT_EQ(Json::ParseFromFile(strTokenPath).Get("access_token").ToString(), token);
}

}  // namespace

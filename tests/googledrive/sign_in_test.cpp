/*
 * Takes GoogleDriveOauth through login and revocation against the fake service, with the token
 * file at strTokenPath as the state that outlives an object. Login turns a code into tokens, reads
 * the account and leaves the file; a new object on the same path can then revoke from the file
 * alone. The failure tests check what is left behind as well as what is thrown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "drive_fixture.h"
#include "log_capture.h"
#include "net/http_client.h"

namespace {

using SignInTest = DriveTest;

TEST_F(SignInTest, LoginAddressLeadsToACode) {
    GoogleDriveOauth oauth(CurrentUser(), strTokenPath);
    const std::string url = oauth.Get_Login_Url();
    EXPECT_EQ(url, fake->Url("/o/oauth2/v2/auth") + "?response_type=code&client_id=" + kClientId +
                       "&scope=https://www.googleapis.com/auth/drive&redirect_uri=" + kRedirect +
                       "&prompt=consent&access_type=offline");
    HttpClient authorize(url);
    authorize.Perform();
    EXPECT_EQ(authorize.GetHttpCode(), 302);
    // A search from the back limited to position 0 can match only at the start, so a result of 0
    // means "begins with".
    EXPECT_EQ(authorize.mapResponseHeader["location"].rfind(std::string(kRedirect) + "?code=", 0),
              0u);
    EXPECT_EQ(oauth.Get_Service_Type(), "googledrive");
}

// The account has to be set before SignIn, because login reads it to fill account_id. The
// apostrophe shows that the address reaches the file unaltered.
TEST_F(SignInTest, LoginStoresTheAccountsAddressAsItsId) {
    SetAccount(R"({"email": "o'neil@example.com"})");
    auto oauth = SignIn();
    EXPECT_EQ(oauth->Get_Account_ID(), "o'neil@example.com");
    Json file = Json::ParseFromFile(strTokenPath);
    EXPECT_EQ(file["account_id"].ToString(), "o'neil@example.com");
    EXPECT_EQ(file["service_type"].ToString(), "googledrive");
    // The account read was the one request to the API.
    EXPECT_EQ(DriveRequests(),
              std::vector<std::string>{"GET /drive/v3/about?fields=kind%2CstorageQuota%2Cuser"});
}

TEST_F(SignInTest, AnAccountThatCannotBeReadLeavesNoTokenFile) {
    fake->Control("drive/fault", R"({"reason": "backendError", "path": "/drive/v3/about"})");
    GoogleDriveOauth oauth(CurrentUser(), strTokenPath);
    try {
        oauth.Login(IssueCode());
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Backend Error");
    }
    EXPECT_FALSE(std::filesystem::exists(strTokenPath));
    EXPECT_EQ(DriveRequests().size(), 1u);  // an error reply is not retried
}

TEST_F(SignInTest, RegistrationComesOnlyFromTheSettings) {
    WriteTextFile(app.EtcPath() + "/services.json", ServicesJson(""));
    GoogleDriveOauth oauth(CurrentUser(), strTokenPath);
    try {
        oauth.Login("code");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("client secret"), std::string::npos);
    }
    // With the settings file gone the client id has no fallback and throws, while the token and
    // API addresses still have built-in values.
    std::filesystem::remove(app.EtcPath() + "/services.json");
    EXPECT_THROW(oauth.Get_Client_ID(), std::runtime_error);
    EXPECT_EQ(oauth.Get_Token_URL(), "https://accounts.google.com/o/oauth2/token");
    EXPECT_EQ(GoogleDriveOauth::Api_Base_URL(), "https://www.googleapis.com/drive/v3/");
}

TEST_F(SignInTest, RevocationSendsTheEncodedRefreshTokenThroughTheLimiter) {
    // The capture starts before the sign-in, so the last check covers the refresh token's arrival
    // as well as its revocation.
    LogCapture log;
    auto oauth = SignIn();
    Json file = Json::ParseFromFile(strTokenPath);
    const std::string refresh = file["refresh_token"].ToString();
    // Drops the sign-in's requests, so that body 0 below is the revocation's.
    fake->ClearRequests();
    GoogleDriveOauth fresh(CurrentUser(), strTokenPath);  // nothing in memory yet
    fresh.Revoke_Token();
    EXPECT_EQ(fake->RequestBody(0), "token=" + HttpClient::Encode(refresh));
    // The fake's state no longer lists the token, which shows that the revocation took effect and
    // was not merely sent.
    const std::string state = fake->Control("oauth/state").ToJsonString(false);
    EXPECT_EQ(state.find(refresh), std::string::npos);
    // The revocation was a call of the connection: the next one waits its turn.
    RecordSleeps();
    fresh.GetAPIQueries();
    EXPECT_EQ(Sleeps(), std::vector<long>{1});
    EXPECT_EQ(log.Text().find(refresh), std::string::npos);
}

// An empty refresh token does not skip the call: the request goes out with nothing after "token=",
// and its 400 reply is swallowed instead of thrown.
TEST_F(SignInTest, RevocationWithoutAnyRefreshTokenSendsAnEmptyOneAndIgnoresRefusals) {
    WriteTextFile(strTokenPath, R"({"access_token": "a", "refresh_token": "", "expires_at": 0,
                                    "service_type": "googledrive", "account_id": "x"})");
    fake->AddFault(R"({"path": "/o/oauth2/revoke", "status": 400,
                       "body": {"error": "invalid_token"}})");
    GoogleDriveOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_NO_THROW(oauth.Revoke_Token());
    EXPECT_EQ(fake->RequestBody(0), "token=");
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fstream>
#include "base/json.h"
#include "driver_test.h"

namespace {

using SignInTest = DropboxDriverTest;

constexpr int64_t kNever = INT64_MAX;

// A token reply or token file applied to a fresh credential: what the file would then hold,
// or the error raised.
struct TokenCase {
    const char* name;
    const char* input;
    const char* error;    // nullptr: applied
    const char* refresh;  // the refresh token kept
    int64_t expiresAt;    // the expiry kept
    const char* rootId;   // "root_namespace_id" kept
    const char* account;  // "account_id" kept
};

TEST_F(SignInTest, TokenRepliesAndFiles) {
    const TokenCase cases[] = {
        {"error without summary", R"({"error": "invalid_grant"})", "error: invalid_grant", "", 0,
         "", ""},
        {"error with summary", R"({"error": "x", "error_summary": "expired_access_token/.."})",
         "error: x\nerror_summary: expired_access_token/..", "", 0, "", ""},
        {"offline reply", R"({"access_token": "sl.A", "refresh_token": "r1", "expires_in": 14400,
           "account_id": "dbid:1"})",
         nullptr, "r1", kNow + 14400, "", "dbid:1"},
        {"offline file",
         R"({"access_token": "sl.A", "refresh_token": "r1", "expires_at": 1750001000,
           "service_type": "dropbox", "account_id": "dbid:1", "root_namespace_id": "7"})",
         nullptr, "r1", 1750001000, "7", "dbid:1"},
        {"long-lived reply", R"({"access_token": "L", "token_type": "bearer", "account_id": "a"})",
         nullptr, "L", kNever, "", "a"},
        {"older file",
         R"({"access_token": "L", "refresh_token": "L", "expires_at": 9223372036854775807,
           "service_type": "dropbox", "account_id": "a", "root_namespace_id": ""})",
         nullptr, "L", kNever, "", "a"},
        {"imported access_token.json", R"({"access_token": "L"})", nullptr, "L", kNever, "", ""},
        {"reply with expiry but no refresh token", R"({"access_token": "L", "expires_in": 10})",
         nullptr, "L", kNever, "", ""},
        {"no access token", R"({"refresh_token": "r"})", "Key not exist 'access_token'.", "", 0, "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropboxOauth oauth(CurrentUser(), strTokenPath);
        const std::string error = ErrorOf([&] { oauth.parse_json(Json::ParseString(c.input)); });
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(oauth.to_json()["access_token"].ToString(), "");
            continue;
        }
        ASSERT_EQ(error, "no error");
        Json file = oauth.to_json();
        EXPECT_EQ(file["refresh_token"].ToString(), c.refresh);
        EXPECT_EQ(file["expires_at"].ToInt64(), c.expiresAt);
        EXPECT_EQ(file["root_namespace_id"].ToString(), c.rootId);
        EXPECT_EQ(file["account_id"].ToString(), c.account);
        EXPECT_EQ(file["service_type"].ToString(), "dropbox");
    }
}

TEST_F(SignInTest, LoginAddressAsksForOfflineAccess) {
    DropboxOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_EQ(oauth.Get_Login_Url(), fake->Url("/oauth2/authorize") +
                                         "?response_type=code&client_id=" + kClientId +
                                         "&scope=&redirect_uri=" + kRedirect +
                                         "&force_reapprove=true&token_access_type=offline");
}

TEST_F(SignInTest, OfflineSignInWritesARenewableTokenFile) {
    SetAccount(R"({"account_id": "dbid:me", "email": "me@example.com"})");
    auto oauth = SignIn("offline");
    Json file = Json::ParseFromFile(strTokenPath);
    EXPECT_EQ(file["account_id"].ToString(), "dbid:me");
    EXPECT_NE(file["refresh_token"].ToString(), file["access_token"].ToString());
    EXPECT_EQ(file["expires_at"].ToInt64(), kNow + 14400);
    EXPECT_EQ(file["root_namespace_id"].ToString(), "");
    EXPECT_TRUE(oauth->HasRefreshToken());
}

TEST_F(SignInTest, TeamRootIsKeptOnlyWhenItDiffersFromHome) {
    struct Case {
        const char* root;
        const char* home;
        const char* kept;
    } cases[] = {{"7", "7", ""}, {"7", "3", "7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + "/" + c.home);
        SetTeam(c.root, c.home, "/Me");
        auto oauth = SignIn();
        EXPECT_EQ(Json::ParseFromFile(strTokenPath)["root_namespace_id"].ToString(), c.kept);
        fake->ClearRequests();
        Dropbox drive(*oauth, dir.Path());
        const auto requests = RequestsTo("/2/users/get_current_account");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(Header(requests[0], "Dropbox-API-Path-Root"),
                  std::string(c.kept).empty()
                      ? ""
                      : std::string(R"({ ".tag": "root", "root": ")") + c.kept + "\" }");
    }
}

TEST_F(SignInTest, AccountReplyDecidesTheRoot) {
    // Root alone, or no root information at all, as older replies have it.
    struct Case {
        const char* rootInfo;
        const char* kept;
    } cases[] = {{R"({"root_namespace_id": "7"})", "7"}, {"null", "5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rootInfo);
        DropboxOauth oauth(CurrentUser(), strTokenPath);
        oauth.parse_json(Json::ParseString(R"({"access_token": "L", "root_namespace_id": "5"})"));
        fake->AddFault(
            std::string(R"({"path": "/2/users/get_current_account", "status": 200, "body": )") +
            Json(std::string(R"({"account_id": "dbid:x", "root_info": )") + c.rootInfo + "}")
                .ToJsonString(false) +
            "}");
        oauth.Update_Account_ID();
        EXPECT_EQ(oauth.RootNamespaceID(), c.kept);
        EXPECT_EQ(oauth.Get_Account_ID(), "dbid:x");
        fake->ClearFaults();
    }
    DropboxOauth oauth(CurrentUser(), strTokenPath);
    oauth.parse_json(Json::ParseString(R"({"access_token": "L"})"));
    fake->AddFault(R"({"path": "/2/users/get_current_account", "status": 401, "body": ""})");
    EXPECT_EQ(ErrorOf([&] { oauth.Update_Account_ID(); }),
              "runtime_error: Update_Account_ID failed 401");
}

TEST_F(SignInTest, BadRepliesAndMissingSecretsWriteNoTokenFile) {
    fake->AddFault(R"({"path": "/oauth2/token", "status": 200, "body": "{\"access_token\": "})");
    EXPECT_NE(ErrorOf([&] { SignIn(); }), "no error");
    EXPECT_FALSE(std::ifstream(strTokenPath).good());
    fake->ClearFaults();

    WriteTextFile(app.EtcPath() + "/services.json", ServicesJson(""));
    fake->ClearRequests();
    DropboxOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_NE(ErrorOf([&] { oauth.Login("code"); }), "no error");
    EXPECT_TRUE(fake->Requests().GetArraySize() == 0);
    EXPECT_FALSE(std::ifstream(strTokenPath).good());
}

TEST_F(SignInTest, OlderTokenFilesWorkWithoutRefresh) {
    IssueLongLivedTokens();
    Connect("legacy");
    Json file = Json::ParseFromFile(strTokenPath);
    EXPECT_EQ(file["refresh_token"].ToString(), file["access_token"].ToString());
    EXPECT_EQ(file["expires_at"].ToInt64(), kNever);

    DropboxOauth loaded(CurrentUser(), strTokenPath);
    Advance(std::chrono::hours(24 * 400));
    Dropbox drive(loaded, dir.Path());
    EXPECT_EQ(Refreshes(), 0);
}

TEST_F(SignInTest, RevokeLogsNoTokenAndIgnoresRefusal) {
    Connect();
    fake->AddFault(R"({"path": "/2/auth/token/revoke", "status": 400, "body": "no"})");
    EXPECT_EQ(ErrorOf([&] { upOauth->Revoke_Token(); }), "no error");
    const auto requests = RequestsTo("/2/auth/token/revoke");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Header(requests[0], "Dropbox-API-Path-Root"), "");
}

}  // namespace

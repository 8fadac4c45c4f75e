#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "driver_test.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using BaiduSignInTest = BaiduDriverTest;

TEST_F(BaiduSignInTest, LoginAddressCarriesTheScopeAndRedirectAsTheyStand) {
    BaiduOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_EQ(oauth.Get_Login_Url(), fake->Url("/oauth/2.0/authorize") +
                                         "?response_type=code&client_id=" + kClientId +
                                         "&scope=basic,netdisk&redirect_uri=" + kRedirect);
}

TEST_F(BaiduSignInTest, SignInRecordsTheUkAsAccount) {
    SetAccount(R"({"uk": 4000000001})");
    auto oauth = SignIn();
    Json file = Json::ParseString(ReadTextFile(strTokenPath));
    EXPECT_EQ(file["account_id"].ToString(), "4000000001");
    EXPECT_EQ(file["service_type"].ToString(), "baidu");
    EXPECT_EQ(oauth->Get_Account_ID(), "4000000001");
    const auto reads = RequestsTo(kNas);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(Query(reads[0], "method"), "uinfo");
    EXPECT_EQ(Query(reads[0], "access_token"), file["access_token"].ToString());
}

TEST_F(BaiduSignInTest, AccountThatCannotBeReadLeavesNoTokenFile) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* error;
    } cases[] = {
        {"token refused", [&] { Fault("uinfo", -6, "access token invalid"); },
         "AuthFailed: access token invalid"},
        {"other errno", [&] { Fault("uinfo", 31045, "user not exists"); },
         "AuthFailed: user not exists"},
        {"no uk",
         [&] {
             fake->AddFault(R"({"path": "/rest/2.0/xpan/nas", "status": 200,
                                "body": "{\"errno\": 0, \"baidu_name\": \"x\"}"})");
         },
         "system_error 59: Key not exist 'uk'."},
        {"no errno",
         [&] { fake->AddFault(R"({"path": "/rest/2.0/xpan/nas", "status": 200, "body": "{}"})"); },
         "system_error 59: Key not exist 'errno'."},
        {"not JSON",
         [&] {
             fake->AddFault(R"({"path": "/rest/2.0/xpan/nas", "status": 502, "body": "<html>"})");
         },
         "runtime_error: json_tokener_parse_verbose error."},
        {"no client secret",
         [&] { WriteTextFile(app.EtcPath() + "/services.json", ServicesJson("")); },
         "runtime_error: The client secret of service \"baidu\" is missing from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTextFile(app.EtcPath() + "/services.json", ServicesJson());
        const std::string code = IssueCode();
        c.arrange();
        BaiduOauth oauth(CurrentUser(), strTokenPath);
        EXPECT_EQ(ErrorOf([&] { oauth.Login(code); }).rfind(c.error, 0), 0u)
            << ErrorOf([&] { oauth.Login(code); });
        EXPECT_NE(access(strTokenPath.c_str(), F_OK), 0);
    }
}

TEST_F(BaiduSignInTest, TwoDriversOnOneTokenFileRefreshOnce) {
    SetTokenLifetime(600);
    SignIn();
    BaiduOauth first(CurrentUser(), strTokenPath);
    BaiduOauth second(CurrentUser(), strTokenPath);
    BaiduDrive one(first, dir.Path());
    BaiduDrive two(second, dir.Path());
    // Within the refresh margin of the token's life both would refresh, and the refresh
    // token that the second holds is used up by the first one's refresh.
    Advance(std::chrono::seconds(400));
    EXPECT_EQ(ErrorOf([&] { one.GetTotalSpace(); }), "no error");
    EXPECT_EQ(ErrorOf([&] { two.GetTotalSpace(); }), "no error");
    EXPECT_EQ(Refreshes(), 1);
    EXPECT_EQ(first.Get_AccessToken(), second.Get_AccessToken());
    EXPECT_EQ(Json::ParseString(ReadTextFile(strTokenPath))["access_token"].ToString(),
              first.Get_AccessToken());
}

TEST_F(BaiduSignInTest, RevocationReturnsWhateverTheServiceAnswers) {
    const struct {
        const char* name;
        const char* result;  // nullptr: no "result" member
        bool logged;
    } cases[] = {
        {"revoked", "1", false},
        {"refused", "0", true},
        {"no result", nullptr, true},
        {"odd result", "\"yes\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto oauth = SignIn();
        const std::string before = ReadTextFile(strTokenPath);
        const std::string token = Json::ParseString(before)["access_token"].ToString();
        SetRevokeResult(c.result ? Json::ParseString(c.result) : Json(nullptr));
        std::string log;
        {
            LogCapture capture;
            EXPECT_EQ(ErrorOf([&] { oauth->Revoke_Token(); }), "no error");
            log = capture.Text();
        }
        EXPECT_EQ(log.find("token revocation") != std::string::npos, c.logged) << log;
        EXPECT_EQ(log.find(token), std::string::npos) << log;
        EXPECT_EQ(ReadTextFile(strTokenPath), before);
    }
    // A token the service no longer knows: its error reply is logged, not raised.
    SetRevokeResult(Json(1));
    auto oauth = SignIn();
    oauth->Revoke_Token();
    LogCapture capture;
    EXPECT_EQ(ErrorOf([&] { oauth->Revoke_Token(); }), "no error");
    EXPECT_NE(capture.Text().find("token revocation failed"), std::string::npos);
}

}  // namespace

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/settings.h"
#include "driver_test.h"
#include "net/http_client.h"

namespace {

using OneDriveSignInTest = OneDriveDriverTest;

TEST_F(OneDriveSignInTest, TheAddressAsksForACodeInTheQueryAndAnAccountChoice) {
    OneDriveOauth oauth(CurrentUser(), strTokenPath);
    const std::string url = oauth.Get_Login_Url();
    EXPECT_EQ(url, fake->Url("/common/oauth2/v2.0/authorize") +
                       "?response_type=code&client_id=" + kClientId +
                       "&scope=files.readwrite.all%20offline_access%20User.Read&redirect_uri=" +
                       kRedirect + "&response_mode=query&prompt=select_account");
    HttpClient authorize(url);
    authorize.Perform();
    EXPECT_EQ(authorize.GetHttpCode(), 302);
    EXPECT_EQ(authorize.mapResponseHeader["location"].rfind(std::string(kRedirect) + "?code=", 0),
              0u);
    EXPECT_EQ(oauth.Get_Service_Type(), "onedrive");
}

TEST_F(OneDriveSignInTest, LoginStoresTheUserPrincipalNameAndTheDriveKind) {
    for (const char* driveType : {"business", "personal"}) {
        SCOPED_TRACE(driveType);
        SetAccount(R"({"userPrincipalName": "o'neil@contoso.example", "displayName": "O"})");
        SetDriveType(driveType);
        fake->ClearRequests();
        auto oauth = SignIn();
        EXPECT_EQ(oauth->Get_Account_ID(), "o'neil@contoso.example");
        Json file = Json::ParseFromFile(strTokenPath);
        EXPECT_EQ(file["account_id"].ToString(), "o'neil@contoso.example");
        EXPECT_EQ(file["service_type"].ToString(), "onedrive");
        EXPECT_FALSE(file["refresh_token"].ToString().empty());
        EXPECT_EQ(OneDrive::bIsBusiness.load(), std::string(driveType) == "business");
        EXPECT_EQ(GraphRequests(),
                  (std::vector<std::string>{"GET /v1.0/me", "GET /v1.0/me/drive"}));
    }
}

TEST_F(OneDriveSignInTest, AnAccountThatCannotBeReadLeavesNoTokenFile) {
    SetDriveType("enterprise");
    OneDriveOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_EQ(ErrorOf([&] { oauth.Login(IssueCode()); }),
              "runtime_error: Unknown driveType enterprise");
    EXPECT_FALSE(std::filesystem::exists(strTokenPath));

    SetDriveType("personal");
    Fault(R"({"code": "accessDenied", "status": 403, "message": "Access denied",
              "path": "/v1.0/me"})");
    EXPECT_EQ(ErrorOf([&] { oauth.Login(IssueCode()); }), "runtime_error: Access denied");
    EXPECT_FALSE(std::filesystem::exists(strTokenPath));
}

TEST_F(OneDriveSignInTest, TheRegistrationComesOnlyFromTheSettings) {
    struct Case {
        const char* name;
        std::string services;
        const char* missing;
    };
    const Case cases[] = {
        {"no secret", ServicesJson(""), "client secret"},
        {"no client id", ServicesJson(kSecret, ""), "client id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTextFile(app.EtcPath() + "/services.json", c.services);
        OneDriveOauth oauth(CurrentUser(), strTokenPath);
        const std::string error = ErrorOf([&] { oauth.Login("code"); });
        EXPECT_NE(error.find(c.missing), std::string::npos) << error;
        EXPECT_NE(error.find(app.EtcPath() + "/services.json"), std::string::npos) << error;
        EXPECT_NE(error.find("\"onedrive\""), std::string::npos) << error;
        EXPECT_EQ(fake->Requests().GetArraySize(), 0);
        EXPECT_FALSE(std::filesystem::exists(strTokenPath));
    }
    // Without a settings file the endpoints are the services' own; the registration is not.
    std::filesystem::remove(app.EtcPath() + "/services.json");
    OneDriveOauth oauth(CurrentUser(), strTokenPath);
    EXPECT_THROW(oauth.Get_Client_ID(), std::runtime_error);
    EXPECT_THROW(oauth.Get_Client_Secret(), std::runtime_error);
    EXPECT_EQ(oauth.Get_Token_URL(), "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(OneDriveOauth::Api_Base_URL(), "https://graph.microsoft.com/v1.0/me");
}

TEST_F(OneDriveSignInTest, RevocationSendsNothing) {
    auto oauth = SignIn();
    fake->ClearRequests();
    oauth->Revoke_Token();
    OneDriveOauth fresh(CurrentUser(), strTokenPath);
    fresh.Revoke_Token();
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "driver_test.h"

namespace {

using ExpiryTest = DropboxDriverTest;

const char* const kExpired =
    R"({"path": "/2/files/list_folder", "status": 401, "body": "{\"error_summary\": \"expired_access_token/..\", \"error\": {\".tag\": \"expired_access_token\"}}"})";

TEST_F(ExpiryTest, DriverRenewsShortTokensAndGoesOn) {
    SetTokenLifetime(400);
    Connect();
    const std::string first = Json::ParseFromFile(strTokenPath)["access_token"].ToString();
    for (int i = 0; i < 3; ++i) {
        Advance(std::chrono::seconds(60));
        EXPECT_NO_THROW(upDrive->ListFolder("/"));
    }
    EXPECT_EQ(Refreshes(), 1);  // at 120 s, 299 s or less before the end
    Json file = Json::ParseFromFile(strTokenPath);
    EXPECT_NE(file["access_token"].ToString(), first);
    EXPECT_EQ(file["expires_at"].ToInt64(), kNow + 120 + 400);
    // The refresh grant carries the members the service lists for it and no others.
    const auto grants = RequestsTo("/oauth2/token");
    ASSERT_FALSE(grants.empty());
    const std::string body = grants.back()["body"].ToString();
    EXPECT_EQ(body.find("redirect_uri"), std::string::npos) << body;
    EXPECT_EQ(body.rfind("grant_type=refresh_token&refresh_token=", 0), 0u) << body;

    // Tokens that last 10 s: every request finds its token within the margin and renews it.
    SetTokenLifetime(10);
    Advance(std::chrono::seconds(400));
    for (int i = 0; i < 2; ++i) {
        Advance(std::chrono::seconds(11));
        EXPECT_NO_THROW(upDrive->ListFolder("/"));
    }
    EXPECT_EQ(Refreshes(), 3);
}

TEST_F(ExpiryTest, ExpiredReplyRenewsOnceAndResends) {
    Connect();
    fake->AddFault(kExpired);
    EXPECT_NO_THROW(upDrive->ListFolder("/"));
    EXPECT_EQ(Refreshes(), 1);
    EXPECT_EQ(RequestsTo("/2/files/list_folder").size(), 2u);

    fake->ClearRequests();
    fake->AddFault(
        std::string(kExpired).replace(std::string(kExpired).find("}\"") + 2, 0, ", \"times\": 2"));
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }), "AuthFailed: change failed.");
    EXPECT_EQ(Refreshes(), 2);
    EXPECT_EQ(RequestsTo("/2/files/list_folder").size(), 2u);
}

// A token the service drops before its time, whichever of its two answers it gives, is
// renewed once; the connection goes on with the new one.
TEST_F(ExpiryTest, ATokenRefusedEarlyIsRenewedOnce) {
    Connect();
    CreateFile("/x", "x");
    for (const char* reply : {"expired_access_token", "invalid_access_token"}) {
        SCOPED_TRACE(reply);
        const int refreshes = Refreshes();
        fake->Control("dropbox/refuse_token", std::string(R"({"reply": ")") + reply + "\"}");
        fake->ClearRequests();
        EXPECT_NO_THROW(upDrive->MoveFile("/x", "y", "/"));
        EXPECT_EQ(Refreshes(), refreshes + 1);
        EXPECT_EQ(RequestsTo("/2/files/move_v2").size(), 2u);
        EXPECT_NO_THROW(upDrive->MoveFile("/y", "x", "/"));
        EXPECT_EQ(Refreshes(), refreshes + 1);
    }
}

TEST_F(ExpiryTest, ExpiredLongLivedTokenFailsWithoutRefresh) {
    IssueLongLivedTokens();
    Connect("legacy");
    fake->AddFault(kExpired);
    EXPECT_EQ(ErrorOf([&] { upDrive->ListFolder("/"); }), "AuthFailed: change failed.");
    EXPECT_EQ(Refreshes(), 0);
}

TEST_F(ExpiryTest, TwoDriversOnOneTokenFileSendOneRefresh) {
    SetTokenLifetime(400);
    Connect();
    DropboxOauth other(CurrentUser(), strTokenPath);
    Dropbox second(other, dir.Path());
    // Both find the token within the margin.
    Advance(std::chrono::seconds(120));
    fake->ClearRequests();
    EXPECT_NO_THROW(upDrive->ListFolder("/"));
    EXPECT_NO_THROW(second.ListFolder("/"));
    EXPECT_EQ(RequestsTo("/oauth2/token").size(), 1u);

    // Both are told their token expired.
    ExpireTokens();
    fake->ClearRequests();
    EXPECT_NO_THROW(upDrive->ListFolder("/"));
    EXPECT_NO_THROW(second.ListFolder("/"));
    EXPECT_EQ(RequestsTo("/oauth2/token").size(), 1u);
}

}  // namespace

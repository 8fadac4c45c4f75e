#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "driver_test.h"

namespace {

using RequestsTest = DropboxDriverTest;

TEST_F(RequestsTest, BodiesAndHeadersAsSent) {
    SetTeam("7", "3", "/Me");
    Connect();
    upDrive->list_folder("/", false);
    upDrive->list_folder("/a/", true);
    upDrive->list_folder_get_latest_cursor("/");
    upDrive->get_metadata("/");
    upDrive->GetUsedSpace();  // fresh: nothing sent
    EXPECT_EQ(
        ApiRequests(),
        (std::vector<std::string>{
            R"(POST /2/files/list_folder { "path": "", "recursive": false, "include_deleted": false, "limit": 2000, "include_non_downloadable_files": false })",
            R"(POST /2/files/list_folder { "path": "\/a\/", "recursive": true, "include_deleted": false, "limit": 2000, "include_non_downloadable_files": false })",
            R"(POST /2/files/list_folder/get_latest_cursor { "path": "", "recursive": true, "include_deleted": true, "limit": 2000, "include_non_downloadable_files": false })",
            R"(POST /2/files/get_metadata { "path": "\/", "include_media_info": false, "include_deleted": true, "include_has_explicit_shared_members": false })",
        }));
    const auto sent = RequestsTo("/2/files/list_folder");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Header(sent[0], "Dropbox-API-Path-Root"), R"({ ".tag": "root", "root": "7" })");
    EXPECT_EQ(Header(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(Header(sent[0], "Authorization"),
              "Bearer " + Json::ParseFromFile(strTokenPath)["access_token"].ToString());

    Advance(std::chrono::seconds(61));
    fake->ClearRequests();
    upDrive->GetTotalSpace();
    const auto account = RequestsTo("/2/users/get_current_account");
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(account[0]["body"].ToString(), "");
    EXPECT_EQ(Header(account[0], "Content-Type"), "");
}

TEST_F(RequestsTest, AccountAndSpaceOncePerMinute) {
    SetAccount(R"({"email": "me@example.com", "display_name": "Me"})");
    SetSpace(R"({"used": 300, "allocation": "team", "allocated": 1000})");
    Connect();
    EXPECT_EQ(upDrive->GetTotalSpace(), 1000);
    EXPECT_EQ(upDrive->GetUsedSpace(), 300);
    EXPECT_EQ(upDrive->GetFreeSpace(), 700);
    EXPECT_EQ(upDrive->GetUserName(), "me@example.com");
    EXPECT_EQ(upDrive->GetUserInfo().ToJsonString(false),
              R"({ "name": "Me", "email": "me@example.com", "quota": 1000, "normal": 300, )"
              R"("available": 700 })");
    Advance(std::chrono::seconds(60));
    upDrive->GetTotalSpace();
    EXPECT_TRUE(ApiRequests().empty());
    Advance(std::chrono::seconds(1));
    upDrive->GetTotalSpace();
    upDrive->GetFreeSpace();
    EXPECT_EQ(ApiRequests().size(), 2u);
}

TEST_F(RequestsTest, ErrorTexts) {
    Connect();
    struct Case {
        const char* name;
        const char* fault;
        const char* raised;
    } cases[] = {
        {"summary",
         R"({"status": 409, "body": "{\"error_summary\": \"other/..\", \"error\": {}}"})",
         "runtime_error: other/.."},
        {"plain text", R"({"status": 400, "body": "Error in call to API function"})",
         "runtime_error: Error in call to API function"},
        {"empty 503", R"({"status": 503, "body": ""})",
         "runtime_error: users/get_space_usage. 503"},
        {"json without summary", R"({"status": 500, "body": "{\"error\": 1}"})",
         "runtime_error: users/get_space_usage. 500"},
        {"bad token",
         R"({"status": 401, "body": "{\"error_summary\": \"invalid_access_token/..\"}"})",
         "AuthFailed: change failed."},
        {"root refused here is no root error",
         R"({"status": 422, "body": "{\"error_summary\": \"invalid_root/..\"}"})",
         "runtime_error: invalid_root/.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json rule = Json::ParseString(c.fault);
        rule.AddObject("path", Json("/2/users/get_space_usage"));
        fake->AddFault(rule.ToJsonString(false));
        Advance(std::chrono::seconds(61));
        EXPECT_EQ(ErrorOf([&] { upDrive->GetTotalSpace(); }), c.raised);
        fake->ClearFaults();
    }
}

TEST_F(RequestsTest, ThrottlingLowersTheWriteAllowanceOncePerReply) {
    Connect();
    Advance(std::chrono::seconds(61));
    // A wait longer than the driver waits out: the request ends as a throttled try at once.
    Throttle(
        R"({"reason": "too_many_requests", "retry_after": 901, "path": "/2/users/get_space_usage", "times": 1})");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetTotalSpace(); }).rfind("system_error 16: throttled", 0),
              0u);
    // The allowance of 3 calls in 2 s drops to 1 after the one throttling reply: a second
    // call then waits its turn on the clock.
    const time_t before = ClockTime();
    upOauth->GetAPIQueries();
    upOauth->GetAPIQueries();
    EXPECT_GE(ClockTime() - before, 2);
    // The service serves again, and the account is read as before.
    EXPECT_NO_THROW(upDrive->GetTotalSpace());
}

TEST_F(RequestsTest, ConstructorRaisesWhatTheAccountReadRaises) {
    upOauth = SignIn();
    fake->AddFault(
        R"({"path": "/2/users/get_current_account", "status": 401, "body": "{\"error_summary\": \"invalid_access_token/\"}"})");
    EXPECT_EQ(ErrorOf([&] { Dropbox drive(*upOauth, dir.Path()); }), "AuthFailed: change failed.");
    fake->ClearFaults();
    fake->AddFault(
        R"({"path": "/2/users/get_current_account", "status": 422, "body": "{\"error_summary\": \"invalid_root/..\"}"})");
    EXPECT_EQ(ErrorOf([&] { Dropbox drive(*upOauth, dir.Path()); }),
              "InvalidRoot: invalid_root/..");
}

TEST_F(RequestsTest, UnknownTeamRootIsRefusedByTheService) {
    SetTeam("7", "3", "/Me");
    upOauth = SignIn();
    SetTeam("9", "3", "/Me");
    EXPECT_EQ(ErrorOf([&] {
                  Dropbox drive(*upOauth, dir.Path());
              }).rfind("InvalidRoot: invalid_root/", 0),
              0u);
}

}  // namespace

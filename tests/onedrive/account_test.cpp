#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "driver_test.h"

namespace {

using OneDriveAccountTest = OneDriveDriverTest;

const std::vector<std::string> kAccountRead = {"GET /v1.0/me", "GET /v1.0/me/drive"};

TEST_F(OneDriveAccountTest, FiguresAndOneAccountReadPerMinute) {
    SetAccount(R"({"userPrincipalName": "me@contoso.example", "displayName": "Me"})");
    SetDrive(R"({"driveType": "personal", "total": 1000, "remaining": 700, "used": 250})");
    Connect();
    EXPECT_EQ(upDrive->GetTotalSpace(), 1000);
    EXPECT_EQ(upDrive->GetFreeSpace(), 700);
    EXPECT_EQ(upDrive->GetUsedSpace(), 300);  // what is not free, whatever "used" says
    EXPECT_EQ(upDrive->GetUserName(), "me@contoso.example");
    Json info = upDrive->GetUserInfo();
    EXPECT_EQ(info["name"].ToString(), "Me");
    EXPECT_EQ(info["email"].ToString(), "me@contoso.example");
    EXPECT_EQ(info["quota"].ToInt64(), 1000);
    EXPECT_EQ(info["normal"].ToInt64(), 300);
    EXPECT_EQ(info["available"].ToInt64(), 700);
    EXPECT_EQ(info["link"].ToString(), fake->Url("/web"));
    // QuickXorHash on every kind of drive: the one hash that the service always gives.
    EXPECT_EQ(upDrive->DefaultHashType(), "QXOR");
    EXPECT_TRUE(upDrive->SupportHash("QXOR"));
    EXPECT_FALSE(upDrive->SupportHash("SHA1"));
    EXPECT_EQ(upDrive->GetMaxSyncSize(), OneDrive::I64_OneDrive_Max_File_Size);
    EXPECT_FALSE(upDrive->CaseSensitive());
    EXPECT_TRUE(upDrive->SupportChange());

    SetAccount(R"({"userPrincipalName": "me@contoso.example", "displayName": null})");
    SetDrive(R"({"driveType": "documentLibrary", "total": 5000, "remaining": 1})");
    fake->ClearRequests();
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(upDrive->GetTotalSpace(), 1000);
    EXPECT_EQ(upDrive->GetFreeSpace(), 700);
    EXPECT_TRUE(GraphRequests().empty());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(upDrive->GetTotalSpace(), 5000);
    EXPECT_EQ(upDrive->GetUsedSpace(), 4999);
    EXPECT_EQ(GraphRequests(), kAccountRead);
    EXPECT_EQ(upDrive->DefaultHashType(), "QXOR");
    EXPECT_TRUE(OneDrive::bIsBusiness.load());
    EXPECT_EQ(upDrive->GetMaxSyncSize(), OneDrive::I64_OneDrive_Business_Max_File_Size);
    EXPECT_EQ(upDrive->GetUserInfo()["name"].ToString(), "me@contoso.example");
}

// The user's "@odata.context" names the metadata document of whichever Graph answered,
// which is not the address that the driver was given (the fake answers with the global
// service's): the driver looks only at the part from "$metadata" on.
TEST_F(OneDriveAccountTest, AUserContextOfAnyGraphHostIsAUser) {
    SetAccount(R"({"odata_context":
                   "https://microsoftgraph.chinacloudapi.cn/v1.0/$metadata#users/$entity"})");
    Connect();
    EXPECT_EQ(upDrive->GetUserName(), "owner@example.com");
}

TEST_F(OneDriveAccountTest, AFailedReadRaisesAndTheNextCallReadsAgain) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"user refused with the service's words",
         [&] {
             Fault(R"({"path": "/v1.0/me", "code": "serviceNotAvailable", "status": 503,
                       "message": "Try later", "times": -1})");
         },
         "runtime_error: Try later"},
        {"user refused without words",
         [&] {
             fake->AddFault(R"({"path": "/v1.0/me", "status": 500, "times": -1,
                                "body": {"error": {"code": "UnknownError", "message": ""}}})");
         },
         "runtime_error: Get me info error. 500"},
        {"drive refused by a gateway",
         [&] {
             fake->AddFault(
                 R"({"path": "/v1.0/me/drive", "status": 502, "times": -1,
                    "body": "<html>Bad gateway</html>"})");
         },
         "runtime_error: Get drive info error. 502"},
        {"a reply that is not a user's",
         [&] {
             SetAccount(R"({"odata_context":
                            "https://graph.microsoft.com/v1.0/$metadata#drives/$entity"})");
         },
         "runtime_error: Get drive info error"},
        {"a user's context with more after it",
         [&] {
             SetAccount(R"({"odata_context":
                            "https://graph.microsoft.com/v1.0/$metadata#users/$entity/x"})");
         },
         "runtime_error: Get drive info error"},
        {"no metadata document named",
         [&] { SetAccount(R"({"odata_context": "#users/$entity"})"); },
         "runtime_error: Get drive info error"},
        {"unknown drive type", [&] { SetDriveType("enterprise"); },
         "runtime_error: Unknown driveType enterprise"},
        {"no quota", [&] { SetDrive(R"({"quota": null})"); },
         "system_error 59: Key not exist 'quota'."},
        {"a user reply that is not JSON",
         [&] {
             fake->AddFault(R"({"path": "/v1.0/me", "status": 200, "times": -1,
                                "body": "<html></html>"})");
         },
         "runtime_error: json_tokener_parse error."},
    };
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->Control("onedrive/reset", "{}");
        fake->ClearFaults();
        SetFakeNow(ClockTime());
        c.arrange();
        EXPECT_EQ(ErrorOf([&] { OneDrive(*upOauth, dir.Path()); }), c.error);
        clock.Advance(std::chrono::seconds(61));
        fake->ClearRequests();
        EXPECT_EQ(ErrorOf([&] { upDrive->GetTotalSpace(); }), c.error);
        EXPECT_FALSE(GraphRequests().empty());
        fake->ClearRequests();
        EXPECT_EQ(ErrorOf([&] { upDrive->GetTotalSpace(); }), c.error);
        EXPECT_FALSE(GraphRequests().empty());  // a failed read leaves the figures stale
    }
}

}  // namespace

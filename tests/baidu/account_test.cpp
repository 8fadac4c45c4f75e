#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "base/json.h"
#include "driver_test.h"

namespace {

using BaiduAccountTest = BaiduDriverTest;

TEST_F(BaiduAccountTest, QuotaAndUser) {
    SetQuota(100, 30);
    SetAccount(R"({"baidu_name": "alice", "uk": 123})");
    Connect();
    EXPECT_EQ(upDrive->GetTotalSpace(), 100);
    EXPECT_EQ(upDrive->GetUsedSpace(), 30);
    EXPECT_EQ(upDrive->GetFreeSpace(), 70);
    EXPECT_EQ(upDrive->GetUserName(), "alice");
    EXPECT_EQ(upDrive->GetUserInfo().ToJsonString(false),
              R"({ "user_name": "alice", "email": "123", "quota": 100, "normal": 30, )"
              R"("available": 70 })");
}

TEST_F(BaiduAccountTest, AccountIsReadAtMostOncePerMinute) {
    Connect();
    // Counted from the driver's first read; the sign-in read the account once before it.
    const int quota = Calls("quota");
    const int uinfo = Calls("uinfo");
    auto reads = [&] { return std::make_pair(Calls("quota") - quota, Calls("uinfo") - uinfo); };
    Advance(std::chrono::seconds(30));
    upDrive->GetTotalSpace();
    upDrive->GetFreeSpace();
    EXPECT_EQ(reads(), std::make_pair(0, 0));
    Advance(std::chrono::seconds(31));
    upDrive->GetTotalSpace();
    EXPECT_EQ(reads(), std::make_pair(1, 1));
    // An account read that fails halfway is made whole by the next getter.
    Advance(std::chrono::seconds(61));
    Fault("uinfo", 31045, "user not exists");
    EXPECT_EQ(ErrorOf([&] { upDrive->GetUsedSpace(); }),
              "runtime_error: UpdateUserinfo: user not exists");
    upDrive->GetUsedSpace();
    EXPECT_EQ(reads(), std::make_pair(3, 3));
}

TEST_F(BaiduAccountTest, FailedAccountReadsLeaveNoDriver) {
    auto oauth = SignIn();
    const std::string token = oauth->Get_AccessToken();
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"token refused after its renewal", [&] { Fault("quota", -6, "access token invalid", 2); },
         "AuthFailed: access token invalid"},
        {"exists", [&] { Fault("quota", -8, "file already exists"); },
         "system_error 17: file already exists"},
        {"other errno", [&] { Fault("uinfo", 31045, "user not exists"); },
         "runtime_error: UpdateUserinfo: user not exists"},
        {"no errmsg", [&] { Fault("quota", 7); },
         "runtime_error: UpdateUserinfo: { \"errno\": 7, \"request_id\": "},
        {"token in the message",
         [&] { Fault("quota", 3, "bad request ?access_token=" + token + "&x=1"); },
         "runtime_error: UpdateUserinfo: bad request ?access_token=***&x=1"},
        {"no total",
         [&] {
             fake->AddFault(
                 R"({"path": "/api/quota", "status": 200, "body": "{\"errno\": 0, \"used\": 1}"})");
         },
         "system_error 59: Key not exist 'total'."},
        {"not JSON",
         [&] { fake->AddFault(R"({"path": "/api/quota", "status": 500, "body": "oops"})"); },
         "runtime_error: UpdateUserinfo: HTTP 500"},
        {"transport", [&] { fake->AddFault(R"({"path": "/rest/2.0/xpan/nas", "drop_after": 0})"); },
         "HttpException: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::string error = ErrorOf([&] { BaiduDrive drive(*oauth, dir.Path()); });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(error.find(token), std::string::npos);
    }
}

TEST_F(BaiduAccountTest, Capabilities) {
    Connect();
    EXPECT_TRUE(upDrive->SupportHash("MD5"));
    EXPECT_FALSE(upDrive->SupportHash("SHA1"));
    EXPECT_EQ(upDrive->DefaultHashType(), "MD5");
    EXPECT_FALSE(upDrive->SupportChange());
    EXPECT_TRUE(upDrive->CaseSensitive());
    EXPECT_EQ(upDrive->GetRootID(), "/");
    EXPECT_EQ(upDrive->ListChange(), nullptr);
    EXPECT_EQ(upDrive->ListChange("5"), nullptr);
    EXPECT_TRUE(fake->Requests().GetArraySize() == 0);
}

}  // namespace

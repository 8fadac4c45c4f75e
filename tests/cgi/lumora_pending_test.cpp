// A pending sign-in to another device through "get_login_info", "add_new_connection" and
// "cancel_new_connection": the commands serve it as any other service's, and the sign-in
// addresses offer none for it (its sign-in is a command of its own).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "signin_fixture.h"

namespace {

class LumoraPending : public SignInTest {
  protected:
    void SetUp() override {
        SignInTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device = std::make_unique<FakeService>("lumora_device_fake.py");
        device->Control("registrations",
                        R"({"account": "A", "client_id": "cid-1", "task_id": "7"})");
    }

    std::string DeviceToken() const {
        return R"({"address": "127.0.0.1", "port": )" + std::to_string(device->Port()) +
               R"(, "navix": "", "is_https": false, "account": "A", "task_id": "7", )"
               R"("client_id": "cid-1", "hostname": "peer", "service_type": "lumora", )"
               R"("verify_ssl": true})";
    }

    std::unique_ptr<FakeService> device;
};

TEST_F(LumoraPending, IsProposedAsAConnectionAndNeverOfferedAnAddress) {
    EXPECT_FALSE(AskLoginInfo("s")["login_info"].Has("lumora"));
    WriteOwned(PendingPath(), DeviceToken());
    const Json reply = AskLoginInfo("s");
    EXPECT_TRUE(reply["login"].ToBoolean()) << reply.ToJsonString(false);
    EXPECT_EQ(reply["login_status"]["service_type"].ToString(), "lumora");
    EXPECT_EQ(reply["login_status"]["connection_setting"]["connection_name"].ToString(), "Lumora");

    // The same account of the same device already has a connection.
    MakeConnection(1, DeviceToken());
    EXPECT_EQ(Ask({{"act", "get_login_info"}, {"sid", "s"}}),
              "{ \"success\": false, \"error_code\": 5008, \"error_msg\": \"Account Exist.\" }");
}

TEST_F(LumoraPending, CancellingUnregistersFromTheDevice) {
    WriteOwned(PendingPath(), DeviceToken());
    EXPECT_TRUE(Json::ParseString(Ask({{"act", "cancel_new_connection"}}))["success"].ToBoolean());
    EXPECT_FALSE(std::filesystem::exists(PendingPath()));
    EXPECT_EQ(device->Call("GET", "/_control/registrations").strBody, "[]");
}

}  // namespace

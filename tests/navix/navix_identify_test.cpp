// The identity probe against a device's fake web server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "navix/navix_info.h"
#include "navix_world.h"

using ::testing::HasSubstr;

namespace {

constexpr char kPassport[] = "pp-3c1b-device";

class IdentifyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        device = NavixWorld::StartDevice(TlsListener(pki->SelfSigned()), kPassport);
    }
    static void TearDownTestSuite() {
        device.reset();
        pki.reset();
    }
    void SetUp() override {
        device->ClearFaults();
        device->Call("DELETE", "/_control/identified");
    }

    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<FakeService> device;
};

std::unique_ptr<TestPki> IdentifyTest::pki;
std::unique_ptr<FakeService> IdentifyTest::device;

TEST_F(IdentifyTest, OnlyTheRightPassportProvesTheAddress) {
    LogCapture log;
    EXPECT_TRUE(IdentifyURL(device->Url(), "m1", kPassport, false));
    EXPECT_FALSE(IdentifyURL(device->Url(), "m1", "another-passport", false));
    // A certificate no authority signed fails verification.
    EXPECT_FALSE(IdentifyURL(device->Url(), "m1", kPassport, true));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Identify " + device->Url() + "\n"));
    EXPECT_THAT(text, HasSubstr("Identify success " + device->Url() + "\n"));
    EXPECT_THAT(text, HasSubstr("IdentifyURL failed "));
    EXPECT_EQ(text.find(kPassport), std::string::npos);
}

TEST_F(IdentifyTest, RepliesThatAreNoAnswerFail) {
    for (const std::string& body :
         {std::string("<html>login</html>"), std::string(R"({"other": "x"})"),
          std::string(R"({"result": 5})")}) {
        SCOPED_TRACE(body);
        device->AddFault(R"({"path": "/portal/apis/login.cgi", "status": 200, "body": )" +
                         Json(body).ToJsonString(false) + "}");
        EXPECT_FALSE(IdentifyURL(device->Url(), "m", kPassport, false));
    }
}

TEST_F(IdentifyTest, AStallEndsAtTheTimeOut) {
    device->AddFault(R"({"path": "/portal/apis/login.cgi", "delay": 4})");
    IdentifyOptions options;
    options.timeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(IdentifyURL(device->Url(), "m", kPassport, false, options));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(IdentifyTest, TheMessageArrivesAsItIs) {
    const std::string message = "a+b&c=d/e f%20?#";
    EXPECT_TRUE(IdentifyURL(device->Url(), message, kPassport, false));
    EXPECT_EQ(NavixWorld::IdentifyMessages(*device), std::vector<std::string>{message});
}

TEST_F(IdentifyTest, APinnedKeyIsRequiredAndTheSeenKeyReported) {
    const std::string pin = pki->PublicKeyPin(pki->SelfSigned().strCertFile);
    std::string seen;
    IdentifyOptions options;
    options.pServerKey = &seen;
    EXPECT_TRUE(IdentifyURL(device->Url(), "m", kPassport, false, options));
    EXPECT_EQ(seen, pin);

    options.pServerKey = nullptr;
    options.strPinnedKey = pin;
    EXPECT_TRUE(IdentifyURL(device->Url(), "m", kPassport, false, options));
    device->Call("DELETE", "/_control/identified");
    options.strPinnedKey = pki->PublicKeyPin(pki->Server().strCertFile);
    EXPECT_FALSE(IdentifyURL(device->Url(), "m", kPassport, false, options));
    // Refused in the handshake: the request itself never reached the server.
    EXPECT_TRUE(NavixWorld::IdentifyMessages(*device).empty());
}

}  // namespace

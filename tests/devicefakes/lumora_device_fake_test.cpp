#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_service.h"
#include "net/http_client.h"
#include "test_pki.h"

namespace {

Json Identify(const std::string& base, const std::string& rawMessage) {
    HttpClient client(base + "/portal/apis/login.cgi?act=identify&message=" + rawMessage);
    client.VerifySSL(false);
    client.SetTimeOut(20);
    client.Perform();
    return client.GetJsonResponse();
}

TEST(LumoraDeviceFake, AnswersThePassportAndKeepsTheMessageAsItArrived) {
    FakeService device("lumora_device_fake.py", FakeService::Listener{}, {"--passport", "P-1"});
    EXPECT_EQ(Identify(device.Url(), HttpClient::Encode("a+b&c/d"))["result"].ToString(), "P-1");
    // Unencoded, a plus is a blank and an ampersand ends the message.
    Identify(device.Url(), "a+b&c/d");
    device.Control("passport", R"({"passport": "P-2"})");
    EXPECT_EQ(Identify(device.Url(), "m")["result"].ToString(), "P-2");

    Json seen = Json::ParseString(device.Call("GET", "/_control/identified").strBody);
    ASSERT_EQ(seen.GetArraySize(), 3);
    EXPECT_EQ(seen[0]["message"].ToString(), "a+b&c/d");
    EXPECT_EQ(seen[1]["message"].ToString(), "a b");
    EXPECT_EQ(seen[1]["raw"].ToString(), "act=identify&message=a+b&c/d");
    EXPECT_EQ(device.Requests()[0]["path"].ToString(), "/portal/apis/login.cgi");

    // Only the identity probe is served so far: another act shows as unserved.
    HttpClient other(device.Url("/portal/apis/login.cgi?act=login"));
    other.Perform();
    EXPECT_EQ(other.GetHttpCode(), 404);
    EXPECT_TRUE(device.Requests()[3]["unserved"].ToBoolean());
}

// One device, two addresses, one port: on HTTPS at one, on plain HTTP at the other.
TEST(LumoraDeviceFake, StartsOncePerAddressOnHttpOrHttps) {
    TestPki pki;
    FakeService::Listener secure;
    secure.strCertFile = pki.SelfSigned().strCertFile;
    secure.strKeyFile = pki.SelfSigned().strKeyFile;
    FakeService first("lumora_device_fake.py", secure, {"--passport", "P-a"});
    FakeService::Listener plain;
    plain.strBind = "127.0.0.2";
    plain.iPort = first.Port();
    FakeService second("lumora_device_fake.py", plain, {"--passport", "P-b"});

    EXPECT_EQ(Identify(first.Url(), "m")["result"].ToString(), "P-a");
    EXPECT_EQ(Identify(second.Url(), "m")["result"].ToString(), "P-b");
    EXPECT_EQ(first.Requests().GetArraySize(), 1);
    EXPECT_EQ(second.Requests().GetArraySize(), 1);
}

TEST(LumoraDeviceFake, FaultsGiveBodiesThatAreNotJson) {
    FakeService device("lumora_device_fake.py", FakeService::Listener{}, {"--passport", "P"});
    device.AddFault(R"({"path": "/portal/apis/login.cgi", "status": 200, "body": "<html>"})");
    EXPECT_THROW(Identify(device.Url(), "m"), std::exception);
    EXPECT_EQ(Identify(device.Url(), "m")["result"].ToString(), "P");
}

}  // namespace

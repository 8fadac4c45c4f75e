#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_service.h"
#include "net/http_client.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

class NavixServiceFake : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        FakeService::Listener tls;
        tls.strCertFile = pki->Server().strCertFile;
        tls.strKeyFile = pki->Server().strKeyFile;
        fake = std::make_unique<FakeService>("navix_service_fake.py", tls,
                                             std::vector<std::string>{"--password", "pw+1"});
    }
    static void TearDownTestSuite() {
        fake.reset();
        pki.reset();
    }
    void SetUp() override {
        // The service is reached as a real peer is: verified, through the test CA.
        app.WritePlatformJson(R"({"ca_file": ")" + pki->CaCertFile() + R"("})");
        fake->Control("reset");
        fake->ClearRequests();
        fake->ClearFaults();
    }

    static HttpClient Lookup(const std::string& navix, const std::string& password = "pw+1",
                             long timeout = 20) {
        HttpClient client(fake->Url("/v2/ovra_connect/" + navix + "/"));
        client.Digest("client", password);
        client.SetTimeOut(timeout);
        client.Perform();
        return client;
    }

    TestAppDir app;
    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<FakeService> fake;
};

std::unique_ptr<TestPki> NavixServiceFake::pki;
std::unique_ptr<FakeService> NavixServiceFake::fake;

TEST_F(NavixServiceFake, AnswersAKnownIdOverVerifiedTlsWithDigest) {
    fake->Control("device", R"({"navix": "dev-1"})");
    HttpClient client = Lookup("dev-1");
    ASSERT_EQ(client.GetHttpCode(), 200);
    Json infos = client.GetJsonResponse()["infos"];
    EXPECT_TRUE(infos["ovra_connect"].ToBoolean());
    EXPECT_EQ(infos["identify"]["passport"].ToString(), "passport-dev-1");
    EXPECT_EQ(infos["lan_ip"].GetArraySize(), 0);
    EXPECT_EQ(infos["last_keep_time"].ToString(), "2024-03-01 12:00:00");

    EXPECT_EQ(Lookup("dev-1", "pw 1").GetHttpCode(), 401);
    EXPECT_EQ(Lookup("dev-2").GetHttpCode(), 404);
    // The log shows each path: the challenge and the answer of every lookup.
    Json log = fake->Requests();
    ASSERT_EQ(log.GetArraySize(), 6);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(log[i]["path"].ToString(), "/v2/ovra_connect/dev-1/");
    EXPECT_EQ(log[5]["path"].ToString(), "/v2/ovra_connect/dev-2/");
}

TEST_F(NavixServiceFake, TheControlShapesEachIdsReply) {
    fake->Control("device", R"({"navix": "a", "set": {"infos/hmx_https": "443",
        "infos/ovra_connect": 1, "web_relay_url": "https://relay/x",
        "velmira_rtc_infos/stun_urls": ["stun:s1"]}, "remove": ["infos/wan_ip"]})");
    fake->Control("device", R"({"navix": "b", "body": "<html>busy</html>", "status": 503})");
    fake->Control("device", R"({"navix": "c", "reply": [1, 2]})");

    Json a = Lookup("a").GetJsonResponse();
    EXPECT_EQ(a["infos"]["hmx_https"].GetType(), Json::String);
    EXPECT_EQ(a["infos"]["ovra_connect"].GetType(), Json::Int);
    EXPECT_FALSE(a["infos"].Has("wan_ip"));
    EXPECT_TRUE(a["infos"].Has("wan_ipv6"));
    EXPECT_EQ(a["web_relay_url"].ToString(), "https://relay/x");
    EXPECT_EQ(a["velmira_rtc_infos"]["stun_urls"][0].ToString(), "stun:s1");

    HttpClient b = Lookup("b");
    EXPECT_EQ(b.GetHttpCode(), 503);
    EXPECT_EQ(b.GetStringResponse(), "<html>busy</html>");
    EXPECT_EQ(Lookup("c").GetStringResponse(), "[1, 2]");
    // Only the named id changed.
    EXPECT_TRUE(Lookup("b-other").GetHttpCode() == 404);
}

TEST_F(NavixServiceFake, AnIdIsLookedUpDecoded) {
    fake->Control("device", R"({"navix": "a/b?c"})");
    HttpClient client = Lookup(HttpClient::Encode("a/b?c"));
    ASSERT_EQ(client.GetHttpCode(), 200);
    EXPECT_EQ(client.GetJsonResponse()["infos"]["identify"]["message"].ToString(), "message-a/b?c");
}

TEST_F(NavixServiceFake, ADelayedReplyRunsIntoTheClientsTimeOut) {
    fake->Control("device", R"({"navix": "slow", "delay": 3})");
    try {
        Lookup("slow", "pw+1", 1);
        FAIL() << "the lookup did not time out";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.GetCode(), CURLE_OPERATION_TIMEDOUT);
    }
}

}  // namespace

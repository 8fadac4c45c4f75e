// The lookup at the device-address service's fake: what it reads of the reply, what it
// refuses, the subnet filter, and what it keeps out of the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "navix/navix_info.h"
#include "navix_world.h"

using ::testing::HasSubstr;

namespace {

constexpr char kPassport[] = "pp-Q8z1-7d3e";
constexpr char kTurnPassword[] = "turn-pw-19af";

NavixSeams Interfaces(std::vector<LocalInterface> interfaces) {
    NavixSeams seams;
    seams.fnInterfaces = [interfaces] { return interfaces; };
    return seams;
}

// The text of the error that stops the lookup; "" when it succeeds.
std::string LookupError(const std::string& navix, NavixInfo* info = nullptr,
                        const NavixSeams& seams = NavixSeams()) {
    try {
        NavixInfo found = Get_Navix_Info(navix, seams);
        if (info) *info = std::move(found);
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

class NavixLookupTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        world = std::make_unique<NavixWorld>(*pki);
    }
    static void TearDownTestSuite() {
        world.reset();
        pki.reset();
    }
    void SetUp() override {
        world->service.Control("reset");
        world->service.ClearRequests();
        world->WriteServices(kDigestPassword, world->LookupUrl(), "");
    }

    // The default reply of the fake with a passport of ours and a whole relay group.
    static void FullReply(const std::string& navix) {
        world->SetDevice(navix, std::string(R"({"set": {"infos/identify/passport": ")") +
                                    kPassport + R"(",
            "infos/hmx_https": 443, "infos/hmx_http": 80, "infos/p2p_reg_port": 9000,
            "infos/proxy_port_http": 8080, "infos/wan_ip": "203.0.113.5",
            "infos/wan_ipv6": "2001:db8::5", "web_relay_url": "https://relay.example/r1",
            "velmira_rtc_infos": {"signaling_url": "wss://signal.example/s",
                "stun_urls": ["stun:a.example:3478", "stun:b.example:3478"],
                "turn_urls": [
                    {"hostname": "t1", "port": 3478, "username": "u1", "password": "p1"},
                    {"hostname": "t2", "port": 3479, "password": "p2"},
                    {"hostname": "t3", "port": 3480, "username": "u3", "password": ")" +
                                    kTurnPassword + R"("}]}}})");
    }

    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<NavixWorld> world;
};

std::unique_ptr<TestPki> NavixLookupTest::pki;
std::unique_ptr<NavixWorld> NavixLookupTest::world;

TEST_F(NavixLookupTest, AWholeReplyFillsTheRecord) {
    FullReply("dev-1");
    NavixInfo info;
    ASSERT_EQ(LookupError("dev-1", &info), "");
    EXPECT_EQ(world->ServicePaths().back(), "/v2/ovra_connect/dev-1/");
    EXPECT_TRUE(info.bOvraConnect);
    EXPECT_FALSE(info.bP2pAccess);
    EXPECT_TRUE(info.bWanipAccess);
    EXPECT_EQ(info.iHmxHttps, 443);
    EXPECT_EQ(info.iHmxHttp, 80);
    EXPECT_EQ(info.iP2pRegPort, 9000);
    EXPECT_EQ(info.iProxyPortHttp, 8080);
    EXPECT_EQ(info.tLastKeepTime, 1709294400);
    EXPECT_EQ(info.strWanIp, "203.0.113.5");
    EXPECT_EQ(info.strWanIpv6, "2001:db8::5");
    EXPECT_EQ(info.identify.strMessage, "message-dev-1");
    EXPECT_EQ(info.identify.strPassport, kPassport);
    EXPECT_EQ(info.strWebRelayURL, "https://relay.example/r1");
    EXPECT_EQ(info.strSignalingUrl, "wss://signal.example/s");
    EXPECT_EQ(info.vecStunUrls,
              (std::vector<std::string>{"stun:a.example:3478", "stun:b.example:3478"}));
    // The element without "username" is skipped; those around it stay.
    ASSERT_EQ(info.vecTurnUrls.size(), 2u);
    EXPECT_EQ(info.vecTurnUrls[0].at("hostname"), "t1");
    EXPECT_EQ(info.vecTurnUrls[0].at("port"), "3478");
    EXPECT_EQ(info.vecTurnUrls[1].at("username"), "u3");
    EXPECT_EQ(info.vecTurnUrls[1].at("password"), kTurnPassword);
    EXPECT_EQ(info.jsonWebRtcInfo.ToJsonString(false),
              R"({ "signaling_url": "wss:\/\/signal.example\/s", "stun_urls": [ )"
              R"("stun:a.example:3478", "stun:b.example:3478" ], "proxy_port_http": 8080 })");
}

TEST_F(NavixLookupTest, EachRequiredFieldMissingOrMistypedFailsTheLookup) {
    struct Case {
        std::string change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"remove": ["infos"]})", "Key not exist 'infos'"},
        {R"({"remove": ["infos/ovra_connect"]})", "Key not exist 'ovra_connect'"},
        {R"({"remove": ["infos/p2p_access"]})", "Key not exist 'p2p_access'"},
        {R"({"remove": ["infos/wanip_access"]})", "Key not exist 'wanip_access'"},
        {R"({"remove": ["infos/hmx_http"]})", "Key not exist 'hmx_http'"},
        {R"({"remove": ["infos/hmx_https"]})", "Key not exist 'hmx_https'"},
        {R"({"remove": ["infos/p2p_reg_port"]})", "Key not exist 'p2p_reg_port'"},
        {R"({"remove": ["infos/proxy_port_http"]})", "Key not exist 'proxy_port_http'"},
        {R"({"remove": ["infos/last_keep_time"]})", "Key not exist 'last_keep_time'"},
        {R"({"remove": ["infos/wan_ip"]})", "Key not exist 'wan_ip'"},
        {R"({"remove": ["infos/wan_ipv6"]})", "Key not exist 'wan_ipv6'"},
        {R"({"remove": ["infos/identify"]})", "Key not exist 'identify'"},
        {R"({"remove": ["infos/identify/message"]})", "Key not exist 'message'"},
        {R"({"remove": ["infos/identify/passport"]})", "Key not exist 'passport'"},
        {R"({"remove": ["infos/lan_ip"]})", "Key not exist 'lan_ip'"},
        {R"({"set": {"infos/lan_ip": [{"ip": "192.168.1.2"}]}})", "Key not exist 'mask'"},
        {R"({"set": {"infos/ovra_connect": 1}})", "ToBoolean Type error. 1"},
        {R"({"set": {"infos/wanip_access": "true"}})", "ToBoolean Type error."},
        {R"({"set": {"infos/wan_ip": 5}})", "ToString Type error. 5"},
        {R"({"set": {"infos/last_keep_time": 1709294400}})", "ToString Type error."},
        {R"({"set": {"infos/identify/message": null}})", "ToString Type error."},
        {R"({"set": {"infos/lan_ip": "192.168.1.2"}})", "GetArraySize Type error."},
        {R"({"set": {"infos/lan_ip": [{"ip": 7, "mask": "255.0.0.0"}]}})",
         "ToString Type error. 7"},
        {R"({"body": "<html>busy</html>"})", "json_tokener_parse_verbose error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        world->service.Control("reset");
        world->SetDevice("dev-2", c.change);
        EXPECT_THAT(LookupError("dev-2"), HasSubstr(c.error));
    }
}

TEST_F(NavixLookupTest, NumbersAreTakenAsTheJsonLibraryConvertsThem) {
    world->SetDevice("dev-3", R"({"set": {"infos/hmx_https": "443"}})");
    NavixInfo info;
    ASSERT_EQ(LookupError("dev-3", &info), "");
    EXPECT_EQ(info.iHmxHttps, 443);
}

TEST_F(NavixLookupTest, TheRelayGroupStopsAtItsFirstFailure) {
    // No relay address: no tunnel information either.
    FullReply("dev-4");
    world->SetDevice("dev-4", R"({"remove": ["web_relay_url"]})");
    NavixInfo info;
    ASSERT_EQ(LookupError("dev-4", &info), "");
    EXPECT_EQ(info.strWebRelayURL, "");
    EXPECT_EQ(info.strSignalingUrl, "");
    EXPECT_EQ(info.jsonWebRtcInfo.GetObjectSize(), 0);
    EXPECT_TRUE(info.vecStunUrls.empty());

    // No STUN list: the relay and the signalling address stay, the start information holds
    // only the signalling address.
    FullReply("dev-5");
    world->SetDevice("dev-5", R"({"remove": ["velmira_rtc_infos/stun_urls"]})");
    ASSERT_EQ(LookupError("dev-5", &info), "");
    EXPECT_EQ(info.strWebRelayURL, "https://relay.example/r1");
    EXPECT_EQ(info.strSignalingUrl, "wss://signal.example/s");
    EXPECT_EQ(info.jsonWebRtcInfo.ToJsonString(false),
              R"({ "signaling_url": "wss:\/\/signal.example\/s" })");
    EXPECT_TRUE(info.vecTurnUrls.empty());

    // A TURN list that is no list ends only the TURN group.
    FullReply("dev-6");
    world->SetDevice("dev-6", R"({"set": {"velmira_rtc_infos/turn_urls": "t1"}})");
    ASSERT_EQ(LookupError("dev-6", &info), "");
    EXPECT_EQ(info.vecStunUrls.size(), 2u);
    EXPECT_TRUE(info.vecTurnUrls.empty());
}

TEST_F(NavixLookupTest, LanAddressesPassOnlyInASubnetOfAnInterfaceOtherThanLo) {
    world->SetDevice("dev-7", R"({"set": {"infos/lan_ip": [
        {"ip": "192.168.1.20", "mask": "255.255.255.0"},
        {"ip": "10.1.2.3", "mask": "255.0.0.0"},
        {"ip": "127.0.0.2", "mask": "255.0.0.0"},
        {"ip": "evil.example/x?", "mask": "255.255.255.0"},
        {"ip": "192.168.1.21", "mask": "255.255.255.0"}]}})");
    NavixInfo info;
    const NavixSeams seams = Interfaces({{"lo", "127.0.0.1", "255.0.0.0"},
                                         {"eth0", "192.168.1.7", "255.255.255.0"},
                                         {"eth1", "172.16.0.1", "255.255.0.0"}});
    ASSERT_EQ(LookupError("dev-7", &info, seams), "");
    EXPECT_EQ(info.vecLanIp, (std::vector<std::string>{"192.168.1.20", "192.168.1.21"}));

    // An empty list and no interfaces at all give no LAN address.
    ASSERT_EQ(LookupError("dev-7", &info, Interfaces({})), "");
    EXPECT_TRUE(info.vecLanIp.empty());
    world->SetDevice("dev-7", R"({"set": {"infos/lan_ip": []}})");
    ASSERT_EQ(LookupError("dev-7", &info, seams), "");
    EXPECT_TRUE(info.vecLanIp.empty());
}

TEST_F(NavixLookupTest, SettingsAndIdsThatCannotWorkSendNothing) {
    world->SetDevice("dev-8", "{}");
    world->service.ClearRequests();
    for (const char* id : {"a/b", "dev?x", "dev#1", "evil.example:443/x?", ""}) {
        EXPECT_EQ(LookupError(id), "Invalid navix id.") << id;
    }
    const std::string settings = world->app.EtcPath() + "/services.json";
    world->WriteServices(kDigestPassword, "", "");
    EXPECT_EQ(LookupError("dev-8"),
              "The endpoint \"lookup\" of service \"navix\" is missing from " + settings + ".");
    world->WriteServices("", world->LookupUrl(), "");
    EXPECT_EQ(LookupError("dev-8"),
              "The client secret of service \"navix\" is missing from " + settings + ".");
    EXPECT_TRUE(world->ServicePaths().empty());

    // A wrong password is refused by the service.
    world->WriteServices("not-the-password", world->LookupUrl(), "");
    EXPECT_NE(LookupError("dev-8"), "");
}

TEST_F(NavixLookupTest, NoPassportOrPasswordReachesTheLog) {
    FullReply("dev-9");
    LogCapture log;
    std::vector<std::string> errors;
    errors.push_back(LookupError("dev-9"));
    // A missing key logs the object that lacks it: the passport is inside.
    world->SetDevice("dev-9", R"({"remove": ["infos/lan_ip"]})");
    errors.push_back(LookupError("dev-9"));
    // ... and the whole reply with the TURN passwords.
    world->SetDevice("dev-9", R"({"remove": ["infos"]})");
    errors.push_back(LookupError("dev-9"));
    world->WriteServices("not-the-password", world->LookupUrl(), "");
    errors.push_back(LookupError("dev-9"));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Key not exist 'lan_ip'"));
    EXPECT_THAT(text, HasSubstr("\"passport\": \"***\""));
    for (const std::string& secret : {std::string(kPassport), std::string(kDigestPassword),
                                      std::string(kTurnPassword), std::string("not-the-pass")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        for (const std::string& error : errors) EXPECT_EQ(error.find(secret), std::string::npos);
    }
}

}  // namespace

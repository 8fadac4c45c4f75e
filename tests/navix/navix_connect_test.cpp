// The search for a Navix id: the service's fake and device fakes on loopback, a LAN put on
// 127.0.0.2 through the injected interface list, each outcome of a search.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/autofd.h"
#include "log_capture.h"
#include "navix/navix_url.h"
#include "navix_world.h"
#include "net/peer_key.h"
#include "tunnel_stand_in.h"

using ::testing::HasSubstr;

namespace {

constexpr char kPassport[] = "pp-device-77c0";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// This host, as the search sees it, shares 127.0.0.0/24 with the device's LAN address. The
// devices' keys are recorded in `keyStore`.
NavixSeams LanSeams(const std::string& keyStore) {
    NavixSeams seams;
    seams.strKeyStore = keyStore;
    seams.fnInterfaces = [] {
        return std::vector<LocalInterface>{{"lo", "127.0.0.1", "255.0.0.0"},
                                           {"eth9", "127.0.0.5", "255.255.255.0"}};
    };
    seams.probeTimeout = std::chrono::seconds(5);
    return seams;
}

std::string Port(int port) {
    return std::to_string(port);
}

class ConnectTest : public ::testing::Test {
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
        // The devices of one search share their ports, on several addresses.
        port = GetFreePort();
    }

    // The service's reply for `navix`: the device's https and http ports, a LAN address
    // 127.0.0.2, the WAN address and whatever `more` sets.
    static void Reply(const std::string& navix, int https, int http, const std::string& wanIp,
                      const std::string& more = "") {
        world->SetDevice(navix, R"({"set": {"infos/hmx_https": )" + Port(https) +
                                    R"(, "infos/hmx_http": )" + Port(http) +
                                    R"(, "infos/wan_ip": ")" + wanIp + R"(",
            "infos/lan_ip": [{"ip": "127.0.0.2", "mask": "255.255.255.0"}],
            "infos/identify/passport": ")" +
                                    kPassport + "\"" + more + "}}");
    }

    NavixSeams Seams() const { return LanSeams(keys.Path() + "/navix_keys.json"); }

    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<NavixWorld> world;
    TempDir keys;
    int port = 0;
};

std::unique_ptr<TestPki> ConnectTest::pki;
std::unique_ptr<NavixWorld> ConnectTest::world;

// A LAN address is never the first contact: whoever answers there with the passport (a
// relaying man in the middle can) shows a key nothing vouches for. The device's key is
// recorded where an authority vouches for it, and from then on, in this entry and in one of a
// manager started again, the LAN address is used held to that key.
TEST_F(ConnectTest, ALanAddressIsUsedOnlyWithTheKeyTheDeviceProvedElsewhere) {
    Reply("dev-lan", port, 0, "");
    auto lan = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.2", port), kPassport);
    NavixUrl entry(Seams());
    ASSERT_NO_THROW(entry.Connect("dev-lan"));
    EXPECT_FALSE(entry.HasURL());
    EXPECT_EQ(lan->Requests().GetArraySize(), 0);

    // The device on its WAN address behind a certificate that the test CA signed.
    Reply("dev-lan", port, 0, "127.0.0.1");
    auto wan = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.1", port), kPassport);
    ASSERT_NO_THROW(entry.Connect("dev-lan"));
    const std::string pin = pki->PublicKeyPin(pki->Server().strCertFile);
    HmxUrl url = entry.GetHMXURL();
    EXPECT_EQ(url.strUrl, "https://127.0.0.1:" + Port(port));
    EXPECT_TRUE(url.bVerifySSL);
    EXPECT_EQ(url.strPin, pin);
    EXPECT_EQ(lan->Requests().GetArraySize(), 0);

    wan.reset();
    NavixUrl restarted(Seams());
    ASSERT_NO_THROW(restarted.Connect("dev-lan"));
    url = restarted.GetHMXURL();
    EXPECT_EQ(url.strUrl, "https://127.0.0.2:" + Port(port));
    EXPECT_FALSE(url.bVerifySSL);
    EXPECT_EQ(url.strPin, pin);
    // A re-check of the handed-out address holds it to the same key.
    EXPECT_TRUE(restarted.Identify(url.strUrl, false));

    // Another server with another key at the same address.
    lan.reset();
    lan = NavixWorld::StartDevice(TlsListener(pki->MakeSelfSigned("changed"), "127.0.0.2", port),
                                  kPassport);
    EXPECT_FALSE(restarted.Identify(url.strUrl, false));
    EXPECT_THROW(restarted.Connect("dev-lan"), PeerKeyChanged);
    EXPECT_TRUE(restarted.bKeyChanged);
    EXPECT_FALSE(restarted.HasURL());
    EXPECT_EQ(restarted.iFailedCount, 1);
    // A new sign-in does not take the key a LAN address shows either.
    ASSERT_NO_THROW(restarted.Connect("dev-lan", true));
    EXPECT_FALSE(restarted.HasURL());
    // Refused in the handshake: not even the probe's request reached it.
    EXPECT_EQ(lan->Requests().GetArraySize(), 0);
}

// A new sign-in takes the key the device shows where an authority vouches for it, in place of
// the recorded one; without it that key is refused there too.
TEST_F(ConnectTest, AVerifiedAddressWithAnotherKeyIsRefusedUntilANewSignIn) {
    Reply("dev-renewed", port, 0, "127.0.0.1");
    auto wan = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.1", port), kPassport);
    NavixUrl entry(Seams());
    ASSERT_NO_THROW(entry.Connect("dev-renewed"));
    wan.reset();
    const TestPki::KeyPair renewed = pki->MakeServer("renewed");
    wan = NavixWorld::StartDevice(TlsListener(renewed, "127.0.0.1", port), kPassport);
    EXPECT_THROW(entry.Connect("dev-renewed"), PeerKeyChanged);
    EXPECT_EQ(wan->Requests().GetArraySize(), 0);
    ASSERT_NO_THROW(entry.Connect("dev-renewed", true));
    EXPECT_EQ(entry.GetHMXURL().strPin, pki->PublicKeyPin(renewed.strCertFile));
    NavixUrl restarted(Seams());
    ASSERT_NO_THROW(restarted.Connect("dev-renewed"));
    EXPECT_EQ(restarted.GetHMXURL().strPin, pki->PublicKeyPin(renewed.strCertFile));
}

TEST_F(ConnectTest, TheDeviceNameAddressIsVerified) {
    // "127" under "0.0.1" names 127.0.0.1 without a name server.
    world->WriteServices(kDigestPassword, world->LookupUrl(), "0.0.1");
    world->SetDevice("127", R"({"set": {"infos/hmx_https": )" + Port(port) +
                                R"(, "infos/identify/passport": ")" + kPassport + R"("}})");
    auto device = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.1", port), kPassport);
    NavixUrl entry(Seams());
    ASSERT_NO_THROW(entry.Connect("127"));
    const HmxUrl url = entry.GetHMXURL();
    EXPECT_EQ(url.strUrl, "https://127.0.0.1:" + Port(port));
    EXPECT_TRUE(url.bVerifySSL);

    // Without a domain the address is left out, with a line that says so.
    world->WriteServices(kDigestPassword, world->LookupUrl(), "");
    LogCapture log;
    ASSERT_NO_THROW(entry.Connect("127"));
    EXPECT_FALSE(entry.HasURL());
    EXPECT_EQ(Count(log.Text(), "No device_domain"), 1u);
}

TEST_F(ConnectTest, TheFirstCorrectAnswerWinsAndTheSearchWaitsForTheRest) {
    // A fast device with another passport is ignored; the slower right one wins. (The first
    // search records the device's key: the LAN address is probed only with it.)
    Reply("dev-race", port, 0, "127.0.0.1");
    auto lan =
        NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.2", port), "another-device");
    auto wan = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.1", port), kPassport);
    NavixUrl entry(Seams());
    ASSERT_NO_THROW(entry.Connect("dev-race"));
    wan->AddFault(R"({"path": "/portal/apis/login.cgi", "delay": 1})");
    ASSERT_NO_THROW(entry.Connect("dev-race"));
    EXPECT_EQ(entry.GetHMXURL().strUrl, "https://127.0.0.1:" + Port(port));
    EXPECT_EQ(NavixWorld::IdentifyMessages(*lan).size(), 1u);

    // Both right: the fast one wins, once, and the search ends after the slow one.
    lan->Call("POST", "/_control/passport", std::string(R"({"passport": ")") + kPassport + "\"}");
    wan->Call("DELETE", "/_control/identified");
    wan->AddFault(R"({"path": "/portal/apis/login.cgi", "delay": 2})");
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(entry.Connect("dev-race"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(entry.GetHMXURL().strUrl, "https://127.0.0.2:" + Port(port));
    EXPECT_EQ(NavixWorld::IdentifyMessages(*wan).size(), 1u);
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, "Set result "), 1u);
    EXPECT_EQ(Count(text, "Set strDirectURL "), 1u);
    EXPECT_EQ(text.find(kPassport), std::string::npos);
    EXPECT_EQ(text.find(kDigestPassword), std::string::npos);
}

TEST_F(ConnectTest, WithNoDirectAnswerTheRelayIsProbedAndTheTunnelStarted) {
    TunnelStandIn standIn(world->app.Path());
    standIn.SetOrders({"silent", kPassport});
    auto relay = NavixWorld::StartDevice(TlsListener(pki->Server()), kPassport);
    // Nothing listens at the device's port on either address.
    Reply("dev-relay", port, 0, "127.0.0.1", R"(, "web_relay_url": ")" + relay->Url() + R"(",
             "velmira_rtc_infos": {"signaling_url": "wss://signal.example/s",
                                   "stun_urls": ["stun:a.example:3478"]})");
    std::vector<pid_t> killed;
    NavixSeams seams = Seams();
    seams.fnKilled = [&](pid_t pid) { killed.push_back(pid); };
    {
        NavixUrl entry(seams);
        LogCapture log;
        ASSERT_NO_THROW(entry.Connect("dev-relay"));
        EXPECT_TRUE(entry.strDirectURL.empty());
        EXPECT_EQ(entry.strWebRelayURL, relay->Url());
        const HmxUrl url = entry.GetHMXURL();
        EXPECT_EQ(url.strUrl, relay->Url());
        EXPECT_TRUE(url.bVerifySSL);
        EXPECT_GT(entry.iWebRtcPid, 0);
        EXPECT_THAT(entry.strWebRtcURL, HasSubstr("http://127.0.0.1:"));
        EXPECT_EQ(entry.iFailedCount, 0);
        const std::string text = log.Text();
        EXPECT_EQ(Count(text, "All IdentifyURL failed"), 1u);
        EXPECT_LT(text.find("All IdentifyURL failed"), text.find("NO Direct URL"));
        EXPECT_THAT(text, HasSubstr("Set strWebRelayURL " + relay->Url()));
        EXPECT_THAT(text, HasSubstr("posix_spawn velmira_rtc " + std::to_string(entry.iWebRtcPid)));

        // The child as the stand-in saw its start.
        std::vector<Json> starts;
        for (int i = 0; i < 200 && starts.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            starts = standIn.Starts();
        }
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["pid"].ToInt(), entry.iWebRtcPid);
        EXPECT_EQ(starts[0]["argv"].GetArraySize(), 1);
        ASSERT_EQ(starts[0]["environ"].GetArraySize(), 1);
        EXPECT_EQ(starts[0]["environ"][0].ToString().rfind("WEBRTC_INFO={", 0), 0u);
        EXPECT_EQ(entry.strWebRtcURL,
                  "http://127.0.0.1:" + std::to_string(starts[0]["local_port"].ToInt()));

        // A relay that does not prove the device is a failed search.
        relay->Call("POST", "/_control/passport", R"({"passport": "someone-else"})");
        const pid_t child = entry.iWebRtcPid;
        try {
            entry.Connect("dev-relay");
            ADD_FAILURE() << "the search succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "strWebRelayURL connect failed.");
        }
        EXPECT_EQ(killed, std::vector<pid_t>{child});
        EXPECT_FALSE(entry.HasURL());
        EXPECT_EQ(entry.iFailedCount, 1);
        EXPECT_TRUE(entry.IsBackoffWaiting());
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(standIn.Starts().size(), 1u);
}

TEST_F(ConnectTest, PortsDecideWhatIsProbed) {
    auto http = NavixWorld::StartDevice(PlainListener("127.0.0.2", port), kPassport);
    NavixUrl entry(Seams());

    // No port at all: nothing is probed, and without a relay the search ends with nothing.
    Reply("dev-ports", 0, 0, "127.0.0.1");
    ASSERT_NO_THROW(entry.Connect("dev-ports"));
    EXPECT_FALSE(entry.HasURL());
    EXPECT_EQ(entry.iFailedCount, 0);
    EXPECT_EQ(entry.tBackoffTime, 0);
    EXPECT_EQ(http->Requests().GetArraySize(), 0);

    // A device with an https port is never asked in clear.
    Reply("dev-ports", GetFreePort(), port, "");
    ASSERT_NO_THROW(entry.Connect("dev-ports"));
    EXPECT_FALSE(entry.HasURL());
    EXPECT_EQ(http->Requests().GetArraySize(), 0);

    // Nor without one: plain http shows no key to hold the device to.
    Reply("dev-ports", 0, port, "");
    ASSERT_NO_THROW(entry.Connect("dev-ports"));
    EXPECT_FALSE(entry.HasURL());
    EXPECT_EQ(http->Requests().GetArraySize(), 0);
}

TEST_F(ConnectTest, AddressesThatAreNoAddressesAreNotProbed) {
    // A WAN "address" that would put another host into the URL.
    Reply("dev-wan", port, 0, "evil.example:443/x?", R"(, "infos/wan_ipv6": "::1]/x")");
    // A key recorded: the LAN address is one to probe.
    WriteTextFile(keys.Path() + "/navix_keys.json", R"({"dev-wan": "sha256//AAAA"})");
    LogCapture log;
    NavixUrl entry(Seams());
    ASSERT_NO_THROW(entry.Connect("dev-wan"));
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, "Identify https://evil"), 0u);
    EXPECT_EQ(Count(text, "Identify https://[::1]"), 0u);
    EXPECT_EQ(Count(text, "Identify "), 1u);  // the LAN address only
}

TEST_F(ConnectTest, AnInvalidIdIsRefusedBeforeAnythingIsSent) {
    NavixUrl entry(Seams());
    for (const char* id : {"a/b", "x?y", "evil.example:443/x?", ""}) {
        try {
            entry.Connect(id);
            ADD_FAILURE() << id;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid navix id.");
        }
    }
    EXPECT_TRUE(world->ServicePaths().empty());
    EXPECT_EQ(entry.iFailedCount, 0);
}

// In a network namespace of the calling thread's own, loopback is up with 127.0.0.2 as its
// only IPv4 address (and ::1): 127.0.0.1 cannot be bound there. "" or why it failed.
std::string IsolateThreadNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
    AutoFD sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(sock.fd, SIOCGIFFLAGS, &request) != 0) return "SIOCGIFFLAGS";
    request.ifr_flags |= IFF_UP;
    if (ioctl(sock.fd, SIOCSIFFLAGS, &request) != 0) return "SIOCSIFFLAGS";
    auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &address->sin_addr);
    if (ioctl(sock.fd, SIOCSIFADDR, &request) != 0) return "SIOCSIFADDR";
    inet_pton(AF_INET, "255.255.255.255", &address->sin_addr);
    if (ioctl(sock.fd, SIOCSIFNETMASK, &request) != 0) return "SIOCSIFNETMASK";
    AutoFD six(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 loopback6{};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_addr = in6addr_loopback;
    if (bind(six.fd, reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) != 0) {
        return "no ::1";
    }
    return "";
}

TEST(ConnectWithoutFreePort, TheRelayStaysAndTheSearchFails) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    std::string skipped;
    std::thread isolated([&] {
        skipped = IsolateThreadNetwork();
        if (!skipped.empty()) return;
        TestPki pki;
        NavixWorld world(pki, "::1");
        TunnelStandIn standIn(world.app.Path());
        auto relay = NavixWorld::StartDevice(TlsListener(pki.Server(), "::1"), kPassport);
        world.SetDevice("dev-noport", R"({"set": {"infos/identify/passport": ")" +
                                          std::string(kPassport) + R"(",
            "web_relay_url": ")" + relay->Url() +
                                          R"(",
            "velmira_rtc_infos": {"signaling_url": "wss://s", "stun_urls": []}}})");
        NavixUrl entry(LanSeams(world.app.Path() + "/navix_keys.json"));
        try {
            entry.Connect("dev-noport");
            ADD_FAILURE() << "the search succeeded";
        } catch (const std::system_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("bind failed: "));
        }
        EXPECT_EQ(entry.strWebRelayURL, relay->Url());
        EXPECT_EQ(entry.GetHMXURL().strUrl, relay->Url());
        EXPECT_EQ(entry.iFailedCount, 1);
        EXPECT_TRUE(entry.IsBackoffWaiting());
        EXPECT_EQ(entry.iWebRtcPid, -1);
        EXPECT_TRUE(standIn.Starts().empty());
    });
    isolated.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace

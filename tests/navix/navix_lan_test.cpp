// A device on a real LAN: the manager runs in a network namespace of its own whose interface
// shares a subnet with the device, which answers from a second namespace over a veth pair.
// Only root can make namespaces; everything made here is removed at the end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/autofd.h"
#include "manager_process.h"
#include "navix/navix_url.h"
#include "navix_world.h"
#include "net_namespaces.h"

namespace {

constexpr char kPassport[] = "pp-lan-e41b";
// Addresses of the benchmark range, present only inside the test's two namespaces.
constexpr char kManagerAddress[] = "198.18.46.1";
constexpr char kDeviceAddress[] = "198.18.46.2";

class LanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ns = std::make_unique<NamespacePair>("tw-navix", kManagerAddress, kDeviceAddress);
        if (!ns->Ready()) GTEST_SKIP() << ns->Why();
        original.fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original.fd, 0);
        ASSERT_EQ(setns(ns->Fd(0), CLONE_NEWNET), 0);
        bEntered = true;
    }
    void TearDown() override {
        manager.reset();
        device.reset();
        home.reset();
        world.reset();
        pki.reset();
        if (bEntered) setns(original.fd, CLONE_NEWNET);
        ns.reset();
    }

    // The device's web server in its own namespace, with `pair`'s key.
    void StartDevice(const TestPki::KeyPair& pair) {
        device.reset();
        ASSERT_EQ(setns(ns->Fd(1), CLONE_NEWNET), 0);
        device = NavixWorld::StartDevice(TlsListener(pair, kDeviceAddress, port), kPassport);
        ASSERT_EQ(setns(ns->Fd(0), CLONE_NEWNET), 0);
    }

    bool bEntered = false;
    std::unique_ptr<NamespacePair> ns;
    AutoFD original;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<NavixWorld> world;
    std::unique_ptr<ManagerHome> home;
    std::unique_ptr<FakeService> device;
    std::unique_ptr<ManagerProcess> manager;
    int port = 0;
};

// The first contact is never an unverified LAN address, whoever answers there with the
// passport; a LAN address is used once the device proved itself where an authority vouched
// for it, and is held to that key for good: a man in the middle there with another key is
// refused, also by a manager started again, and sees not even the probe.
TEST_F(LanTest, TheLanAddressIsUsedOnlyWithTheKeyTheDeviceProvedAndThatAcrossARestart) {
    pki = std::make_unique<TestPki>();
    world = std::make_unique<NavixWorld>(*pki);
    home = std::make_unique<ManagerHome>(world->app.Path(), pki->Folder());
    home->WritePlatformJson(world->app.Path(), pki->CaCertFile());
    port = GetFreePort();
    const std::string lan = "https://" + std::string(kDeviceAddress) + ":" + std::to_string(port);
    const std::string record = R"({"set": {"infos/hmx_https": )" + std::to_string(port) +
                               R"(, "infos/lan_ip": [{"ip": ")" + kDeviceAddress +
                               R"(", "mask": "255.255.255.0"}],
            "infos/identify/passport": ")" +
                               kPassport + R"("}})";
    world->SetDevice("dev-lan", record);
    StartDevice(pki->SelfSigned());
    manager = std::make_unique<ManagerProcess>(NAVIX_MANAGER_PATH, *home);
    Json anew = Json::ParseString(R"({"act": "get_navix_url", "navix": "dev-lan"})");
    anew.AddObject("trust_anew", Json(true));
    for (const Json& request :
         {Json::ParseString(R"({"act": "get_navix_url", "navix": "dev-lan"})"), anew}) {
        const Json reply = manager->Ask(request);
        EXPECT_FALSE(reply.Has("url") && reply["url"].ToString() == lan)
            << reply.ToJsonString(false);
    }
    EXPECT_EQ(device->Requests().GetArraySize(), 0);

    // The device also answers at its WAN address (the same one here) with a certificate the
    // test CA signed: there it proves itself and its key is recorded.
    const TestPki::KeyPair keys = pki->MakeServer("device", kDeviceAddress);
    const std::string key = pki->PublicKeyPin(keys.strCertFile);
    StartDevice(keys);
    world->SetDevice("dev-lan",
                     R"({"set": {"infos/wan_ip": ")" + std::string(kDeviceAddress) + R"("}})");
    Json reply = manager->Ask(anew);
    ASSERT_TRUE(reply["success"].ToBoolean()) << reply.ToJsonString(false);
    EXPECT_EQ(reply["url"].ToString(), lan);
    EXPECT_EQ(reply["cert_pin"].ToString(), key);
    EXPECT_EQ(Json::ParseFromFile(home->Settings("navix_keys.json")).Get("dev-lan").ToString(),
              key);

    // Only the LAN address is left: a manager started again uses it, with the key recorded.
    world->SetDevice("dev-lan", R"({"set": {"infos/wan_ip": ""}})");
    manager.reset();
    manager = std::make_unique<ManagerProcess>(NAVIX_MANAGER_PATH, *home);
    reply = manager->Ask("get_navix_url", "dev-lan");
    ASSERT_TRUE(reply["success"].ToBoolean()) << reply.ToJsonString(false);
    EXPECT_EQ(reply["url"].ToString(), lan);
    EXPECT_FALSE(reply["verify_ssl"].ToBoolean());
    EXPECT_EQ(reply["cert_pin"].ToString(), key);

    // Another server at the device's address, which relays the challenge right.
    StartDevice(pki->MakeSelfSigned("in-the-middle"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the manager holds the address" : "the manager started again");
        reply = manager->Ask("check_navix_url", "dev-lan");
        EXPECT_FALSE(reply["success"].ToBoolean());
        reply = manager->Ask("get_navix_url", "dev-lan");
        EXPECT_FALSE(reply["success"].ToBoolean()) << reply.ToJsonString(false);
        EXPECT_EQ(reply["error_msg"].ToString(), "the other device's key changed");
        EXPECT_TRUE(reply["key_changed"].ToBoolean());
        EXPECT_EQ(device->Requests().GetArraySize(), 0);
        manager.reset();
        manager = std::make_unique<ManagerProcess>(NAVIX_MANAGER_PATH, *home);
    }
}

}  // namespace

// The whole road to another device that only its relay reaches: a Lumora connection names the
// device by its Navix id; the user's device-address manager finds no direct address, hands out
// the relay and starts the tunnel program, and once the tunnel is proven the daemon syncs
// through it. The device's side lives in a network namespace of its own, joined to ours by a
// veth pair alone: the relay's HTTPS listener and the signalling relay are reached over that
// interface; the device's plain web port, which the lookup names to no one but the tunnel's far
// end, is reached through the tunnel.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "e2e_fixture.h"
#include "lumora/lumora_auth.h"
#include "lumora/navix_client.h"
#include "net/oauth.h"
#include "support/fake_service.h"
#include "support/lumora_credential.h"
#include "support/lumora_sync_service.h"
#include "support/navix_world.h"
#include "support/net_namespaces.h"
#include "support/program_processes.h"
#include "support/python_peer.h"
#include "support/test_pki.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kNavix[] = "road-device-7";
constexpr char kPassport[] = "pp-road-3f9d";

// Runs `work` on a thread inside the network namespace `fd`: what it starts (processes,
// listening sockets) stays there.
template <class Work>
auto InOtherNamespace(int fd, Work work) {
    return std::async(std::launch::async,
                      [fd, &work] {
                          InNamespace inside(fd);
                          return work();
                      })
        .get();
}

// The user's manager is a daemon: it outlives the calls that started it. SIGTERM lets it end
// its tunnel child as it ends. After a failed assertion the sync world may have removed the
// application folder first: the kernel then names the program as deleted.
void EndManager(const std::string& program) {
    for (const std::string& name : {program, program + " (deleted)"}) {
        for (pid_t pid : ProcessesOf(name)) kill(pid, SIGTERM);
        SyncWorld::WaitFor([&] { return ProcessesOf(name).empty(); }, seconds(10));
        KillProcessesOf(name, 0);
    }
}

struct ManagerEnd {
    std::string strProgram;
    ~ManagerEnd() {
        if (!strProgram.empty()) EndManager(strProgram);
    }
};

bool IsTunnelUrl(const NavixAddress& address) {
    return address.strUrl.rfind("http://127.0.0.1:", 0) == 0;
}

// The Host header of one entry of a fake's request log.
std::string HostOf(const Json& request) {
    const Json headers = request["headers"];
    for (int h = 0; h < headers.GetArraySize(); ++h) {
        if (headers[h][0].ToString() == "Host") return headers[h][1].ToString();
    }
    return "";
}

// The Host header of each request the device served, in order.
std::vector<std::string> HostsSeen(FakeService& device) {
    std::vector<std::string> hosts;
    const Json requests = device.Requests();
    for (int i = 0; i < requests.GetArraySize(); ++i) hosts.push_back(HostOf(requests[i]));
    return hosts;
}

// Text without repeats (the remote side's controls take content as JSON text), so that a
// piece carried twice, lost or out of order shows in the hash.
std::string Pattern(size_t size, unsigned seed) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, '\0');
    unsigned value = seed;
    for (char& c : text) {
        value = value * 1103515245u + 12345u;
        c = kAlphabet[(value >> 16) & 63];
    }
    return text;
}

TEST(WholeRoad, ALumoraConnectionSyncsThroughTheTunnelTheManagerStartsAndFallsBackToTheRelay) {
    NamespacePair net("road", "10.71.0.1", "10.71.0.2");
    if (!net.Ready()) GTEST_SKIP() << net.Why();
    // This side: the test, the manager, the tunnel program and the daemon.
    InNamespace here(net.Fd(0));
    const std::string deviceAddress = net.Address(1);

    TestPki pki;
    const TestPki::KeyPair relayPair = pki.MakeServer("relay", deviceAddress);
    // The device: its plain web port for the tunnel's far end on its own loopback, its HTTPS
    // listener (a certificate the test CA signed) as the relay shows it to this side.
    FakeService::Listener deviceListener = PlainListener("0.0.0.0");
    deviceListener.strReach = deviceAddress;
    std::unique_ptr<FakeService> device = InOtherNamespace(net.Fd(1), [&] {
        return std::make_unique<FakeService>(
            "lumora_device_fake.py", deviceListener,
            std::vector<std::string>{"--passport", kPassport, "--account",
                                     std::string(kLumoraFakeAccount) + ":" + kLumoraFakePassword,
                                     "--hostname", kLumoraFakeHostname, "--https-cert",
                                     relayPair.strCertFile, "--https-key", relayPair.strKeyFile});
    });
    FakeService& deviceFake = *device;
    const int devicePort = deviceFake.Port();
    const std::string relayUrl =
        "https://" + deviceAddress + ":" + std::to_string(LumoraFakeHttpsPort(deviceFake));

    PythonPeer signalling("rtc_signalling_relay.py", {"--bind", "0.0.0.0"}, net.Name(1));
    const int signallingPort = signalling.WaitForPort();
    auto farEnd = std::make_unique<PythonPeer>(
        "rtc_device_peer.py",
        std::vector<std::string>{"--signalling",
                                 "ws://127.0.0.1:" + std::to_string(signallingPort) + "/device",
                                 "--tunnel"},
        net.Name(1));

    // The device-address service: no direct address answers (nothing listens at the device's
    // https port on its LAN or WAN address here), the relay does.
    FakeService lookup("navix_service_fake.py", TlsListener(pki.Server()),
                       {"--password", kDigestPassword});
    Json reply = Json::ParseString(
        R"({"infos/wan_ip": "127.0.0.1", "infos/lan_ip": [{"ip": "127.0.0.2", "mask": "255.0.0.0"}]})");
    // This side is a namespace of its own: nothing listens below the ephemeral ports.
    reply.AddObject("infos/hmx_https", Json(4443));
    reply.AddObject("infos/proxy_port_http", Json(devicePort));
    reply.AddObject("infos/identify/passport", Json(std::string(kPassport)));
    reply.AddObject("web_relay_url", Json(relayUrl));
    reply.AddObject(
        "velmira_rtc_infos/signaling_url",
        Json("ws://" + deviceAddress + ":" + std::to_string(signallingPort) + "/signal/"));
    reply.AddObject("velmira_rtc_infos/stun_urls", Json::ParseString("[]"));
    Json change;
    change.AddObject("navix", Json(std::string(kNavix)));
    change.AddObject("set", reply);
    lookup.Control("device", change.ToJsonString(false));
    Json endpoints;
    endpoints.AddObject("lookup", Json(lookup.Url()));
    Json navixRecord;
    navixRecord.AddObject("client_secret", Json(std::string(kDigestPassword)));
    navixRecord.AddObject("endpoints", endpoints);
    Json services;
    services.AddObject("navix", navixRecord);

    ManagerEnd managerEnd;
    std::string tunnelProgram;
    SyncWorld::Options options;
    options.startService = [&] {
        auto signIn = [](const std::string& user) {
            LumoraAuth auth(user, OAuth::Get_New_OAuth_Path(user));
            auth.SetNavix(kNavix);
            auth.Login(kLumoraFakeAccount, kLumoraFakePassword, "");
        };
        return LumoraSyncServiceOf(std::move(device), signIn, services.ToJsonString(false));
    };
    options.prepareApp = [&](const std::string& app) {
        // The relay and the service show certificates of the test CA.
        Json platform = Json::ParseString(ReadTextFile(app + "/etc/platform.json"));
        platform.AddObject("ca_file", Json(pki.CaCertFile()));
        WriteTextFile(app + "/etc/platform.json", platform.ToJsonString(true));
        std::filesystem::create_directories(app + "/bin");
        // Copies, not links: the processes of this test are told apart by their program.
        for (const auto& [from, name] :
             {std::pair<std::string, std::string>{NAVIX_MANAGER_PATH, "navix_manager"},
              std::pair<std::string, std::string>{VELMIRA_RTC_PATH, "velmira_rtc"}}) {
            std::filesystem::copy_file(from, app + "/bin/" + name,
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(app + "/bin/" + name, std::filesystem::perms(0755));
        }
        managerEnd.strProgram = app + "/bin/navix_manager";
        tunnelProgram = app + "/bin/velmira_rtc";
    };
    // The sign-in asks the manager, which searches: the relay proves the device, is handed
    // out with its certificate checked, and the tunnel program starts.
    SyncWorld world(options);
    std::set<std::string> signInHosts;
    const Json signIn = deviceFake.Requests();
    for (int i = 0; i < signIn.GetArraySize(); ++i) {
        const std::string act = signIn[i]["act"].ToString();
        if (act == "login" || act == "device_login") signInHosts.insert(HostOf(signIn[i]));
    }
    EXPECT_EQ(signInHosts, std::set<std::string>{relayUrl.substr(8)});
    ASSERT_EQ(ProcessesOf(managerEnd.strProgram).size(), 1u);

    // Once the tunnel has signalled and its port proved the device, the tunnel is handed out.
    NavixAddress address;
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] {
            address = Get_Navix_Url(world.User(), kNavix);
            return IsTunnelUrl(address);
        },
        seconds(60), milliseconds(250)))
        << address.strUrl;
    EXPECT_FALSE(address.bVerifySSL);
    const std::set<pid_t> tunnels = ProcessesOf(tunnelProgram);
    ASSERT_EQ(tunnels.size(), 1u);
    const size_t beforeSync = HostsSeen(deviceFake).size();

    // Files both ways, several of them large enough for several pieces of an upload and for
    // downloads that keep a session's window full, carried at once in sessions of their own.
    ExpectedTree expected;
    world.WriteLocal("notes.txt", "local notes");
    world.MakeLocalFolder("docs");
    world.WriteLocal("docs/plan.txt", "plan v1");
    world.CreateRemote("from-device.txt", "device hello");
    expected.File("notes.txt", "local notes").Folder("docs").File("docs/plan.txt", "plan v1");
    expected.File("from-device.txt", "device hello");
    for (unsigned i = 1; i <= 3; ++i) {
        const std::string content = Pattern((4 << 20) + i * 4099, i);
        world.WriteLocal("docs/local-" + std::to_string(i) + ".bin", content);
        expected.File("docs/local-" + std::to_string(i) + ".bin", content);
    }
    for (unsigned i = 4; i <= 5; ++i) {
        const std::string content = Pattern((4 << 20) + i * 4099, i);
        world.CreateRemote("device-" + std::to_string(i) + ".bin", content);
        expected.File("device-" + std::to_string(i) + ".bin", content);
    }
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(120))) << world.DaemonOutput();

    world.WriteLocal("docs/plan.txt", "plan v2, longer than the first");
    world.EditRemote("from-device.txt", "device hello, edited");
    world.RenameLocal("notes.txt", "notes-renamed.txt");
    expected.File("docs/plan.txt", "plan v2, longer than the first");
    expected.File("from-device.txt", "device hello, edited");
    expected.Gone("notes.txt").File("notes-renamed.txt", "local notes");
    ASSERT_TRUE(Converges(world, expected, seconds(90))) << world.DaemonOutput();
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);

    // Everything the device served meanwhile came through the tunnel's local port.
    const std::string tunnelHost = address.strUrl.substr(7);
    const std::vector<std::string> hosts = HostsSeen(deviceFake);
    ASSERT_GT(hosts.size(), beforeSync);
    for (size_t i = beforeSync; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], tunnelHost) << i;
    EXPECT_EQ(ProcessesOf(tunnelProgram), tunnels);

    // The far end vanishes without a word (killed, as a device that loses power): the tunnel
    // program notices that its link has ended and ends, and the manager hands out the relay
    // again.
    farEnd.reset();
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        SyncWorld::WaitFor([&] { return ProcessesOf(tunnelProgram).empty(); }, seconds(90)));
    const std::chrono::duration<double> noticed = std::chrono::steady_clock::now() - gone;
    RecordProperty("seconds_to_end", std::to_string(noticed.count()));
    // The kernel hides the program of an ending process a moment before its parent hears of
    // the end.
    const std::string managerLog =
        std::filesystem::path(world.LocalRoot()).parent_path() / ".tarnwell/navix_manager_log.txt";
    EXPECT_TRUE(SyncWorld::WaitFor(
        [&] {
            address = Get_Navix_Url(world.User(), kNavix);
            return address.strUrl == relayUrl;
        },
        seconds(10)))
        << address.strUrl << "\n"
        << ReadTextFile(managerLog);
    EXPECT_TRUE(address.bVerifySSL);

    // Neither the daemon nor the manager logged a password or the device's passport.
    const std::string logs = world.DaemonOutput() + ReadTextFile(managerLog);
    for (const std::string& secret :
         {std::string(kLumoraFakePassword), std::string(kDigestPassword), std::string(kPassport)})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;

    // The manager ends its tunnel child, if that request started another one, as it ends.
    EndManager(managerEnd.strProgram);
    EXPECT_TRUE(ProcessesOf(tunnelProgram).empty());
}

}  // namespace

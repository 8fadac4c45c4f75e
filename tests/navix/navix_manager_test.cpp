// The manager program over its socket: the protocol's answers, what a search leaves for the
// next request, the tunnel children it reaps, and its end. The service's fake, device fakes
// and the stand-in tunnel program take the places of the world around it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/autofd.h"
#include "base/local_socket.h"
#include "manager_process.h"
#include "navix/navix_url.h"
#include "navix_world.h"
#include "tunnel_stand_in.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr char kPassport[] = "pp-manager-3c9e";

class ManagerTest : public ::testing::Test {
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
        home = std::make_unique<ManagerHome>(world->app.Path(), pki->Folder());
        home->WritePlatformJson(world->app.Path(), pki->CaCertFile());
        port = GetFreePort();
        // The stand-in tunnel records every start beside itself: each test counts its own.
        for (const char* record : {"/bin/velmira_rtc.starts", "/bin/velmira_rtc.requests"}) {
            unlink((world->app.Path() + record).c_str());
        }
    }

    void Start(const std::string& program = NAVIX_MANAGER_PATH, int scale = 1) {
        manager = std::make_unique<ManagerProcess>(program, *home, scale);
    }

    // The service's record for `navix`: the device on 127.0.0.1 at `port` as its WAN
    // address, and whatever `more` sets.
    void Record(const std::string& navix, const std::string& more = "") const {
        world->SetDevice(navix, R"({"set": {"infos/hmx_https": )" + std::to_string(port) +
                                    R"(, "infos/wan_ip": "127.0.0.1",
            "infos/identify/passport": ")" +
                                    kPassport + "\"" + more + "}}");
    }
    // A record whose device answers nowhere but at the relay, with the tunnel's start
    // information when `tunnel`.
    void RelayRecord(const std::string& navix, const std::string& relayUrl, bool tunnel) const {
        std::string more = R"(, "web_relay_url": ")" + relayUrl + "\"";
        if (tunnel) {
            more += R"(, "velmira_rtc_infos": {"signaling_url": "wss://signal.example/s",
                                               "stun_urls": ["stun:a.example:3478"]})";
        }
        Record(navix, more);
    }

    std::unique_ptr<FakeService> Device(const TestPki::KeyPair& pair, int atPort = 0) const {
        return NavixWorld::StartDevice(TlsListener(pair, "127.0.0.1", atPort), kPassport);
    }

    // How many lookups the service answered for `navix` (a Digest challenge counts not).
    int Lookups(const std::string& navix) const {
        int count = 0;
        for (const std::string& path : world->ServicePaths()) {
            if (path.find("/" + navix + "/") != std::string::npos) ++count;
        }
        // Each lookup is a challenge and then the answer.
        return count / 2;
    }

    std::string Log() const { return ReadTextFile(home->Settings("navix_manager_log.txt")); }

    // The stand-in's starts once there are `count` of them.
    std::vector<Json> Starts(const TunnelStandIn& standIn, size_t count) const {
        std::vector<Json> starts = standIn.Starts();
        for (int i = 0; i < 200 && starts.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            starts = standIn.Starts();
        }
        return starts;
    }

    // Asks for `navix` until the reply's "url" starts with `url` (within about ten seconds).
    Json AskUntil(const std::string& navix, const std::string& url) const {
        Json reply = manager->Ask("get_navix_url", navix);
        for (int i = 0;
             i < 100 && (!reply.Has("url") || reply["url"].ToString().rfind(url, 0) != 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            reply = manager->Ask("get_navix_url", navix);
        }
        return reply;
    }

    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<NavixWorld> world;
    std::unique_ptr<ManagerHome> home;
    std::unique_ptr<ManagerProcess> manager;
    int port = 0;
};

std::unique_ptr<TestPki> ManagerTest::pki;
std::unique_ptr<NavixWorld> ManagerTest::world;

// The reply's text with json-c's escaped slashes as plain ones.
std::string Text(const Json& reply) {
    std::string text = reply.ToJsonString(false);
    for (size_t at = text.find("\\/"); at != std::string::npos; at = text.find("\\/", at)) {
        text.erase(at, 1);
    }
    return text;
}

std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(ManagerTest, RequestsItCannotServeGetAnErrorOrNoReplyAndTheManagerGoesOn) {
    Start();
    struct stat info {};
    ASSERT_EQ(lstat(manager->SocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, home->uid);

    EXPECT_EQ(Text(manager->Ask("look_up", "dev-a")),
              R"({ "success": false, "error_msg": "unknow act" })");
    Json noId;
    noId.AddObject("act", Json("get_navix_url"));
    Json reply = manager->Ask(noId);
    EXPECT_FALSE(reply["success"].ToBoolean());
    EXPECT_THAT(reply["error_msg"].ToString(), HasSubstr("Key not exist 'navix'"));
    EXPECT_FALSE(reply.Has("url"));
    for (const char* navix : {"../v2/x", "dev a", ""}) {
        EXPECT_EQ(Text(manager->Ask("get_navix_url", navix)),
                  R"({ "success": false, "error_msg": "Invalid navix id." })")
            << navix;
    }
    EXPECT_TRUE(world->ServicePaths().empty());

    // No usable "act": the connection closes without a reply.
    for (const char* request : {R"({"act": 5, "navix": "dev-a"})", R"({"navix": "dev-a"})"}) {
        EXPECT_EQ(ErrorOf([&] { manager->Ask(Json::ParseString(request)); }), "end of fd")
            << request;
    }
    // A client that says nothing is let go after half a second.
    AutoFD silent(ConnectLocalSocketAsUser(home->strUser, manager->SocketPath()));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { SocketReadJson(silent.fd, 5000); }), "end of fd");
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));

    EXPECT_EQ(manager->Ask("check_navix_url", "dev-a")["success"].GetType(), Json::Boolean);
    const int status = manager->Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_THAT(Log(), HasSubstr("exit\n"));
}

// Root's programs ask as the user; a root peer may have reached the socket through a link
// that another user planted at his own socket path.
TEST_F(ManagerTest, AsRootARootPeerGetsNoReply) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the manager runs as another user";
    Start();
    AutoFD asRoot(ConnectLocalSocket(manager->SocketPath()));
    Json request;
    request.AddObject("act", Json("get_navix_url"));
    request.AddObject("navix", Json("dev-a"));
    try {
        SocketWriteJson(asRoot.fd, request);
    } catch (const std::system_error&) {
        // Closed before the request went out: refused all the same.
    }
    EXPECT_EQ(ErrorOf([&] { SocketReadJson(asRoot.fd, 5000); }), "end of fd");
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("LocalSocket peer refused"));
    EXPECT_THAT(log, Not(HasSubstr("dev-a")));
    EXPECT_EQ(manager->Ask("check_navix_url", "dev-a")["success"].GetType(), Json::Boolean);
}

TEST_F(ManagerTest, AnAddressHeldIsHandedOutWithoutALookupAndAFailingIdBacksOffAlone) {
    auto device = Device(pki->Server(), port);
    Record("dev-wan");
    Start();
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    const std::string pin = pki->PublicKeyPin(pki->Server().strCertFile);
    const std::string served = R"({ "url": ")" + url + R"(", "verify_ssl": true, "cert_pin": ")" +
                               pin + R"(", "success": true })";
    EXPECT_EQ(Text(manager->Ask("get_navix_url", "dev-wan")), served);
    EXPECT_EQ(Text(manager->Ask("get_navix_url", "dev-wan")), served);
    EXPECT_EQ(Lookups("dev-wan"), 1);
    EXPECT_EQ(NavixWorld::IdentifyMessages(*device).size(), 1u);

    // The service knows no such device: the first search fails, the next request backs off,
    // and the other id is served meanwhile.
    Json first = manager->Ask("get_navix_url", "dev-missing");
    EXPECT_FALSE(first["success"].ToBoolean());
    EXPECT_FALSE(first.Has("url"));
    EXPECT_EQ(Text(manager->Ask("get_navix_url", "dev-missing")),
              R"({ "success": false, "error_msg": "Backoff waiting" })");
    EXPECT_EQ(Lookups("dev-missing"), 1);
    EXPECT_EQ(Text(manager->Ask("get_navix_url", "dev-wan")), served);

    const std::string log = Log();
    EXPECT_EQ(log.find(kPassport), std::string::npos);
    EXPECT_EQ(log.find(kDigestPassword), std::string::npos);
}

TEST_F(ManagerTest, ACheckOfAnAddressGoneReportsTheOldOneAndTheNextRequestGetsTheNewSearch) {
    auto device = Device(pki->Server(), port);
    auto relay = Device(pki->Server());
    RelayRecord("dev-move", relay->Url(), false);
    Start();
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    const std::string pin = R"(, "cert_pin": ")" + pki->PublicKeyPin(pki->Server().strCertFile);
    EXPECT_EQ(Text(manager->Ask("check_navix_url", "dev-move")),
              R"({ "url": ")" + url + R"(", "verify_ssl": true)" + pin + R"(", "success": true })");
    device.reset();
    EXPECT_EQ(Text(manager->Ask("check_navix_url", "dev-move")),
              R"({ "url": ")" + url + R"(", "verify_ssl": true)" + pin +
                  R"(", "success": false, "error_msg": "IdentifyURL failed" })");
    EXPECT_EQ(Text(manager->Ask("get_navix_url", "dev-move")),
              R"({ "url": ")" + relay->Url() + R"(", "verify_ssl": true, "success": true })");
    EXPECT_EQ(Lookups("dev-move"), 2);
}

TEST_F(ManagerTest, TunnelChildrenAreUsedOnceUpAndReapedWhenTheyEndTogether) {
    TunnelStandIn standIn(world->app.Path());
    standIn.SetOrders({"signal", kPassport});
    auto relay = Device(pki->Server());
    RelayRecord("dev-t1", relay->Url(), true);
    RelayRecord("dev-t2", relay->Url(), true);
    Start();
    const std::string relayReply =
        R"({ "url": ")" + relay->Url() + R"(", "verify_ssl": true, "success": true })";
    EXPECT_EQ(Text(manager->Ask("get_navix_url", "dev-t1")), relayReply);
    EXPECT_EQ(Text(manager->Ask("get_navix_url", "dev-t2")), relayReply);
    std::vector<Json> starts = Starts(standIn, 2);
    ASSERT_EQ(starts.size(), 2u);
    std::vector<pid_t> children;
    std::set<std::string> locals;
    for (const Json& start : starts) {
        children.push_back(start["pid"].ToInt());
        EXPECT_EQ(start["ppid"].ToInt(), manager->Pid());
        // Nothing of the manager's reaches the tunnel: not its socket, log or signals.
        EXPECT_EQ(start["fds"].ToJsonString(false), "[ 0, 1, 2 ]");
        EXPECT_EQ(start["blocked"].ToString(), "0000000000000000");
        locals.insert("http://127.0.0.1:" + std::to_string(start["local_port"].ToInt()));
    }
    std::set<std::string> handedOut;
    for (const char* navix : {"dev-t1", "dev-t2"}) {
        const Json reply = AskUntil(navix, "http://127.0.0.1:");
        EXPECT_TRUE(reply["success"].ToBoolean()) << navix;
        EXPECT_FALSE(reply["verify_ssl"].ToBoolean()) << navix;
        handedOut.insert(reply["url"].ToString());
    }
    EXPECT_EQ(handedOut, locals);

    // Both end at once: their SIGCHLDs may arrive as one record.
    kill(children[0], SIGKILL);
    kill(children[1], SIGKILL);
    EXPECT_EQ(Text(AskUntil("dev-t1", relay->Url())), relayReply);
    EXPECT_EQ(Text(AskUntil("dev-t2", relay->Url())), relayReply);
    for (pid_t child : children) {
        for (int i = 0; i < 100 && ProcessExists(child); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(ProcessExists(child)) << child << " state " << ProcessState(child);
    }

    const int status = manager->Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("exit\n"));
    // Each end is told with how it came.
    for (pid_t child : children) {
        EXPECT_THAT(log, HasSubstr("velmira_rtc " + std::to_string(child) +
                                   " ended, signal 9 (SIGKILL); its own log velmira_rtc_log.txt "
                                   "holds the detail\n"));
    }
    EXPECT_EQ(log.find(kPassport), std::string::npos);
    EXPECT_EQ(log.find(kDigestPassword), std::string::npos);
}

// The real tunnel program in the stand-in's place, told to signal where nothing listens: why
// it failed is in its own log, the manager's log tells that it ended and how, and both are
// the user's alone.
TEST_F(ManagerTest, ATunnelThatFailsLeavesItsReasonInItsOwnLogAndItsEndInTheManagers) {
    const std::string tunnel = world->app.Path() + "/bin/velmira_rtc";
    std::filesystem::create_directories(world->app.Path() + "/bin");
    std::filesystem::copy_file(VELMIRA_RTC_PATH, tunnel,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(tunnel.c_str(), 0755), 0);
    auto relay = Device(pki->Server());
    // Free a moment ago, and nothing of the test listens there.
    const int refusing = GetFreePort();
    Record("dev-fail", R"(, "web_relay_url": ")" + relay->Url() +
                           R"(", "velmira_rtc_infos": {"signaling_url": "ws://127.0.0.1:)" +
                           std::to_string(refusing) + R"(/s/", "stun_urls": []})");
    Start();
    EXPECT_EQ(manager->Ask("get_navix_url", "dev-fail")["url"].ToString(), relay->Url());

    const std::regex ended(
        R"(velmira_rtc (\d+) ended, exit status [1-9]\d*; its own log velmira_rtc_log.txt holds )"
        R"(the detail\n)");
    std::smatch match;
    std::string log = Log();
    for (int i = 0; i < 600 && !std::regex_search(log, match, ended); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = Log();
    }
    ASSERT_TRUE(std::regex_search(log, match, ended)) << log;
    const std::string pid = match[1].str();
    EXPECT_THAT(log, HasSubstr("posix_spawn velmira_rtc " + pid + "\n"));

    // Its entries carry its process id: the raise that ended the start, then the end.
    const std::string tunnelLog = ReadTextFile(home->Settings("velmira_rtc_log.txt"));
    const std::string entry = "]:[" + pid + "]->\t";
    EXPECT_THAT(tunnelLog, HasSubstr(entry + "velmira_rtc start\n"));
    EXPECT_THAT(tunnelLog, HasSubstr(entry + "Throw "));
    EXPECT_THAT(tunnelLog, HasSubstr(entry + "velmira_rtc start failed\n"));
    for (const std::string& text : {log, tunnelLog}) {
        EXPECT_EQ(text.find(kPassport), std::string::npos);
        EXPECT_EQ(text.find(kDigestPassword), std::string::npos);
    }
    for (const char* name : {"navix_manager_log.txt", "velmira_rtc_log.txt"}) {
        struct stat info {};
        ASSERT_EQ(lstat(home->Settings(name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(info.st_uid, home->uid) << name;
    }
    manager->Terminate();
    unlink(tunnel.c_str());
}

TEST_F(ManagerTest, ASilentTunnelIsReplacedAfterItsWaitAndTheEndKillsTheChild) {
    TunnelStandIn standIn(world->app.Path());
    standIn.SetOrders({"silent", kPassport});
    auto relay = Device(pki->Server());
    RelayRecord("dev-silent", relay->Url(), true);
    // 30 s of the restart rule pass in 300 ms.
    Start(SCALED_NAVIX_MANAGER_PATH, 100);
    EXPECT_TRUE(manager->Ask("get_navix_url", "dev-silent")["success"].ToBoolean());
    std::vector<Json> starts = Starts(standIn, 1);
    ASSERT_EQ(starts.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(manager->Ask("get_navix_url", "dev-silent")["url"].ToString(), relay->Url());
    starts = Starts(standIn, 2);
    ASSERT_EQ(starts.size(), 2u);
    const pid_t first = starts[0]["pid"].ToInt();
    const pid_t second = starts[1]["pid"].ToInt();
    for (int i = 0; i < 100 && ProcessExists(first); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ProcessExists(first));
    EXPECT_TRUE(ProcessExists(second));

    // Ended while a child runs: the child goes with it.
    const int status = manager->Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(ProcessExists(second));
    EXPECT_THAT(Log(), HasSubstr("exit\n"));
}

}  // namespace

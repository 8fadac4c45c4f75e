// The library's side of the manager: starting it once through the real start-stop-daemon
// as the user, asking it, and reading its replies. The program is copied into the test's
// application folder, where the library looks for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/autofd.h"
#include "base/local_socket.h"
#include "log_capture.h"
#include "lumora/navix_client.h"
#include "manager_process.h"
#include "navix/navix_url.h"
#include "navix_world.h"
#include "net/http_client.h"
#include "program_processes.h"
#include "tunnel_stand_in.h"

using ::testing::HasSubstr;

namespace {

constexpr char kPassport[] = "pp-client-90d1";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The next connection on `listening`, whoever made it; -1 when none came within the wait.
int AcceptAnyone(int listening, int waitMs) {
    if (!IsFDReadyToRead(listening, waitMs)) return -1;
    return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}

// Answers the next connection on `path` with `reply` in place of the manager, and gives
// the request it read.
std::future<Json> AnswerOnce(const std::string& path, const std::string& reply) {
    unlink(path.c_str());
    auto listener = std::make_shared<AutoFD>(BindLocalSocket(path));
    // The user's own, as the manager's socket is: the library connects as the user.
    struct stat folder {};
    const std::string parent = path.substr(0, path.rfind('/'));
    if (geteuid() == 0 && stat(parent.c_str(), &folder) == 0) {
        EXPECT_EQ(chown(path.c_str(), folder.st_uid, folder.st_gid), 0);
    }
    return std::async(std::launch::async, [listener, reply] {
        AutoFD client(AcceptAnyone(listener->fd, 10000));
        Json request = SocketReadJson(client.fd, 10000);
        SocketWriteJson(client.fd, Json::ParseString(reply));
        return request;
    });
}

class ClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        world = std::make_unique<NavixWorld>(*pki);
        program = world->app.Path() + "/bin/navix_manager";
        std::filesystem::copy_file(NAVIX_MANAGER_PATH, program,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(program.c_str(), 0755);
    }
    static void TearDownTestSuite() {
        world.reset();
        pki.reset();
    }
    void SetUp() override {
        world->service.Control("reset");
        home = std::make_unique<ManagerHome>(world->app.Path(), pki->Folder());
        home->WritePlatformJson(world->app.Path(), pki->CaCertFile());
        port = GetFreePort();
    }
    void TearDown() override {
        // The manager is a daemon of the user: it outlives the calls that started it.
        KillProcessesOf(program, home->uid);
    }

    void Record(const std::string& navix, const std::string& more = "") const {
        world->SetDevice(navix, R"({"set": {"infos/hmx_https": )" + std::to_string(port) +
                                    R"(, "infos/wan_ip": "127.0.0.1",
            "infos/identify/passport": ")" +
                                    kPassport + "\"" + more + "}}");
    }
    std::string Wan() const { return "https://127.0.0.1:" + std::to_string(port); }

    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<NavixWorld> world;
    static std::string program;
    std::unique_ptr<ManagerHome> home;
    int port = 0;
};

std::unique_ptr<TestPki> ClientTest::pki;
std::unique_ptr<NavixWorld> ClientTest::world;
std::string ClientTest::program;

TEST_F(ClientTest, TheManagerIsStartedOnceAndHandsOutDirectRelayAndTunnelAddresses) {
    auto device = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.1", port), kPassport);
    Record("dev-wan");
    TunnelStandIn standIn(world->app.Path());
    standIn.SetOrders({"signal", kPassport});
    auto relay = NavixWorld::StartDevice(TlsListener(pki->Server()), kPassport);
    world->SetDevice("dev-tun", R"({"set": {"infos/identify/passport": ")" +
                                    std::string(kPassport) + R"(", "web_relay_url": ")" +
                                    relay->Url() + R"(",
            "velmira_rtc_infos": {"signaling_url": "wss://signal.example/s",
                                  "stun_urls": ["stun:a.example:3478"]}}})");
    {
        LogCapture log;
        const NavixAddress wan = Get_Navix_Url(home->strUser, "dev-wan");
        EXPECT_EQ(wan.strUrl, Wan());
        EXPECT_TRUE(wan.bVerifySSL);
        // The device's own address comes with the key it proved itself with.
        EXPECT_EQ(wan.strPin, pki->PublicKeyPin(pki->Server().strCertFile));
        const std::string text = log.Text();
        EXPECT_EQ(Count(text, "StartNavixManager\n"), 1u);
        EXPECT_EQ(text.find(kPassport), std::string::npos);
        EXPECT_EQ(text.find(kDigestPassword), std::string::npos);
    }
    EXPECT_EQ(ProcessesOf(program, home->uid).size(), 1u);
    {
        LogCapture log;
        const NavixAddress relayAddress = Get_Navix_Url(home->strUser, "dev-tun");
        const std::string text = log.Text();
        // Found running: one test run, no start, no wait.
        EXPECT_EQ(Count(text, "IsNavixManagerRunning(1)"), 1u);
        EXPECT_EQ(Count(text, "StartNavixManager"), 0u);
        EXPECT_EQ(Count(text, "waitting daemon"), 0u);
        EXPECT_EQ(relayAddress.strUrl, relay->Url());
        EXPECT_TRUE(relayAddress.bVerifySSL);
    }
    std::vector<Json> starts = standIn.Starts();
    for (int i = 0; i < 200 && starts.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        starts = standIn.Starts();
    }
    ASSERT_EQ(starts.size(), 1u);
    const std::string local = "http://127.0.0.1:" + std::to_string(starts[0]["local_port"].ToInt());
    NavixAddress tunnel;
    for (int i = 0; i < 100 && tunnel.strUrl != local; ++i) {
        tunnel = Get_Navix_Url(home->strUser, "dev-tun");
        if (tunnel.strUrl != local) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(tunnel.strUrl, local);
    EXPECT_FALSE(tunnel.bVerifySSL);
    EXPECT_EQ(ProcessesOf(program, home->uid).size(), 1u);

    // The user's lock: his alone.
    struct stat info {};
    ASSERT_EQ(lstat(home->Settings("navix_manager.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, home->uid);

    const std::string managerLog = ReadTextFile(home->Settings("navix_manager_log.txt"));
    EXPECT_EQ(managerLog.find(kPassport), std::string::npos);
    EXPECT_EQ(managerLog.find(kDigestPassword), std::string::npos);
}

TEST_F(ClientTest, RepliesAreReadAsTheManagerMeansThem) {
    StartNavixManager(home->strUser);
    ASSERT_TRUE(IsNavixManagerRunning(home->strUser));
    const std::string socket = home->Settings("navix_socket");
    {
        auto request = AnswerOnce(socket, R"({"success": false, "error_msg": "Backoff waiting"})");
        try {
            Get_Navix_Url(home->strUser, "dev-b");
            ADD_FAILURE() << "no error";
        } catch (const HttpException& e) {
            EXPECT_STREQ(e.what(), "Backoff waiting");
            EXPECT_EQ(e.GetCode(), 0);
        }
        EXPECT_EQ(request.get().ToJsonString(false),
                  R"({ "act": "get_navix_url", "navix": "dev-b" })");
    }
    {
        auto request = AnswerOnce(socket, R"({"success": false, "error_msg": "Backoff waiting"})");
        EXPECT_NO_THROW(Check_Navix_Url(home->strUser, "dev-b"));
        EXPECT_EQ(request.get()["act"].ToString(), "check_navix_url");
    }
    {
        auto request = AnswerOnce(socket, R"({"success": true})");
        try {
            Get_Navix_Url(home->strUser, "dev-b");
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 59);
            EXPECT_THAT(e.what(), HasSubstr("Key not exist 'url'"));
        }
        request.get();
    }
    {
        auto request = AnswerOnce(socket, R"({"url": "https://10.1.2.3:5001", "verify_ssl": false,
                                              "cert_pin": "sha256//abc=", "success": true})");
        const NavixAddress lan = Get_Navix_Url(home->strUser, "dev-b");
        EXPECT_EQ(lan.strUrl, "https://10.1.2.3:5001");
        EXPECT_FALSE(lan.bVerifySSL);
        EXPECT_EQ(lan.strPin, "sha256//abc=");
        request.get();
    }
}

TEST_F(ClientTest, AManagerThatCannotStartLeavesTheConnectErrorAfterTenTries) {
    // Another program in the manager's place, which ends at once.
    const std::string saved = program + ".saved";
    ASSERT_EQ(rename(program.c_str(), saved.c_str()), 0);
    WriteTextFile(program, "#!/bin/sh\nexit 1\n");
    chmod(program.c_str(), 0755);
    LogCapture log;
    std::string error;
    try {
        Get_Navix_Url(home->strUser, "dev-x");
    } catch (const std::system_error& e) {
        error = e.what();
    }
    const std::string text = log.Text();
    ASSERT_EQ(rename(saved.c_str(), program.c_str()), 0);
    EXPECT_EQ(Count(text, "StartNavixManager\n"), 1u);
    EXPECT_EQ(Count(text, "waitting daemon"), 10u);
    EXPECT_FALSE(error.empty());
}

TEST_F(ClientTest, AFifoAtThePidFileHoldsNothingUp) {
    auto device = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.1", port), kPassport);
    Record("dev-fifo");
    const std::string settings = home->strHome + "/.tarnwell";
    ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(home->Settings("navix_manager.pid").c_str(), 0600), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(settings.c_str(), home->uid, home->gid), 0);
        ASSERT_EQ(chown(home->Settings("navix_manager.pid").c_str(), home->uid, home->gid), 0);
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Get_Navix_Url(home->strUser, "dev-fifo").strUrl, Wan());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

// The start as the library makes it: the starter's look at the new socket is no error in the
// manager's log, and both logs are the user's alone, also where an older version left them
// readable to others.
TEST_F(ClientTest, AStartLogsNoErrorAndItsLogsAreTheUsersAlone) {
    auto device = NavixWorld::StartDevice(TlsListener(pki->Server(), "127.0.0.1", port), kPassport);
    Record("dev-logs");
    const std::string settings = home->strHome + "/.tarnwell";
    ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
    const char* const logs[] = {"navix_manager_log.txt", "velmira_rtc_log.txt"};
    for (const char* name : logs) {
        WriteTextFile(home->Settings(name), "older\n");
        ASSERT_EQ(chmod(home->Settings(name).c_str(), 0644), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(home->Settings(name).c_str(), home->uid, home->gid), 0);
        }
    }
    if (geteuid() == 0) {
        ASSERT_EQ(chown(settings.c_str(), home->uid, home->gid), 0);
    }

    // Served in turn: the answer comes after the starter's look was dealt with.
    EXPECT_EQ(Get_Navix_Url(home->strUser, "dev-logs").strUrl, Wan());
    for (const char* name : logs) {
        struct stat info {};
        ASSERT_EQ(lstat(home->Settings(name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(info.st_uid, home->uid) << name;
    }
    const std::string log = ReadTextFile(home->Settings("navix_manager_log.txt"));
    const size_t request = log.find("jsonRequest ");
    ASSERT_NE(request, std::string::npos) << log;
    // The start, up to the request: the search itself may well raise.
    EXPECT_EQ(log.substr(0, request).find("Throw"), std::string::npos) << log;
    EXPECT_EQ(log.find("older"), std::string::npos) << log;
}

TEST_F(ClientTest, AsRootALinkAtTheLockIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the link is planted for root to follow";
    const std::string settings = home->strHome + "/.tarnwell";
    ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
    ASSERT_EQ(chown(settings.c_str(), home->uid, home->gid), 0);
    const std::string target = home->dir / "target";
    ASSERT_EQ(symlink(target.c_str(), home->Settings("navix_manager.lock").c_str()), 0);
    EXPECT_THROW(StartNavixManager(home->strUser), std::system_error);
    struct stat info {};
    EXPECT_NE(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(ProcessesOf(program, home->uid).empty());
}

// The lock is taken as the user: a hard link there to another user's file reaches that file
// with the user's rights alone, so root neither narrows its mode nor hands it over.
TEST_F(ClientTest, AsRootALockHardLinkedToAnotherUsersFileKeepsItsOwnerAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the file belongs to a second user";
    const struct passwd* other = getpwnam("games");
    if (!other) GTEST_SKIP() << "no second user";
    const std::string settings = home->strHome + "/.tarnwell";
    ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
    ASSERT_EQ(chown(settings.c_str(), home->uid, home->gid), 0);
    const std::string shared = home->dir / "shared.txt";
    WriteTextFile(shared, "notes\n");
    ASSERT_EQ(chown(shared.c_str(), other->pw_uid, other->pw_gid), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    ASSERT_EQ(link(shared.c_str(), home->Settings("navix_manager.lock").c_str()), 0);

    try {
        StartNavixManager(home->strUser);
    } catch (const std::exception&) {
        // Refused or not, the file must be as it was.
    }
    struct stat info {};
    ASSERT_EQ(stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, other->pw_uid);
    EXPECT_EQ(info.st_gid, other->pw_gid);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

// The socket is reached as the user: a link there to a listener only root can reach gets no
// connection, and no request goes out through it.
TEST_F(ClientTest, AsRootASocketLinkToARootOnlyListenerGetsNoConnection) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the listener is root's alone";
    StartNavixManager(home->strUser);
    ASSERT_TRUE(IsNavixManagerRunning(home->strUser));
    const std::string rootOnly = home->dir / "root-only";
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
    const std::string rootSocket = rootOnly + "/listener";
    AutoFD listener(BindLocalSocket(rootSocket));
    const std::string socket = home->Settings("navix_socket");
    ASSERT_EQ(unlink(socket.c_str()), 0);
    ASSERT_EQ(symlink(rootSocket.c_str(), socket.c_str()), 0);

    EXPECT_THROW(Get_Navix_Url(home->strUser, "dev-link"), std::system_error);
    AutoFD reached(AcceptAnyone(listener.fd, 0));
    EXPECT_LT(reached.fd, 0) << "the root-only listener was reached";
}

}  // namespace

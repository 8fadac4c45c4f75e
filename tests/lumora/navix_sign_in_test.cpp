// A sign-in to a device named by its Navix id: the user's device-address manager, started
// through the real start-stop-daemon from the test's application folder, looks the id up at
// the device-address service's fake, finds the device fake by its identity probe and hands
// out its address; sign-in, registration and the service acts then go there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/cgi_error.h"
#include "base/json.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "net/http_client.h"
#include "support/log_capture.h"
#include "support/manager_process.h"
#include "support/navix_world.h"
#include "support/program_processes.h"

namespace {

constexpr char kPassport[] = "pp-lumora-5c2e";
constexpr char kNavix[] = "dev-lumora";
constexpr char kPassword[] = "pw-Lum0ra&x";

class NavixSignInTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<TestPki>();
        world = std::make_unique<NavixWorld>(*pki);
        program = world->app.Path() + "/bin/navix_manager";
        std::filesystem::copy_file(NAVIX_MANAGER_PATH, program,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
    }
    static void TearDownTestSuite() {
        world.reset();
        pki.reset();
    }
    void SetUp() override {
        world->service.Control("reset");
        home = std::make_unique<ManagerHome>(world->app.Path(), pki->Folder());
        home->WritePlatformJson(world->app.Path(), pki->CaCertFile());
        device = NavixWorld::StartDevice(
            TlsListener(pki->Server()), kPassport,
            {"--account", std::string("alice:") + kPassword, "--hostname", "peer-nas"});
        world->SetDevice(kNavix, R"({"set": {"infos/hmx_https": )" +
                                     std::to_string(device->Port()) +
                                     R"(, "infos/wan_ip": "127.0.0.1",
            "infos/identify/passport": ")" +
                                     kPassport + R"("}})");
    }
    void TearDown() override {
        // The manager is a daemon of the user: it outlives the calls that started it.
        KillProcessesOf(program, home->uid);
    }

    std::string TokenPath() const { return home->strHome + "/.tarnwell/connections/new.oauth"; }

    static std::unique_ptr<TestPki> pki;
    static std::unique_ptr<NavixWorld> world;
    static std::string program;
    std::unique_ptr<ManagerHome> home;
    std::unique_ptr<FakeService> device;
};

std::unique_ptr<TestPki> NavixSignInTest::pki;
std::unique_ptr<NavixWorld> NavixSignInTest::world;
std::string NavixSignInTest::program;

TEST_F(NavixSignInTest, SignsInThroughTheRunningManager) {
    LumoraAuth auth(home->strUser, TokenPath());
    auth.SetNavix(kNavix);
    LogCapture log;
    auth.Login("alice", kPassword, "");
    EXPECT_EQ(ProcessesOf(program, home->uid).size(), 1u);

    Json registered = Json::ParseString(device->Call("GET", "/_control/registrations").strBody);
    ASSERT_EQ(registered.GetArraySize(), 1);
    const std::string clientId = registered[0].Get("client_id").ToString();
    LumoraAuth stored(home->strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_EQ(stored.GetNavix(), kNavix);
    EXPECT_EQ(stored.GetAccount(), "alice");
    EXPECT_EQ(stored.Get_AccessToken(), clientId);
    // The device's certificate is one the platform trusts: verified, and its key recorded.
    EXPECT_TRUE(stored.IsVerifySSL());
    EXPECT_EQ(stored.GetCertPin(), pki->PublicKeyPin(pki->Server().strCertFile));
    struct stat st {};
    ASSERT_EQ(stat(TokenPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, home->uid);

    // The driver finds the device the same way, with the identity it was given (building it
    // asks for the account's figures).
    Lumora driver(stored, home->dir.Path());
    // The manager's identity probe comes first.
    std::vector<std::string> acts;
    Json requests = device->Requests();
    for (int i = 0; i < requests.GetArraySize(); ++i)
        acts.push_back(requests[i].Get("act").ToString());
    EXPECT_EQ(acts,
              (std::vector<std::string>{"identify", "login", "device_login", "get_user_info"}));

    const std::string text = log.Text();
    for (const std::string& secret :
         {std::string(kPassword), clientId, std::string(kPassport), std::string(kDigestPassword)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// A man in the middle at the device's address with a certificate the platform trusts but
// another key (a relaying attacker who got one issued) is refused, while the manager runs and
// after it started again: he sees no request, neither the password of a sign-in on the
// connection's credential nor the client id of the connection's requests.
TEST_F(NavixSignInTest, AnotherKeyAfterTheSignInGetsNothingBeforeOrAfterAManagerRestart) {
    LumoraAuth auth(home->strUser, TokenPath());
    auth.SetNavix(kNavix);
    auth.Login("alice", kPassword, "");
    const std::string key = pki->PublicKeyPin(pki->Server().strCertFile);
    EXPECT_EQ(auth.GetCertPin(), key);
    // The manager's own record, the user's alone.
    const std::string store = home->Settings("navix_keys.json");
    struct stat st {};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, home->uid);
    EXPECT_EQ(Json::ParseFromFile(store).Get(kNavix).ToString(), key);

    const int port = device->Port();
    device.reset();
    const TestPki::KeyPair other = pki->MakeServer("in-the-middle");
    device = NavixWorld::StartDevice(TlsListener(other, "127.0.0.1", port), kPassport,
                                     {"--account", std::string("alice:") + kPassword});
    const auto refused = [&](const char* when) {
        SCOPED_TRACE(when);
        LumoraAuth stored(home->strUser, TokenPath());
        stored.load_auth_file();
        try {
            Lumora driver(stored, home->dir.Path());
            ADD_FAILURE() << "the driver was built";
        } catch (const HttpException& e) {
            EXPECT_STREQ(e.what(), "the other device's key changed");
        }
        try {
            auth.Login("alice", kPassword, "");
            ADD_FAILURE() << "signed in";
        } catch (const CGI_Error& e) {
            EXPECT_EQ(e.GetErrorCode(), 5605);
            EXPECT_STREQ(e.what(), "the other device's key changed");
        }
        // Refused in the handshake: not even the manager's probe reached it.
        EXPECT_EQ(device->Requests().GetArraySize(), 0) << device->Requests().ToJsonString(false);
    };
    refused("the manager holds the address");
    KillProcessesOf(program, home->uid);
    refused("the manager started again");
}

}  // namespace

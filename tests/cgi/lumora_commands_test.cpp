#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "cgi/lumora_target.h"
#include "control/daemon_control.h"
#include "lumora/lumora_auth.h"
#include "net/device_address.h"
#include "signin_fixture.h"
#include "support/fake_service.h"
#include "support/program_processes.h"
#include "support/test_pki.h"

namespace {

constexpr const char* kPassword = "pass+word&secret=1";
constexpr const char* kCode = "code-secret-7";
constexpr const char* kSuccess = "{ \"success\": true }";

std::string Invalid(const std::string& detail) {
    return "{ \"success\": false, \"detail_msg\": " + Json(detail).ToJsonString(false) +
           ", \"error_code\": 5401, \"error_msg\": \"Invalid argument\" }";
}

std::string Refused(int code, const std::string& message) {
    return "{ \"success\": false, \"error_msg\": \"" + message +
           "\", \"error_code\": " + std::to_string(code) + " }";
}

// A reply that ends its text, not a line of a log.
const std::string kWrongService = Invalid("not support service type");

// The web API with the other device's fake, whose accounts are "alice" (signs in), "bob"
// (disabled) and "carol" (two-step code).
class LumoraCommands : public SignInTest {
  protected:
    void SetUp() override {
        SignInTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device = std::make_unique<FakeService>("lumora_device_fake.py", DeviceArgs());
        WritePlatform("");
    }

    static std::vector<std::string> DeviceArgs() {
        return {"--account",     std::string("alice:") + kPassword,
                "--account",     "bob:pw-b",
                "--disabled",    "bob",
                "--account",     "carol:pw-c",
                "--verify-code", std::string("carol:") + kCode};
    }

    // platform.json as the sign-in fixture writes it, with `extra` members.
    void WritePlatform(const std::string& extra) {
        app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + R"(", "home": {"users": {")" +
                              strUser + R"(": ")" + strHome + R"("}})" + extra + "}");
    }

    // A direct sign-in of alice at the fake.
    Params DirectLogin(const FakeService& target) const {
        return {{"act", "lumora_login"},
                {"address", "127.0.0.1"},
                {"port", std::to_string(target.Port())},
                {"is_https", "false"},
                {"is_navix", "false"},
                {"account", "alice"},
                {"password", kPassword}};
    }
    static Params Without(Params params, const std::string& name) {
        std::erase_if(params, [&](const auto& p) { return p.first == name; });
        return params;
    }
    static Params With(Params params, const std::string& name, const std::string& value) {
        params = Without(params, name);
        params.emplace_back(name, value);
        return params;
    }

    // alice's sign-in at `target` (direct), left pending; its token file's text.
    std::string SignIn(const FakeService& target, const std::string& https = "false",
                       const std::string& verify = "true") {
        const Params params =
            With(With(DirectLogin(target), "is_https", https), "verify_ssl", verify);
        EXPECT_EQ(Ask(params), kSuccess) << server->ProgramLog();
        return ReadTextFile(PendingPath());
    }
    // `target` learns the registration of `token`, as a device the user moved the shared
    // folder to would know it.
    static void Register(FakeService& target, const std::string& token) {
        const Json stored = Json::ParseString(token);
        Json registration;
        registration.AddObject("account", stored["account"]);
        registration.AddObject("client_id", stored["client_id"]);
        registration.AddObject("task_id", stored["task_id"]);
        target.Control("registrations", registration.ToJsonString(false));
    }
    static Json Registrations(FakeService& target) {
        return Json::ParseString(target.Call("GET", "/_control/registrations").strBody);
    }
    Params Reset(int id, const FakeService& target, const std::string& https = "false") const {
        return {{"act", "lumora_reset_connection_info"},
                {"connection_id", std::to_string(id)},
                {"address", "127.0.0.1"},
                {"port", std::to_string(target.Port())},
                {"is_https", https},
                {"is_navix", "false"},
                {"verify_ssl", "false"}};
    }
    std::string Pid(int id) const { return ReadTextFile(ConnDir(id) + "/pid"); }

    Json Pending() const { return Json::ParseFromFile(PendingPath()); }
    bool HasPending() const { return std::filesystem::exists(PendingPath()); }

    std::unique_ptr<FakeService> device;
};

TEST_F(LumoraCommands, ParametersAreCheckedInRowOrderBeforeAnythingIsAskedOrWritten) {
    const Params login = DirectLogin(*device);
    const Params reset = {
        {"act", "lumora_reset_connection_info"},  {"connection_id", "1"}, {"address", "127.0.0.1"},
        {"port", std::to_string(device->Port())}, {"is_https", "false"},  {"is_navix", "false"}};
    const Params info = {{"act", "lumora_connection_info"}};
    const Params navixLogin = With(With(login, "is_navix", "true"), "address", "localhost");
    struct Case {
        const char* what;
        Params params;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"no address", Without(login, "address"), Invalid("address: Invalid argument")},
        {"no port", Without(login, "port"), Invalid("port: Invalid argument")},
        {"no port for a Navix id", Without(navixLogin, "port"), Invalid("port: Invalid argument")},
        {"no is_https", Without(login, "is_https"), Invalid("is_https: Invalid argument")},
        {"no is_navix", Without(login, "is_navix"), Invalid("is_navix: Invalid argument")},
        {"no account", Without(login, "account"), Invalid("account: Invalid argument")},
        {"no password", Without(login, "password"), Invalid("password: Invalid argument")},
        {"a port that is no number", With(login, "port", "80a"), Invalid("port: Invalid argument")},
        // "yes" is not true: the target is direct, and needs a port.
        {"is_navix yes", With(With(navixLogin, "is_navix", "yes"), "port", "0"),
         Invalid("port: Invalid argument")},
        {"a path in the address", With(login, "address", "host/x?"),
         Invalid("address: Invalid argument")},
        {"a user in the address", With(login, "address", "user@host"),
         Invalid("address: Invalid argument")},
        {"a port in the address", With(login, "address", "host:80"),
         Invalid("address: Invalid argument")},
        {"an unbracketed IPv6 address", With(login, "address", "::1"),
         Invalid("address: Invalid argument")},
        {"an empty address", With(login, "address", ""), Invalid("address: Invalid argument")},
        {"port 0", With(login, "port", "0"), Invalid("port: Invalid argument")},
        {"port 65536", With(login, "port", "65536"), Invalid("port: Invalid argument")},
        {"a Navix id with a slash", With(navixLogin, "address", "nas/../x"),
         Invalid("address: Invalid argument")},
        {"a Navix id with a user", With(navixLogin, "address", "u@nas"),
         Invalid("address: Invalid argument")},
        {"reset without an id", Without(reset, "connection_id"),
         Invalid("connection_id: Invalid argument")},
        {"reset of connection 0", With(reset, "connection_id", "0"),
         Invalid("connection_id: Invalid argument")},
        {"reset of connection -1", With(reset, "connection_id", "-1"),
         Invalid("connection_id: Invalid argument")},
        {"reset of connection abc", With(reset, "connection_id", "abc"),
         Invalid("connection_id: Invalid argument")},
        {"reset without an address", Without(reset, "address"),
         Invalid("address: Invalid argument")},
        {"reset to a host with a path", With(reset, "address", "host/x?"),
         Invalid("address: Invalid argument")},
        {"reset without is_navix", Without(reset, "is_navix"),
         Invalid("is_navix: Invalid argument")},
        {"info without an id", info, Invalid("connection_id: Invalid argument")},
        {"info of connection -1", With(info, "connection_id", "-1"),
         Invalid("connection_id: Invalid argument")},
        {"info of connection abc", With(info, "connection_id", "abc"),
         Invalid("connection_id: Invalid argument")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(c.params), c.reply) << c.what;
    }
    EXPECT_EQ(device->Requests().GetArraySize(), 0) << device->Requests().ToJsonString(false);
    EXPECT_FALSE(HasPending());
}

TEST_F(LumoraCommands, TheStoredCertificateCheckFollowsVerifySsl) {
    struct Case {
        const char* value;  // null: not sent
        bool verify;
    };
    const Case cases[] = {
        {nullptr, true}, {"no", true}, {"true", true}, {"", true}, {"false", false}, {"0", false},
    };
    for (const Case& c : cases) {
        const std::string what = c.value ? c.value : "(missing)";
        Params params = DirectLogin(*device);
        if (c.value) params.emplace_back("verify_ssl", c.value);
        ASSERT_EQ(Ask(params), kSuccess) << what << "\n" << server->ProgramLog();
        const Json stored = Pending();
        EXPECT_EQ(stored["verify_ssl"].ToBoolean(), c.verify) << what;
        EXPECT_EQ(stored["address"].ToString(), "127.0.0.1") << what;
        EXPECT_EQ(stored["port"].ToInt(), device->Port()) << what;
        EXPECT_FALSE(stored["is_https"].ToBoolean()) << what;
        EXPECT_EQ(stored["navix"].ToString(), "") << what;
        EXPECT_EQ(stored["account"].ToString(), "alice") << what;
    }
}

TEST_F(LumoraCommands, ThisDevicesOwnNameSignsInAtItsOwnWebServer) {
    // This device's web server is the fake, over plain http.
    WritePlatform(R"(, "navix_id": "Nas-Own-1", "http_port": )" + std::to_string(device->Port()) +
                  R"(, "https_port": 0)");
    for (const char* address : {"LOCALHOST", "nas-own-1", "NAS-OWN-1"}) {
        Params params = DirectLogin(*device);
        params = With(With(With(params, "address", address), "is_navix", "1"), "port", "0");
        ASSERT_EQ(Ask(params), kSuccess) << address << "\n" << server->ProgramLog();
        EXPECT_EQ(Pending()["navix"].ToString(), "localhost") << address;
        std::filesystem::remove(PendingPath());
    }
}

// A Navix id goes to the address the user's device-address manager finds for it: the manager
// is started for the user, asks the device-address service, proves the device's passport and
// hands out its verified https address.
TEST_F(LumoraCommands, ANavixIdSignsInWhereTheManagerFindsTheDevice) {
    TestPki pki;
    ASSERT_EQ(chmod(pki.Folder().c_str(), 0755), 0);
    constexpr const char* kDigest = "dg-secret-31";
    FakeService::Listener serviceTls;
    serviceTls.strCertFile = pki.Server().strCertFile;
    serviceTls.strKeyFile = pki.Server().strKeyFile;
    FakeService directory("navix_service_fake.py", serviceTls, {"--password", kDigest});
    std::vector<std::string> args = DeviceArgs();
    args.insert(args.end(), {"--passport", "pp-dev-a"});
    FakeService target("lumora_device_fake.py", serviceTls, args);
    directory.Control("device", R"({"navix": "Dev-A", "set": {"infos/hmx_https": )" +
                                    std::to_string(target.Port()) +
                                    R"(, "infos/wan_ip": "127.0.0.1", )"
                                    R"("infos/identify/passport": "pp-dev-a"}})");
    Json services = Json::ParseFromFile(app.EtcPath() + "/services.json");
    services.AddObject(
        "navix", Json::ParseString(R"({"client_secret": ")" + std::string(kDigest) +
                                   R"(", "endpoints": {"lookup": ")" + directory.Url() + R"("}})"));
    WriteTextFile(app.EtcPath() + "/services.json", services.ToJsonString(true));
    WritePlatform(R"(, "navix_id": "Nas-Own-1", "ca_file": ")" + pki.CaCertFile() + "\"");
    const std::string manager = app.Path() + "/bin/navix_manager";
    std::filesystem::copy_file(NAVIX_MANAGER_PATH, manager);
    ASSERT_EQ(chmod(manager.c_str(), 0755), 0);

    Params params = With(With(DirectLogin(target), "address", "Dev-A"), "is_navix", "true");
    const std::string reply = Ask(params);
    KillProcessesOf(manager, uid);
    ASSERT_EQ(reply, kSuccess) << server->ProgramLog();
    const Json stored = Pending();
    EXPECT_EQ(stored["navix"].ToString(), "Dev-A");
    EXPECT_EQ(stored["account"].ToString(), "alice");
    // The key the device proved itself with, where the test CA vouched for it.
    EXPECT_EQ(stored["cert_pin"].ToString(), pki.PublicKeyPin(pki.Server().strCertFile));
    const Json asked = target.Requests();
    // The manager's identity probe, then the sign-in and the registration.
    ASSERT_EQ(asked.GetArraySize(), 3) << asked.ToJsonString(false);
    EXPECT_EQ(asked[0]["act"].ToString(), "identify");
    EXPECT_EQ(asked[1]["act"].ToString(), "login");
    EXPECT_EQ(asked[2]["act"].ToString(), "device_login");
    EXPECT_EQ(server->ProgramLog().find(kDigest), std::string::npos);
}

// The rule itself, in-process: what the credential holds after a target is applied.
TEST_F(LumoraCommands, TheTargetRule) {
    struct Case {
        const char* what;
        const char* platformExtra;
        LumoraTarget target;
        std::string navix;
        std::string address;
    };
    const Case cases[] = {
        {"localhost in capitals", "", {"LocalHost", 0, false, true, true}, "localhost", ""},
        {"the own id in other letters",
         R"(, "navix_id": "Nas-Own-1")",
         {"nAS-oWN-1", 0, false, true, true},
         "localhost",
         ""},
        {"another id",
         R"(, "navix_id": "Nas-Own-1")",
         {"Nas-Other-2", 0, false, true, true},
         "Nas-Other-2",
         ""},
        {"no own id known", "", {"Nas-Own-1", 0, false, true, true}, "Nas-Own-1", ""},
        {"a direct address",
         R"(, "navix_id": "Nas-Own-1")",
         {"nas-own-1", 8001, true, false, false},
         "",
         "nas-own-1"},
    };
    for (const Case& c : cases) {
        WritePlatform(c.platformExtra);
        LumoraAuth auth(strUser, dir / "t.oauth");
        auth.SetNavix("Nas-Earlier");
        Apply_Lumora_Target(auth, c.target);
        EXPECT_EQ(auth.GetNavix(), c.navix) << c.what;
        if (!c.target.bNavix) {
            EXPECT_EQ(auth.GetAddress(), c.address) << c.what;
            EXPECT_EQ(auth.GetPort(), 8001) << c.what;
            EXPECT_TRUE(auth.IsHttps()) << c.what;
            EXPECT_FALSE(auth.IsVerifySSL()) << c.what;
        } else {
            // A Navix target sets none of the direct values: verification stays on.
            EXPECT_TRUE(auth.IsVerifySSL()) << c.what;
        }
    }
    for (const char* host : {"nas.example.org", "10.0.0.5", "[::1]", "[fe80::1]", "localhost"})
        EXPECT_TRUE(Is_Plain_Host(host)) << host;
    for (const char* host : {"", "[]", "[nas]", "[::1]:80", "::1", "a b", "a\\b", "a#b", "a%2Fb"})
        EXPECT_FALSE(Is_Plain_Host(host)) << host;
}

TEST_F(LumoraCommands, SignInFailuresReachTheReplyAndLeaveAnEarlierSignInAsItWas) {
    const std::string earlier = Token("earlier@example.com");
    WriteOwned(PendingPath(), earlier);
    const Params alice = DirectLogin(*device);
    struct Case {
        const char* what;
        Params params;
        const char* control;  // a control request before the sign-in, or null
        const char* controlBody;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"wrong password", With(alice, "password", "pw"), nullptr, nullptr,
         Refused(5014, "login_failed")},
        {"unknown account", With(alice, "account", "dave"), nullptr, nullptr,
         Refused(5014, "login_failed")},
        {"disabled", With(With(alice, "account", "bob"), "password", "pw-b"), nullptr, nullptr,
         Refused(5002, "The account is disabled!")},
        {"two-step code needed", With(With(alice, "account", "carol"), "password", "pw-c"), nullptr,
         nullptr, Refused(5034, "need-verify-code")},
        {"wrong two-step code",
         With(With(With(alice, "account", "carol"), "password", "pw-c"), "verifycode", "1"),
         nullptr, nullptr, Refused(5034, "need-verify-code")},
        {"blocked", alice, "blocked", R"({"blocked": true})", Refused(5701, "blocked")},
        {"no sync service", alice, "reply",
         R"({"act": "device_login", "status": 404, "body": "", "times": 1})",
         Refused(6217, "hmx_version")},
    };
    for (const Case& c : cases) {
        if (c.control) device->Control(c.control, c.controlBody);
        EXPECT_EQ(Ask(c.params), c.reply) << c.what;
        if (c.control && std::string(c.control) == "blocked")
            device->Control("blocked", R"({"blocked": false})");
        EXPECT_EQ(ReadTextFile(PendingPath()), earlier) << c.what;
    }

    // A target nobody answers on.
    FakeService gone("lumora_device_fake.py");
    const Params nowhere = With(alice, "port", std::to_string(gone.Port()));
    gone.Stop();
    EXPECT_EQ(Ask(nowhere), Refused(5601, "connect failed"));
    EXPECT_EQ(ReadTextFile(PendingPath()), earlier);

    // A self-signed device with the check on.
    TestPki pki;
    FakeService::Listener tls;
    tls.strCertFile = pki.SelfSigned().strCertFile;
    tls.strKeyFile = pki.SelfSigned().strKeyFile;
    FakeService https("lumora_device_fake.py", tls, DeviceArgs());
    const Params verified =
        With(With(alice, "port", std::to_string(https.Port())), "is_https", "true");
    EXPECT_EQ(Ask(verified), Refused(5604, "connect failed"));
    EXPECT_EQ(https.Requests().GetArraySize(), 0);
    EXPECT_EQ(ReadTextFile(PendingPath()), earlier);
    // Unchecked, the device's key is recorded with the sign-in.
    ASSERT_EQ(Ask(With(verified, "verify_ssl", "false")), kSuccess) << server->ProgramLog();
    EXPECT_EQ(Pending()["cert_pin"].ToString(), pki.PublicKeyPin(tls.strCertFile));
    EXPECT_TRUE(Pending()["is_https"].ToBoolean());

    // The code the device asked for signs in.
    const Params carol =
        With(With(With(alice, "account", "carol"), "password", "pw-c"), "verifycode", kCode);
    ASSERT_EQ(Ask(carol), kSuccess) << server->ProgramLog();
    EXPECT_EQ(Pending()["account"].ToString(), "carol");
    EXPECT_EQ(Pending()["service_type"].ToString(), "lumora");
}

TEST_F(LumoraCommands, NoSecretReachesTheLog) {
    const Params carol =
        With(With(With(DirectLogin(*device), "account", "carol"), "password", kPassword),
             "verifycode", kCode);
    device->Control("accounts", std::string(R"({"account": "carol", "password": ")") + kPassword +
                                    R"(", "verify_code": ")" + kCode + R"("})");
    // Refused at registration (after the device handed out a session), then signed in.
    device->Control("reply", R"({"act": "device_login", "status": 500, "body": "{", "times": 1})");
    EXPECT_NE(Ask(carol), kSuccess);
    ASSERT_EQ(Ask(carol), kSuccess) << server->ProgramLog();
    EXPECT_EQ(Ask(With(carol, "password", std::string(kPassword) + "x")),
              Refused(5014, "login_failed"));

    std::vector<std::string> secrets = {kPassword, kCode, "pass%2Bword", "code-secret"};
    const Json log = device->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (!log[i].Has("query_pairs")) continue;
        const Json pairs = log[i]["query_pairs"];
        for (int p = 0; p < pairs.GetArraySize(); ++p) {
            if (pairs[p][0].ToString() == "sid") secrets.push_back(pairs[p][1].ToString());
        }
    }
    secrets.push_back(Pending()["client_id"].ToString());
    // Both sessions the device handed out, and the client id.
    ASSERT_EQ(secrets.size(), 7u) << log.ToJsonString(false);
    const std::string programLog = server->ProgramLog();
    ASSERT_NE(programLog.find("Throw CGI_Error 5014"), std::string::npos) << programLog;
    for (const std::string& secret : secrets) {
        ASSERT_GE(secret.size(), 8u);
        ASSERT_EQ(secret.find('*'), std::string::npos);
        EXPECT_EQ(programLog.find(secret), std::string::npos) << secret << "\n" << programLog;
    }
}

TEST_F(LumoraCommands, ConnectionInfoAnswersTheStoredTarget) {
    const std::string direct = SignIn(*device, "false", "0");
    EXPECT_EQ(Ask({{"act", "lumora_connection_info"}, {"connection_id", "0"}}),
              "{ \"address\": \"127.0.0.1\", \"port\": " + std::to_string(device->Port()) +
                  ", \"is_https\": false, \"is_navix\": false, \"account\": \"alice\", "
                  "\"verify_ssl\": false, \"success\": true }");
    MakeConnection(1, direct);
    Json navix = Json::ParseString(direct);
    navix.AddObject("navix", Json("Dev-A"));
    navix.AddObject("verify_ssl", Json(true));
    MakeConnection(2, navix.ToJsonString(false));
    EXPECT_EQ(Ask({{"act", "lumora_connection_info"}, {"connection_id", "2"}}),
              "{ \"address\": \"Dev-A\", \"port\": 0, \"is_https\": true, \"is_navix\": true, "
              "\"account\": \"alice\", \"verify_ssl\": true, \"success\": true }");
    EXPECT_EQ(Ask({{"act", "lumora_connection_info"}, {"connection_id", "3"}}),
              "{ \"success\": false, \"detail_msg\": \"No such file or directory\", "
              "\"error_code\": 5028, \"error_msg\": \"Authentication file is not found. User is "
              "not login!\" }");
}

TEST_F(LumoraCommands, ResetChecksTheNewTargetBeforeItStoresItAndRestartsTheDaemon) {
    const std::string token = SignIn(*device);
    MakeConnection(1, token);
    StartConnectionDaemon(strUser, 1);
    const std::string firstPid = Pid(1);

    // A target that does not answer, or does not know this device: nothing changes.
    FakeService stranger("lumora_device_fake.py");
    Params toClosed = Reset(1, stranger);
    stranger.Stop();
    FakeService unknowing("lumora_device_fake.py");
    for (const Params& params : {toClosed, Reset(1, unknowing)}) {
        const Json reply = Json::ParseString(Ask(params));
        EXPECT_FALSE(reply["success"].ToBoolean()) << reply.ToJsonString(false);
        EXPECT_EQ(ReadTextFile(ConnDir(1) + "/login.oauth"), token);
        EXPECT_EQ(Pid(1), firstPid);
        EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    }

    // A second device that serves the connection, over https with an unchecked certificate:
    // its key is stored with the target, and the daemon starts again on it.
    TestPki pki;
    FakeService::Listener tls;
    tls.strCertFile = pki.SelfSigned().strCertFile;
    tls.strKeyFile = pki.SelfSigned().strKeyFile;
    FakeService second("lumora_device_fake.py", tls);
    Register(second, token);
    ASSERT_EQ(Ask(Reset(1, second, "true")), kSuccess) << server->ProgramLog();
    const Json stored = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    EXPECT_EQ(stored["port"].ToInt(), second.Port());
    EXPECT_TRUE(stored["is_https"].ToBoolean());
    EXPECT_FALSE(stored["verify_ssl"].ToBoolean());
    EXPECT_EQ(stored["cert_pin"].ToString(), pki.PublicKeyPin(tls.strCertFile));
    EXPECT_EQ(stored["client_id"].ToString(), Json::ParseString(token)["client_id"].ToString());
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_NE(Pid(1), firstPid);

    // A stopped daemon is started too.
    StopConnectionDaemon(strUser, 1, 5000);
    ASSERT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    Register(*device, token);
    ASSERT_EQ(Ask(Reset(1, *device)), kSuccess) << server->ProgramLog();
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_EQ(Json::ParseFromFile(ConnDir(1) + "/login.oauth")["port"].ToInt(), device->Port());
    EXPECT_FALSE(Json::ParseFromFile(ConnDir(1) + "/login.oauth").Has("cert_pin"));
}

TEST_F(LumoraCommands, AConnectionFolderLinkedElsewhereIsNotWrittenThrough) {
    const std::string token = SignIn(*device);
    // Another user's connection that the test user may read but not change.
    const std::string victim = dir / "victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    WriteTextFile(victim + "/login.oauth", token);
    for (const char* lock : {"/login.oauth.lock", "/control_lock"}) {
        WriteTextFile(victim + lock, "");
        ASSERT_EQ(chmod((victim + lock).c_str(), 0666), 0);
    }
    ASSERT_EQ(symlink(victim.c_str(), ConnDir(1).c_str()), 0);
    TestPki pki;
    FakeService::Listener tls;
    tls.strCertFile = pki.SelfSigned().strCertFile;
    tls.strKeyFile = pki.SelfSigned().strKeyFile;
    FakeService second("lumora_device_fake.py", tls);
    Register(second, token);

    const Json reply = Json::ParseString(Ask(Reset(1, second, "true")));
    EXPECT_FALSE(reply["success"].ToBoolean()) << reply.ToJsonString(false);
    EXPECT_EQ(ReadTextFile(victim + "/login.oauth"), token);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(victim))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"control_lock", "login.oauth", "login.oauth.lock"}));
}

// After "lumora_login" the web interface goes on as after any sign-in.
TEST_F(LumoraCommands, APendingSignInIsShownAndCancelledLikeAnyOther) {
    SignIn(*device);
    const Json info = AskLoginInfo("s");
    EXPECT_TRUE(info["login"].ToBoolean()) << info.ToJsonString(false);
    EXPECT_EQ(info["login_status"]["service_type"].ToString(), "lumora");
    EXPECT_EQ(info["login_status"]["connection_setting"]["connection_name"].ToString(), "Lumora");
    ASSERT_EQ(Registrations(*device).GetArraySize(), 1);

    EXPECT_EQ(Ask({{"act", "cancel_new_connection"}}), kSuccess) << server->ProgramLog();
    EXPECT_FALSE(HasPending());
    EXPECT_EQ(Registrations(*device).GetArraySize(), 0);

    // A device that is gone does not keep the sign-in pending.
    SignIn(*device);
    device->Stop();
    EXPECT_EQ(Ask({{"act", "cancel_new_connection"}}), kSuccess) << server->ProgramLog();
    EXPECT_FALSE(HasPending());
}

TEST_F(LumoraCommands, AConnectionOfAnotherServiceIsRefused) {
    MakeConnection(1, Token("owner@example.com"));
    const std::string token = ReadTextFile(ConnDir(1) + "/login.oauth");
    EXPECT_EQ(Ask({{"act", "lumora_connection_info"}, {"connection_id", "1"}}), kWrongService);
    EXPECT_EQ(Ask({{"act", "lumora_reset_connection_info"},
                   {"connection_id", "1"},
                   {"address", "127.0.0.1"},
                   {"port", std::to_string(device->Port())},
                   {"is_https", "false"},
                   {"is_navix", "false"}}),
              kWrongService);
    EXPECT_EQ(ReadTextFile(ConnDir(1) + "/login.oauth"), token);
    EXPECT_EQ(device->Requests().GetArraySize(), 0);
}

}  // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/cgi_error.h"
#include "base/json.h"
#include "lumora/lumora_auth.h"
#include "lumora_fixture.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

constexpr const char* kLogin = "/portal/apis/login.cgi";
constexpr const char* kService = "/portal/apis/backupRestore/lumora.cgi";
constexpr const char* kSignedIn =
    R"({"success": true, "sid": "sid-secret-9", "account": "Alice", "hostname": "peer-nas"})";
constexpr const char* kRegistered =
    R"({"success": true, "task_id": "7", "device_info": {"client_id": "cid-secret-1"}})";
constexpr const char* kPassword = "a&b+c%25=d";

std::string LoginReply(int status, const std::string& body, const std::string& headers = "{}") {
    return R"({"method": "POST", "path": ")" + std::string(kLogin) + R"(", "status": )" +
           std::to_string(status) + R"(, "headers": )" + headers + R"(, "body": )" + body + "}";
}

std::string Registration(int status, const std::string& body) {
    return R"({"path": ")" + std::string(kService) +
           R"(", "query": {"act": "device_login"}, "status": )" + std::to_string(status) +
           R"(, "body": )" + body + "}";
}

// The body as a JSON string member of a fault.
std::string Quoted(const std::string& text) {
    return Json(text).ToJsonString(false);
}

class SignInTest : public LumoraTest {
  protected:
    void SetUp() override {
        LumoraTest::SetUp();
        if (IsSkipped()) return;
        fake = std::make_unique<FakeService>("lumora_device_fake.py");
    }

    std::unique_ptr<LumoraAuth> Direct(FakeService& device, bool https = false,
                                       bool verify = true) {
        auto auth = std::make_unique<LumoraAuth>(strUser, TokenPath());
        auth->SetConnectionInfo("127.0.0.1", device.Port(), https, verify);
        return auth;
    }

    void Succeed(FakeService& device) {
        device.AddFault(LoginReply(200, Quoted(kSignedIn)));
        device.AddFault(Registration(200, Quoted(kRegistered)));
    }

    int CgiCode(const std::function<void()>& call) {
        try {
            call();
        } catch (const CGI_Error& e) {
            strCgiText = e.what();
            return e.GetErrorCode();
        }
        return 0;
    }

    bool TokenFileExists() const { return access(TokenPath().c_str(), F_OK) == 0; }

    std::unique_ptr<FakeService> fake;
    std::string strCgiText;
};

TEST_F(SignInTest, SignsInRegistersAndWritesTheTokenFileLast) {
    Succeed(*fake);
    auto auth = Direct(*fake);
    LogCapture log;
    auth->Login("alice", kPassword, "");

    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_EQ(stored.GetAccount(), "Alice");
    EXPECT_EQ(stored.GetHostname(), "peer-nas");
    EXPECT_EQ(stored.Get_AccessToken(), "cid-secret-1");
    EXPECT_EQ(stored.Get_Account_ID(), "Alice@7");

    Json requests = fake->Requests();
    ASSERT_EQ(requests.GetArraySize(), 2);
    // Each value arrives as typed; an empty code sends no field.
    EXPECT_EQ(requests[0].Get("body").ToString(),
              "act=login&account=alice&password=a%26b%2Bc%2525%3Dd&two-step-auth=true&stay=yes");
    std::string query = requests[1].Get("query").ToString();
    EXPECT_NE(query.find("act=device_login"), std::string::npos) << query;
    EXPECT_NE(query.find("device_type=velmira_nas"), std::string::npos) << query;
    EXPECT_NE(query.find("sid=sid-secret-9"), std::string::npos) << query;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_NE(query.find(std::string("device_name=") + host), std::string::npos) << query;

    for (const char* secret : {"sid-secret-9", "cid-secret-1", kPassword, "a%26b"})
        EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret << "\n" << log.Text();
}

TEST_F(SignInTest, ATwoStepCodeIsSentEncoded) {
    Succeed(*fake);
    Direct(*fake)->Login("alice", "pw", "12 34");
    EXPECT_NE(fake->Requests()[0].Get("body").ToString().find("&verifycode=12%2034"),
              std::string::npos);
}

TEST_F(SignInTest, RepliesThatFailTheSignIn) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string headers;
        int code;
        std::string text;
    };
    const std::string http301 = "HMX login failed. CGI http code 301.";
    const Case cases[] = {
        {"blocked", 403, Quoted("no"), "{}", 5701, "blocked"},
        {"server error", 500, Quoted("x"), "{}", 5601, "HMX login failed. CGI http code 500."},
        {"wrong password", 200, Quoted(R"({"success": false, "error_code": 5001})"), "{}", 5014,
         "login_failed"},
        {"no such user", 200, Quoted(R"({"success": false, "error_code": 6200})"), "{}", 5014,
         "login_failed"},
        {"disabled", 200, Quoted(R"({"success": false, "error_code": 5002})"), "{}", 5002,
         "The account is disabled!"},
        {"two-step", 200,
         Quoted(R"({"success": false, "error_code": 5033, "need-verify-code": true})"), "{}", 5034,
         "need-verify-code"},
        {"two-step but bad password", 200,
         Quoted(R"({"success": false, "error_code": 5001, "need-verify-code": true})"), "{}", 5014,
         "login_failed"},
        {"other code", 200,
         Quoted(R"({"success": false, "error_code": 5033, "need-verify-code": false})"), "{}", 5014,
         "login_failed"},
        {"no slash after the host", 301, Quoted(""), R"({"Location": "https://nas:8001"})", 5601,
         http301},
        {"header in other letter case", 301, Quoted(""),
         R"({"location": "https://nas:8001/portal"})", 5601, http301},
    };
    // An earlier pending sign-in stays as it was.
    MakeOwnedDir(strHome + "/.tarnwell");
    MakeOwnedDir(ConnectionsDir());
    WriteTextFile(TokenPath(), kTokenFile);
    for (const Case& c : cases) {
        fake->ClearFaults();
        fake->AddFault(LoginReply(c.status, c.body, c.headers));
        EXPECT_EQ(CgiCode([&] { Direct(*fake)->Login("alice", "pw", ""); }), c.code) << c.name;
        EXPECT_EQ(strCgiText, c.text) << c.name;
    }
    EXPECT_EQ(ReadTextFile(TokenPath()), kTokenFile);
}

TEST_F(SignInTest, RepliesOfTheWrongShapeAreNotCgiErrors) {
    fake->AddFault(LoginReply(200, Quoted(R"({"success": "true"})")));
    EXPECT_THROW(Direct(*fake)->Login("alice", "pw", ""), std::runtime_error);

    fake->AddFault(LoginReply(200, Quoted(kSignedIn)));
    fake->AddFault(Registration(200, Quoted(R"({"success": true, "task_id": "7"})")));
    EXPECT_THROW(Direct(*fake)->Login("alice", "pw", ""), std::system_error);
    EXPECT_FALSE(TokenFileExists());
}

TEST_F(SignInTest, RegistrationStatus) {
    fake->AddFault(LoginReply(200, Quoted(kSignedIn)));
    fake->AddFault(Registration(404, Quoted("")));
    EXPECT_EQ(CgiCode([&] { Direct(*fake)->Login("alice", "pw", ""); }), 6217);
    EXPECT_EQ(strCgiText, "hmx_version");
    EXPECT_FALSE(TokenFileExists());

    // Only 404 is judged: a 500 with a good body signs in.
    fake->AddFault(LoginReply(200, Quoted(kSignedIn)));
    fake->AddFault(Registration(500, Quoted(kRegistered)));
    Direct(*fake)->Login("alice", "pw", "");
    EXPECT_TRUE(TokenFileExists());
}

TEST_F(SignInTest, AnUnreachableTargetIsConnectFailed) {
    auto auth = std::make_unique<LumoraAuth>(strUser, TokenPath());
    int port = fake->Port();
    fake->Stop();
    auth->SetConnectionInfo("127.0.0.1", port, false, true);
    EXPECT_EQ(CgiCode([&] { auth->Login("alice", "pw", ""); }), 5601);
    EXPECT_EQ(strCgiText, "connect failed");
}

class SignInTlsTest : public SignInTest {
  protected:
    void StartHttps(const TestPki::KeyPair& keys, int port = 0) {
        FakeService::Listener listener;
        listener.iPort = port;
        listener.strCertFile = keys.strCertFile;
        listener.strKeyFile = keys.strKeyFile;
        https = std::make_unique<FakeService>("lumora_device_fake.py", listener);
    }

    TestPki pki;
    std::unique_ptr<FakeService> https;
};

TEST_F(SignInTlsTest, ARedirectToHttpsIsFollowedOnceOnTheStoredAddress) {
    StartHttps(pki.SelfSigned());
    fake->AddFault(LoginReply(301, Quoted(""),
                              R"({"Location": "https://elsewhere.example:)" +
                                  std::to_string(https->Port()) + R"(/portal/"})"));
    Succeed(*https);
    auto auth = Direct(*fake, false, false);
    auth->Login("alice", "pw", "");

    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_TRUE(stored.IsHttps());
    EXPECT_EQ(stored.GetPort(), https->Port());
    EXPECT_EQ(stored.GetAddress(), "127.0.0.1");
    // Trusted on first use: the key the device showed is kept with the connection.
    EXPECT_EQ(stored.GetCertPin(), pki.PublicKeyPin(pki.SelfSigned().strCertFile));
    EXPECT_EQ(https->Requests().GetArraySize(), 2);
}

TEST_F(SignInTlsTest, ARedirectWithoutAPortGoesTo443) {
    fake->AddFault(LoginReply(301, Quoted(""), R"({"Location": "https://nas.example/portal/"})"));
    auto auth = Direct(*fake, false, false);
    // Nothing of ours listens on 443 here.
    EXPECT_NE(CgiCode([&] { auth->Login("alice", "pw", ""); }), 0);
    EXPECT_TRUE(auth->IsHttps());
    EXPECT_EQ(auth->GetPort(), 443);
}

TEST_F(SignInTlsTest, ARedirectIsNotFollowedForHttpsOrANavixId) {
    StartHttps(pki.SelfSigned());
    https->AddFault(LoginReply(301, Quoted(""), R"({"Location": "https://nas:8001/"})"));
    EXPECT_EQ(CgiCode([&] { Direct(*https, true, false)->Login("alice", "pw", ""); }), 5601);
    EXPECT_EQ(strCgiText, "HMX login failed. CGI http code 301.");

    WritePlatform(R"(, "http_port": )" + std::to_string(fake->Port()) + R"(, "https_port": 0)");
    fake->AddFault(LoginReply(301, Quoted(""), R"({"Location": "https://nas:8001/"})"));
    LumoraAuth local(strUser, TokenPath());
    local.SetNavix("localhost");
    EXPECT_EQ(CgiCode([&] { local.Login("alice", "pw", ""); }), 5601);
    EXPECT_EQ(strCgiText, "HMX login failed. CGI http code 301.");
}

TEST_F(SignInTlsTest, VerifiedCertificates) {
    StartHttps(pki.SelfSigned());
    EXPECT_EQ(CgiCode([&] { Direct(*https, true, true)->Login("alice", "pw", ""); }), 5604);
    EXPECT_EQ(https->Requests().GetArraySize(), 0);

    WritePlatform(R"(, "ca_file": ")" + pki.CaCertFile() + R"(")");
    StartHttps(pki.Server());
    Succeed(*https);
    auto auth = Direct(*https, true, true);
    auth->Login("alice", "pw", "");
    EXPECT_EQ(auth->GetCertPin(), "");
}

TEST_F(SignInTlsTest, AnotherKeyAfterThePinGetsNoSecret) {
    StartHttps(pki.SelfSigned());
    Succeed(*https);
    auto auth = Direct(*https, true, false);
    auth->Login("alice", "pw", "");
    const int port = https->Port();
    https->Stop();
    https.reset();

    const TestPki::KeyPair changed = pki.MakeSelfSigned("changed");
    StartHttps(changed, port);
    Succeed(*https);
    EXPECT_EQ(CgiCode([&] { auth->Login("alice", "pw", ""); }), 5604);
    EXPECT_EQ(https->Requests().GetArraySize(), 0);

    // Entering the target again accepts the new key.
    auth->SetConnectionInfo("127.0.0.1", port, true, false);
    auth->Login("alice", "pw", "");
    EXPECT_EQ(auth->GetCertPin(), pki.PublicKeyPin(changed.strCertFile));
}

}  // namespace

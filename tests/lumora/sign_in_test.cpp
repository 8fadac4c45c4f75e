// The sign-in against the other device's fake: its own accounts, disabled account, two-step
// codes, redirect to its https port and registrations. The fake's reply control (or a fault
// row) stands in only where the device has no natural way to answer so.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/cgi_error.h"
#include "base/json.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "lumora_fixture.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

// Every character a form treats specially: the device must see it as typed.
constexpr const char* kPassword = "a&b+c%25=d";
// The space has to be escaped: the raw form carries 12%2034, while the fake's decoded pairs give
// back "12 34".
constexpr const char* kCode = "12 34";

// The fake's logged request `index`: its act and the decoded pairs of its query and form.
struct Logged {
    std::string act;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string body;
    std::string Value(const std::string& name) const {
        for (const auto& pair : pairs)
            if (pair.first == name) return pair.second;
        return "<none>";
    }
    bool Has(const std::string& name) const { return Value(name) != "<none>"; }
};

// Query pairs go in before form pairs, so a name present in both yields its query value. The raw
// body is kept as well because decoding hides how a character was escaped. `index` counts over the
// whole log, registrations included.
Logged LoggedRequest(Json requests, int index) {
    Json entry = requests[index];
    Logged logged;
    logged.act = entry.Get("act").ToString();
    logged.body = entry.Get("body").ToString();
    for (const char* key : {"query_pairs", "form_pairs"}) {
        Json pairs = entry.Get(key);
        for (int i = 0; i < pairs.GetArraySize(); ++i)
            logged.pairs.emplace_back(pairs[i][0].ToString(), pairs[i][1].ToString());
    }
    return logged;
}

class SignInTest : public LumoraTest {
  protected:
    void SetUp() override {
        LumoraTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one must stop by
        // itself or it would start a fake for nothing.
        if (IsSkipped()) return;
        device = StartDevice(FakeService::Listener{}, pki.SelfSigned());
    }

    // A device with its accounts: "alice" (the password above), "carol" (disabled), "dave"
    // (two-step code above); an https listener with `httpsKeys` next to the plain one.
    static std::unique_ptr<FakeService> StartDevice(const FakeService::Listener& listener,
                                                    const TestPki::KeyPair& httpsKeys,
                                                    std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--hostname",    "peer-nas",
                                         "--account",     std::string("alice:") + kPassword,
                                         "--account",     "carol:pw",
                                         "--disabled",    "carol",
                                         "--account",     "dave:pw",
                                         "--verify-code", std::string("dave:") + kCode,
                                         "--https-cert",  httpsKeys.strCertFile,
                                         "--https-key",   httpsKeys.strKeyFile};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<FakeService>("lumora_device_fake.py", listener, args);
    }

    // The running fake is asked for its port, so call this before Stop, and again after `device`
    // is replaced.
    int HttpsPort(FakeService& on) {
        return Json::ParseString(on.Call("GET", "/_control/ports").strBody).Get("https").ToInt();
    }
    Json Registrations(FakeService& on) {
        return Json::ParseString(on.Call("GET", "/_control/registrations").strBody);
    }

    // Makes a fresh LumoraAuth for each attempt, so no pin or target is held over in memory; what
    // carries over between two calls is the token file. `verify` false lets the self-signed fake
    // through on first use.
    std::unique_ptr<LumoraAuth> Direct(int port, bool https = false, bool verify = true) {
        auto auth = std::make_unique<LumoraAuth>(strUser, TokenPath());
        auth->SetConnectionInfo("127.0.0.1", port, https, verify);
        return auth;
    }

    // Turns an outcome into a number: 0 when the call returns, otherwise the CGI_Error's code,
    // with its text in strCgiText. Other exception types pass through and fail the test. A call
    // that succeeds leaves the text of the one before it.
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

    TestPki pki;
    std::unique_ptr<FakeService> device;
    std::string strCgiText;
};

TEST_F(SignInTest, FollowsTheRedirectToHttpsRegistersAndWritesTheTokenFileLast) {
    device = StartDevice(FakeService::Listener{}, pki.SelfSigned(), {"--redirect", "port"});
    const int httpsPort = HttpsPort(*device);
    auto auth = Direct(device->Port(), false, false);
    LogCapture log;
    // The device spells the account its own way.
    auth->Login("ALICE", kPassword, "");

    // Three requests in this order: the login on the plain port, answered with the redirect, the
    // login on https, then the registration.
    Json requests = device->Requests();
    ASSERT_EQ(requests.GetArraySize(), 3);
    const Logged redirected = LoggedRequest(requests, 0);
    const Logged login = LoggedRequest(requests, 1);
    const Logged registration = LoggedRequest(requests, 2);
    EXPECT_EQ(redirected.act, "login");
    EXPECT_EQ(login.Value("password"), kPassword);
    EXPECT_FALSE(login.Has("verifycode"));
    // The raw body fixes the order and escaping of the fields. & becomes %26, + becomes %2B, =
    // becomes %3D and % becomes %25, so the typed %25 leaves as %2525; unescaped, the device would
    // decode it to a bare %.
    EXPECT_EQ(login.body,
              "act=login&account=ALICE&password=a%26b%2Bc%2525%3Dd&two-step-auth=true&stay=yes");
    EXPECT_EQ(registration.act, "device_login");

    Json registered = Registrations(*device);
    ASSERT_EQ(registered.GetArraySize(), 1);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(registered[0].Get("device_name").ToString(), host);
    EXPECT_EQ(registered[0].Get("device_type").ToString(), "velmira_nas");
    const std::string taskId = registered[0].Get("task_id").ToString();
    const std::string clientId = registered[0].Get("client_id").ToString();

    // A second object reads the file back, so the checks below see what was written and not what
    // `auth` holds in memory.
    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_EQ(stored.GetAddress(), "127.0.0.1");
    EXPECT_EQ(stored.GetPort(), httpsPort);
    EXPECT_TRUE(stored.IsHttps());
    EXPECT_FALSE(stored.IsVerifySSL());
    EXPECT_EQ(stored.GetNavix(), "");
    // Signed in as ALICE, stored as alice: the device's spelling is the one kept. The account id
    // is built from it, so a task_id of 7 would give alice@7.
    EXPECT_EQ(stored.GetAccount(), "alice");
    EXPECT_EQ(stored.GetHostname(), "peer-nas");
    EXPECT_EQ(stored.Get_AccessToken(), clientId);
    EXPECT_EQ(stored.Get_Account_ID(), "alice@" + taskId);
    // Trusted on first use: the key the device showed is kept with the connection.
    EXPECT_EQ(stored.GetCertPin(), pki.PublicKeyPin(pki.SelfSigned().strCertFile));
    struct stat st {};
    ASSERT_EQ(stat(TokenPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, uid);

    // The stored credential is one the device knows.
    Lumora driver(stored, dir.Path());
    Json info = driver.get_user_info().GetJsonResponse();
    EXPECT_NO_THROW(Lumora::ParseResponseError(info));

    // The password is searched for in its escaped form too, as a logged request body would show
    // a%26b rather than a&b. The client id and the sid count as secrets as well.
    const std::string text = log.Text();
    for (const std::string& secret :
         {std::string(kPassword), std::string("a%26b"), clientId, registration.Value("sid")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// The first login stops at 5034 before any registration, so index 1 in the log is the second
// login. An empty code must leave the field out altogether, not send it empty.
TEST_F(SignInTest, ATwoStepCodeIsSentEncodedAndOnlyWhenGiven) {
    EXPECT_EQ(CgiCode([&] { Direct(device->Port())->Login("dave", "pw", ""); }), 5034);
    Direct(device->Port())->Login("dave", "pw", kCode);
    Json requests = device->Requests();
    EXPECT_FALSE(LoggedRequest(requests, 0).Has("verifycode"));
    EXPECT_EQ(LoggedRequest(requests, 1).Value("verifycode"), kCode);
    EXPECT_NE(LoggedRequest(requests, 1).body.find("&verifycode=12%2034"), std::string::npos);
}

TEST_F(SignInTest, RepliesThatFailTheSignIn) {
    struct Case {
        const char* name;
        // The device's state for this case: a control and its body, or none.
        const char* control;
        std::string setting;
        const char* account;
        const char* password;
        const char* code;
        int expected;
        std::string text;
    };
    const std::string http301 = "HMX login failed. CGI http code 301.";
    // `times` 1 spends the canned reply on this row's login, so the next row needs no reset.
    // `body` is pasted in as raw JSON, which is why a text body brings its own quotes, as in
    // "broken".
    const auto reply = [](int status, const std::string& body) {
        return R"({"act": "login", "times": 1, "status": )" + std::to_string(status) +
               R"(, "body": )" + body + "}";
    };
    // The need-verify-code flag alone does not give 5034: with code 5001 the result is 5014, as it
    // is for 5033 with the flag false. Ports 0 and 65536 lie just outside 1 to 65535, so such a
    // redirect ends as a failed login with http code 301, the same as a malformed one.
    const Case cases[] = {
        {"blocked", "blocked", R"({"blocked": true})", "alice", kPassword, "", 5701, "blocked"},
        {"wrong password", nullptr, "", "alice", "nope", "", 5014, "login_failed"},
        {"no such account", nullptr, "", "zed", "pw", "", 5014, "login_failed"},
        {"disabled", nullptr, "", "carol", "pw", "", 5002, "The account is disabled!"},
        {"two-step without a code", nullptr, "", "dave", "pw", "", 5034, "need-verify-code"},
        {"two-step with another code", nullptr, "", "dave", "pw", "99", 5034, "need-verify-code"},
        {"redirect without the slash after the host", "redirect", R"({"form": "no_slash"})",
         "alice", kPassword, "", 5601, http301},
        {"redirect header in other letter case", "redirect",
         R"({"form": "port", "header": "location"})", "alice", kPassword, "", 5601, http301},
        // A port no URL can have is no port of the device: nothing further is probed.
        {"redirect to port 0", "redirect", R"({"location": "https://nas:0/"})", "alice", kPassword,
         "", 5601, http301},
        {"redirect past the last port", "redirect", R"({"location": "https://nas:65536/"})",
         "alice", kPassword, "", 5601, http301},
        // Answers the device gives on no account of the fake's.
        {"code 6200", "reply", reply(200, R"({"success": false, "error_code": 6200})"), "alice",
         kPassword, "", 5014, "login_failed"},
        {"two-step asked with a bad password", "reply",
         reply(200, R"({"success": false, "error_code": 5001, "need-verify-code": true})"), "alice",
         kPassword, "", 5014, "login_failed"},
        {"another code, no code needed", "reply",
         reply(200, R"({"success": false, "error_code": 5033, "need-verify-code": false})"),
         "alice", kPassword, "", 5014, "login_failed"},
        {"server error", "reply", reply(500, R"("broken")"), "alice", kPassword, "", 5601,
         "HMX login failed. CGI http code 500."},
    };
    // An earlier pending sign-in stays as it was.
    MakeOwnedDir(strHome + "/.tarnwell");
    MakeOwnedDir(ConnectionsDir());
    WriteTextFile(TokenPath(), kTokenFile);
    LogCapture log;
    for (const Case& c : cases) {
        // These two controls stay set until changed, so both are put back first; the row after
        // "blocked" would otherwise get 5701 whatever its account.
        device->Control("blocked", R"({"blocked": false})");
        device->Control("redirect", R"({"form": "off"})");
        if (c.control != nullptr) device->Control(c.control, c.setting);
        // CgiCode leaves the old text when nothing is thrown, so a row that wrongly signed in
        // could show the text of the row before.
        strCgiText.clear();
        EXPECT_EQ(CgiCode([&] { Direct(device->Port())->Login(c.account, c.password, c.code); }),
                  c.expected)
            << c.name;
        EXPECT_EQ(strCgiText, c.text) << c.name;
    }
    EXPECT_EQ(ReadTextFile(TokenPath()), kTokenFile);
    EXPECT_EQ(Registrations(*device).GetArraySize(), 0);
    for (const char* secret : {kPassword, "a%26b%2Bc"})
        EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret << "\n" << log.Text();
}

TEST_F(SignInTest, RepliesOfTheWrongShapeAreNotCgiErrors) {
    // The string "true" is not the boolean true, so the reply is neither a success nor a refusal
    // with a code.
    device->Control("reply", R"({"act": "login", "times": 1, "body": {"success": "true"}})");
    EXPECT_THROW(Direct(device->Port())->Login("alice", kPassword, ""), std::runtime_error);

    // Here the login passes and the registration claims success but brings no device_info, hence
    // no client id. It must fail before the token file is written, or a connection without a
    // credential would be stored.
    device->Control("reply", R"({"act": "device_login", "times": 1,
                                 "body": {"success": true, "task_id": "7"}})");
    EXPECT_THROW(Direct(device->Port())->Login("alice", kPassword, ""), std::system_error);
    EXPECT_FALSE(TokenFileExists());
}

TEST_F(SignInTest, RegistrationStatus) {
    device->Control("reply", R"({"act": "device_login", "times": 1, "status": 404,
                                 "body": "no such act"})");
    EXPECT_EQ(CgiCode([&] { Direct(device->Port())->Login("alice", kPassword, ""); }), 6217);
    EXPECT_EQ(strCgiText, "hmx_version");
    EXPECT_FALSE(TokenFileExists());

    // Only 404 is judged: a 500 with a good body signs in.
    device->Control("reply", R"({"act": "device_login", "times": 1, "status": 500,
        "body": {"success": true, "task_id": "7", "device_info": {"client_id": "c-500"}}})");
    Direct(device->Port())->Login("alice", kPassword, "");
    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_EQ(stored.Get_AccessToken(), "c-500");
}

TEST_F(SignInTest, AnUnreachableTargetIsConnectFailed) {
    // No target given and no token file to take one from.
    LumoraAuth unset(strUser, TokenPath());
    EXPECT_EQ(CgiCode([&] { unset.Login("alice", kPassword, ""); }), 5601);
    EXPECT_EQ(strCgiText, "connect failed");

    const int port = device->Port();
    device->Stop();
    EXPECT_EQ(CgiCode([&] { Direct(port)->Login("alice", kPassword, ""); }), 5601);
    EXPECT_EQ(strCgiText, "connect failed");
}

TEST_F(SignInTest, ARedirectWithoutAPortGoesTo443) {
    device->Control("redirect", R"({"form": "no_port"})");
    auto auth = Direct(device->Port(), false, false);
    // Nothing of ours listens on 443 here.
    EXPECT_NE(CgiCode([&] { auth->Login("alice", kPassword, ""); }), 0);
    // The redirect's target is taken over before the https attempt, so a sign-in that fails there
    // still leaves `auth` on https and port 443.
    EXPECT_TRUE(auth->IsHttps());
    EXPECT_EQ(auth->GetPort(), 443);
    EXPECT_EQ(auth->GetAddress(), "127.0.0.1");
}

TEST_F(SignInTest, ARedirectIsNotFollowedForHttpsOrANavixId) {
    // The device's https listener never redirects: a fault row sends the 301.
    device->AddFault(R"({"method": "POST", "path": "/portal/apis/login.cgi", "status": 301,
                         "headers": {"Location": "https://nas:8001/"}, "body": ""})");
    // The Location is well formed, so what stops the redirect is that the connection already uses
    // https. The 301 is then reported as a failed login.
    EXPECT_EQ(CgiCode([&] { Direct(HttpsPort(*device), true, false)->Login("alice", "pw", ""); }),
              5601);
    EXPECT_EQ(strCgiText, "HMX login failed. CGI http code 301.");

    device->Control("redirect", R"({"form": "port"})");
    // An https_port of 0 makes the localhost target use http_port over plain http. A 301 there is
    // not followed either, so IsHttps stays false.
    WritePlatform(R"(, "http_port": )" + std::to_string(device->Port()) + R"(, "https_port": 0)");
    LumoraAuth local(strUser, TokenPath());
    local.SetNavix("localhost");
    EXPECT_EQ(CgiCode([&] { local.Login("alice", kPassword, ""); }), 5601);
    EXPECT_EQ(strCgiText, "HMX login failed. CGI http code 301.");
    EXPECT_FALSE(local.IsHttps());
}

TEST_F(SignInTest, VerifiedCertificates) {
    // The certificate check fails during the handshake, before a request is sent, so the log stays
    // empty and it does not matter that "pw" is not alice's password.
    EXPECT_EQ(CgiCode([&] { Direct(HttpsPort(*device), true, true)->Login("alice", "pw", ""); }),
              5604);
    EXPECT_EQ(device->Requests().GetArraySize(), 0);

    // With the authority named in ca_file and a certificate it vouches for, verification passes.
    // No pin is kept then, unlike the sign-ins with verification off.
    WritePlatform(R"(, "ca_file": ")" + pki.CaCertFile() + R"(")");
    device = StartDevice(FakeService::Listener{}, pki.Server());
    auto auth = Direct(HttpsPort(*device), true, true);
    auth->Login("alice", kPassword, "");
    EXPECT_EQ(auth->GetCertPin(), "");
}

// The device restarted with another key on the same port is a stranger: neither the password
// nor the client id goes to it until the user enters the target again.
TEST_F(SignInTest, AnotherKeyAfterThePinGetsNoSecret) {
    auto auth = Direct(HttpsPort(*device), true, false);
    auth->Login("alice", kPassword, "");
    const int port = HttpsPort(*device);
    // The old fake must release the port first: the assignment to `device` builds the new one
    // before it destroys the old.
    device->Stop();

    const TestPki::KeyPair changed = pki.MakeSelfSigned("changed");
    FakeService::Listener listener;
    listener.iPort = port;
    listener.strCertFile = changed.strCertFile;
    listener.strKeyFile = changed.strKeyFile;
    device = StartDevice(listener, changed);
    EXPECT_EQ(CgiCode([&] { auth->Login("alice", kPassword, ""); }), 5605);
    EXPECT_EQ(strCgiText, "the other device's key changed");
    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    try {
        // Building the driver is its first request.
        Lumora driver(stored, dir.Path());
        ADD_FAILURE() << "no error";
    } catch (const HttpException& e) {
        // The driver reports curl's pin mismatch as an HttpException, whereas the sign-in turned
        // it into CGI error 5605; the text is the same.
        EXPECT_EQ(e.GetCode(), CURLE_SSL_PINNEDPUBKEYNOTMATCH);
        EXPECT_STREQ(e.what(), "the other device's key changed");
    }
    EXPECT_EQ(device->Requests().GetArraySize(), 0);

    // Entering the target again accepts the new key.
    auth->SetConnectionInfo("127.0.0.1", port, true, false);
    auth->Login("alice", kPassword, "");
    // SetConnectionInfo dropped the old pin though address and port were unchanged, so this login
    // counted as first use again.
    EXPECT_EQ(auth->GetCertPin(), pki.PublicKeyPin(changed.strCertFile));
}

// This device's own web server, on a fresh device, shows a self-signed certificate: the
// sign-in checks it against the certificate the web server's settings name, and against no
// authority; a server there with another key gets no password.
TEST_F(SignInTest, TheOwnWebServerIsCheckedAgainstTheCertificateItsSettingsName) {
    const std::string own = R"(, "http_port": )" + std::to_string(device->Port()) +
                            R"(, "https_port": )" + std::to_string(HttpsPort(*device)) +
                            R"(, "https_certificate": ")" + pki.SelfSigned().strCertFile + "\"";
    WritePlatform(own);
    LumoraAuth local(strUser, TokenPath());
    local.SetNavix("localhost");
    EXPECT_EQ(CgiCode([&] { local.Login("alice", kPassword, ""); }), 0) << strCgiText;
    EXPECT_EQ(Registrations(*device).GetArraySize(), 1);
    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_EQ(stored.GetNavix(), "localhost");
    EXPECT_TRUE(stored.IsVerifySSL());
    // No check is needed on this line: building the driver sends a request over the stored
    // connection, and a refused certificate would throw and fail the test.
    Lumora driver(stored, dir.Path());

    // The settings name another certificate than the one the server shows.
    const TestPki::KeyPair other = pki.MakeSelfSigned("not-this-server");
    WritePlatform(R"(, "http_port": )" + std::to_string(device->Port()) + R"(, "https_port": )" +
                  std::to_string(HttpsPort(*device)) + R"(, "https_certificate": ")" +
                  other.strCertFile + "\"");
    device->ClearRequests();
    LumoraAuth again(strUser, TokenPath());
    again.SetNavix("localhost");
    // 5604 is the failed certificate check, not the 5605 of a changed pin; the handshake ends
    // before the password goes out.
    EXPECT_EQ(CgiCode([&] { again.Login("alice", kPassword, ""); }), 5604);
    EXPECT_EQ(device->Requests().GetArraySize(), 0);
}

}  // namespace

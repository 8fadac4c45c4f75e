/*
 * Each test starts its own fake device, sends it requests over real HTTP or HTTPS and checks what
 * comes back as well as what the device logged. A sign-in yields a sid, a registration trades that
 * sid for a client id, and later acts on folders, files, uploads and the change log carry the
 * client id with the account name. A second channel under "/_control" sets faults, canned replies
 * and store contents and reads the logs, without appearing in the request log itself. Within a
 * test the order of steps matters, because log positions, entry versions and change rows are all
 * counted from the device's start.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "net/http_client.h"
#include "test_pki.h"

namespace {

// The message goes into the URL exactly as given, so the caller decides whether it arrives
// encoded. Certificate checks are off because one caller reaches a device over HTTPS with a
// self-signed certificate. A body that is not JSON makes this throw, which the fault test relies
// on.
Json Identify(const std::string& base, const std::string& rawMessage) {
    HttpClient client(base + "/portal/apis/login.cgi?act=identify&message=" + rawMessage);
    client.VerifySSL(false);
    client.SetTimeOut(20);
    client.Perform();
    return client.GetJsonResponse();
}

TEST(LumoraDeviceFake, AnswersThePassportAndKeepsTheMessageAsItArrived) {
    FakeService device("lumora_device_fake.py", FakeService::Listener{}, {"--passport", "P-1"});
    EXPECT_EQ(Identify(device.Url(), HttpClient::Encode("a+b&c/d"))["result"].ToString(), "P-1");
    // Unencoded, a plus is a blank and an ampersand ends the message.
    Identify(device.Url(), "a+b&c/d");
    // The passport changes on the running device, so the next probe sees the new one without a
    // restart.
    device.Control("passport", R"({"passport": "P-2"})");
    EXPECT_EQ(Identify(device.Url(), "m")["result"].ToString(), "P-2");

    // Three probes were sent, so three messages are kept, oldest first. In the second, "a+b&c/d"
    // arrived bare: the message ends at the ampersand and reads "a b", while "c/d" became a
    // parameter of its own. The raw query is kept next to it to show what was really sent.
    Json seen = Json::ParseString(device.Call("GET", "/_control/identified").strBody);
    ASSERT_EQ(seen.GetArraySize(), 3);
    EXPECT_EQ(seen[0]["message"].ToString(), "a+b&c/d");
    EXPECT_EQ(seen[1]["message"].ToString(), "a b");
    EXPECT_EQ(seen[1]["raw"].ToString(), "act=identify&message=a+b&c/d");
    EXPECT_EQ(device.Requests()[0]["path"].ToString(), "/portal/apis/login.cgi");

    // Only the identity probe is served so far: another act shows as unserved.
    HttpClient other(device.Url("/portal/apis/login.cgi?act=login"));
    other.Perform();
    EXPECT_EQ(other.GetHttpCode(), 404);
    // Index 3 is the fourth request, after the three probes. The control calls made in between
    // take no place in the log.
    EXPECT_TRUE(device.Requests()[3]["unserved"].ToBoolean());
}

// One device, two addresses, one port: on HTTPS at one, on plain HTTP at the other.
TEST(LumoraDeviceFake, StartsOncePerAddressOnHttpOrHttps) {
    TestPki pki;
    FakeService::Listener secure;
    // Certificate and key must come from the same pair, since a key fits only its own certificate.
    secure.strCertFile = pki.SelfSigned().strCertFile;
    secure.strKeyFile = pki.SelfSigned().strKeyFile;
    FakeService first("lumora_device_fake.py", secure, {"--passport", "P-a"});
    FakeService::Listener plain;
    plain.strBind = "127.0.0.2";
    // The first device has to be running before its port can be read. The second can then listen
    // on the same port number because it binds another loopback address.
    plain.iPort = first.Port();
    FakeService second("lumora_device_fake.py", plain, {"--passport", "P-b"});

    EXPECT_EQ(Identify(first.Url(), "m")["result"].ToString(), "P-a");
    EXPECT_EQ(Identify(second.Url(), "m")["result"].ToString(), "P-b");
    // One request in each log shows that every probe reached the address it was meant for; a
    // mix-up would leave two in one log and none in the other.
    EXPECT_EQ(first.Requests().GetArraySize(), 1);
    EXPECT_EQ(second.Requests().GetArraySize(), 1);
}

TEST(LumoraDeviceFake, FaultsGiveBodiesThatAreNotJson) {
    FakeService device("lumora_device_fake.py", FakeService::Listener{}, {"--passport", "P"});
    // With no "times" given, the fault serves one request. The first probe gets the HTML and
    // throws on parsing, and the second gets the device's own answer again.
    device.AddFault(R"({"path": "/portal/apis/login.cgi", "status": 200, "body": "<html>"})");
    EXPECT_THROW(Identify(device.Url(), "m"), std::exception);
    EXPECT_EQ(Identify(device.Url(), "m")["result"].ToString(), "P");
}

}  // namespace

namespace {

// These are paths without a host, so a test can join them to the plain base as well as to the
// HTTPS one.
const char kLogin[] = "/portal/apis/login.cgi";
const char kService[] = "/portal/apis/backupRestore/lumora.cgi";
const char kUpload[] = "/portal/apis/backupRestore/lumora_upload.cgi";

// A sign-in as a client posts it: the form's values encoded unless `raw`.
HttpClient SignIn(const std::string& base, const std::string& account, const std::string& password,
                  const std::string& code = "", bool raw = false) {
    // With `raw` set, an ampersand or plus inside a value acts as form syntax instead of text,
    // which is how the tests show what a client that forgets to encode would cause.
    auto value = [&](const std::string& text) { return raw ? text : HttpClient::Encode(text); };
    std::string form = "act=login&account=" + value(account) + "&password=" + value(password) +
                       "&two-step-auth=true&stay=yes";
    // An empty code leaves the field out altogether instead of sending it empty, so the log can
    // show it as absent.
    if (!code.empty()) form += "&verifycode=" + value(code);
    HttpClient client(base + kLogin);
    client.VerifySSL(false);
    client.SetTimeOut(20);
    client.SetPostData(form);
    client.Perform();
    return client;
}

// Names and values are handed over unencoded, and a blank or plus in them reaches the device
// intact. An HTTP error status does not throw here; callers read it from the returned client,
// along with the body.
HttpClient Act(const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& query) {
    HttpClient client(url);
    client.VerifySSL(false);
    client.SetTimeOut(20);
    for (const auto& [name, value] : query) client.AddQueryString(name, value);
    client.Perform();
    return client;
}

// The log keeps fields as a list of name and value pairs, so the lookup goes through them in order
// and the first match wins. The marker returned for a missing name lets a test tell a field that
// was not sent from one sent empty.
std::string Field(const Json& pairs, const std::string& name) {
    for (int i = 0; i < pairs.GetArraySize(); ++i) {
        if (pairs[i][0].ToString() == name) return pairs[i][1].ToString();
    }
    return "<absent>";
}

struct Registered {
    std::string strClientId;
    std::string strTaskId;
};

// A sid is good for one registration, so each call signs in anew and spends the sid at once. The
// client id is what later service acts need.
Registered Register(FakeService& device, const std::string& account, const std::string& password) {
    Json signedIn = SignIn(device.Url(), account, password).GetJsonResponse();
    Json reply = Act(device.Url(kService), {{"act", "device_login"},
                                            {"sid", signedIn["sid"].ToString()},
                                            {"device_name", "nas1"},
                                            {"device_type", "velmira_nas"}})
                     .GetJsonResponse();
    return {reply["device_info"]["client_id"].ToString(), reply["task_id"].ToString()};
}

TEST(LumoraDeviceFake, SignsInRegistersAndLogsEachFieldDecoded) {
    // The password is made of characters that form encoding has to protect. Its literal "%25" also
    // reveals a value that is decoded twice, as that would turn it into a bare percent sign.
    FakeService device("lumora_device_fake.py",
                       {"--account", "Alice:a&b+c%25=d", "--hostname", "nas-b"});
    // The account matches in any letter case and comes back as the device spells it.
    HttpClient login = SignIn(device.Url(), "alice", "a&b+c%25=d");
    ASSERT_EQ(login.GetHttpCode(), 200);
    Json signedIn = login.GetJsonResponse();
    EXPECT_TRUE(signedIn["success"].ToBoolean());
    EXPECT_EQ(signedIn["account"].ToString(), "Alice");
    EXPECT_EQ(signedIn["hostname"].ToString(), "nas-b");

    Json logged = device.Requests()[0];
    EXPECT_EQ(logged["act"].ToString(), "login");
    EXPECT_EQ(Field(logged["form_pairs"], "password"), "a&b+c%25=d");
    EXPECT_EQ(Field(logged["form_pairs"], "two-step-auth"), "true");
    EXPECT_EQ(Field(logged["form_pairs"], "verifycode"), "<absent>");

    // The same password unencoded is cut at its ampersand and its plus becomes a blank.
    Json refused = SignIn(device.Url(), "Alice", "a&b+c%25=d", "", true).GetJsonResponse();
    EXPECT_FALSE(refused["success"].ToBoolean());
    EXPECT_EQ(refused["error_code"].ToInt(), 5001);
    // The bare form holds "password=a&b+c%25=d". It splits at the ampersand into a password of "a"
    // and a second field, whose name "b+c%25" decodes to "b c%" and whose value is "d".
    Json cut = device.Requests()[1]["form_pairs"];
    EXPECT_EQ(Field(cut, "password"), "a");
    EXPECT_EQ(Field(cut, "b c%"), "d");

    HttpClient registration = Act(device.Url(kService), {{"act", "device_login"},
                                                         {"sid", signedIn["sid"].ToString()},
                                                         {"device_name", "my nas+1"},
                                                         {"device_type", "velmira_nas"}});
    ASSERT_EQ(registration.GetHttpCode(), 200);
    Json registered = registration.GetJsonResponse();
    const std::string clientId = registered["device_info"]["client_id"].ToString();
    EXPECT_FALSE(clientId.empty());
    EXPECT_FALSE(registered["task_id"].ToString().empty());
    // This reads what the device itself stored, not what it replied. The account is kept as
    // "Alice" although the sign-in said "alice", and the plus and blank of the device name
    // survive.
    Json remembered = Json::ParseString(device.Call("GET", "/_control/registrations").strBody);
    ASSERT_EQ(remembered.GetArraySize(), 1);
    EXPECT_EQ(remembered[0]["account"].ToString(), "Alice");
    EXPECT_EQ(remembered[0]["device_name"].ToString(), "my nas+1");
    EXPECT_EQ(remembered[0]["client_id"].ToString(), clientId);
    // A sid serves one registration.
    EXPECT_EQ(
        Act(device.Url(kService), {{"act", "device_login"}, {"sid", signedIn["sid"].ToString()}})
            .GetJsonResponse()["error_code"]
            .ToInt(),
        5000);

    // The client id and the account admit a service act; after the logout they do not.
    auto userInfo = [&] {
        // Each call sends a fresh request, so the same question can be put before and after the
        // logout.
        return Act(device.Url(kService),
                   {{"client_id", clientId}, {"user", "Alice"}, {"act", "get_user_info"}})
            .GetJsonResponse();
    };
    EXPECT_TRUE(userInfo()["success"].ToBoolean());
    EXPECT_GT(userInfo()["quota"].ToInt64(), 0);
    // The newest entry is the last one, and its index is taken from the log's size so that
    // requests added earlier in the test do not shift it.
    Json act = device.Requests()[device.Requests().GetArraySize() - 1];
    EXPECT_EQ(act["act"].ToString(), "get_user_info");
    EXPECT_EQ(Field(act["query_pairs"], "client_id"), clientId);
    Act(device.Url(kService),
        {{"client_id", clientId}, {"user", "Alice"}, {"act", "device_logout"}});
    // The logout withdraws the client id: the very query that succeeded above now gets 5000, the
    // same code as a spent sid.
    EXPECT_EQ(userInfo()["error_code"].ToInt(), 5000);
}

TEST(LumoraDeviceFake, SignInRefusals) {
    FakeService device("lumora_device_fake.py",
                       {"--account", "bob:pw", "--account", "carol:pw", "--disabled", "carol",
                        "--account", "dave:pw", "--verify-code", "dave:123456"});
    struct Case {
        const char* account;
        const char* password;
        const char* code;
        int errorCode;  // 0: signed in
        bool needCode;
    };
    // The rows fix the order of the device's checks. Carol with a bad password gets 5001 and not
    // 5002, so the password is judged before the disabled state. An unknown account looks just
    // like a wrong password. Dave gets 5003 with a missing code and with a wrong one.
    const Case cases[] = {
        {"bob", "wrong", "", 5001, false},  {"nobody", "pw", "", 5001, false},
        {"carol", "pw", "", 5002, false},   {"carol", "bad", "", 5001, false},
        {"dave", "pw", "", 5003, true},     {"dave", "pw", "654321", 5003, true},
        {"dave", "pw", "123456", 0, false}, {"bob", "pw", "", 0, false},
    };
    for (const auto& c : cases) {
        Json reply = SignIn(device.Url(), c.account, c.password, c.code).GetJsonResponse();
        EXPECT_EQ(reply["success"].ToBoolean(), c.errorCode == 0) << c.account;
        // A successful reply has no error fields to compare, so the rest of the checks are for
        // refusals.
        if (c.errorCode == 0) continue;
        EXPECT_EQ(reply["error_code"].ToInt(), c.errorCode) << c.account;
        // Only the presence of the field is compared, not its value.
        EXPECT_EQ(reply.Has("need-verify-code"), c.needCode) << c.account;
    }

    device.Control("blocked", R"({"blocked": true})");
    // The block answers with an HTTP status even to the right password, unlike the refusals above,
    // which come as JSON. It stays until lifted, so the line after next has to clear it before any
    // further sign-in.
    EXPECT_EQ(SignIn(device.Url(), "bob", "pw").GetHttpCode(), 403);
    device.Control("blocked", R"({"blocked": false})");

    // A reply set for an act stands in for the device's own, here for one request.
    device.Control("reply", R"({"act": "login", "body": {"success": "true"}, "times": 1})");
    // The canned body carries "true" as text, so it is compared as a string. The sign-in after it
    // gets the device's own reply, since the canned one was set for a single use.
    EXPECT_EQ(SignIn(device.Url(), "bob", "pw").GetJsonResponse()["success"].ToString(), "true");
    EXPECT_TRUE(SignIn(device.Url(), "bob", "pw").GetJsonResponse()["success"].ToBoolean());
    // Accounts can be added while the device runs, with a verification code of their own.
    device.Control("accounts", R"({"account": "erin", "password": "x", "verify_code": "9"})");
    EXPECT_TRUE(SignIn(device.Url(), "erin", "x", "9").GetJsonResponse()["success"].ToBoolean());
}

// One device on a plain and an HTTPS port at once; the plain one's sign-in redirects.
TEST(LumoraDeviceFake, RedirectsTheSignInToItsHttpsPort) {
    TestPki pki;
    FakeService device("lumora_device_fake.py",
                       {"--account", "bob:pw", "--https-cert", pki.SelfSigned().strCertFile,
                        "--https-key", pki.SelfSigned().strKeyFile, "--redirect", "port"});
    // No HTTPS port was asked for on the command line, so the one in use has to be read from the
    // device before any secure URL can be built.
    Json ports = Json::ParseString(device.Call("GET", "/_control/ports").strBody);
    EXPECT_EQ(ports["http"].ToInt(), device.Port());
    const int httpsPort = ports["https"].ToInt();
    ASSERT_GT(httpsPort, 0);
    const std::string secure = "https://127.0.0.1:" + std::to_string(httpsPort);

    struct Case {
        const char* control;
        std::string location;
        const char* header;
    };
    // The forms differ in what they leave out of the target: "no_port" drops the port and
    // "no_slash" drops the whole path. "header" changes only the spelling of the header's name,
    // and an explicit "location" is sent word for word.
    const Case cases[] = {
        {R"({"form": "port"})", secure + kLogin, "Location"},
        {R"({"form": "no_port"})", std::string("https://127.0.0.1") + kLogin, "Location"},
        {R"({"form": "no_slash"})", secure, "Location"},
        {R"({"form": "port", "header": "location"})", secure + kLogin, "location"},
        {R"({"location": "https://elsewhere.example:9/x"})", "https://elsewhere.example:9/x",
         "Location"},
    };
    for (const auto& c : cases) {
        device.Control("redirect", c.control);
        HttpClient login = SignIn(device.Url(), "bob", "pw");
        // The client hands back the redirect itself instead of following it, which is what makes
        // the target readable here.
        EXPECT_EQ(login.GetHttpCode(), 301) << c.control;
        // The lookup in lower case finds "Location" as well, so the map ignores letter case, yet
        // its key keeps the spelling that arrived. The check for the end must stop the test,
        // because the next lines dereference the iterator.
        auto found = login.mapResponseHeader.find("location");
        ASSERT_NE(found, login.mapResponseHeader.end()) << c.control;
        EXPECT_EQ(found->first, c.header) << c.control;
        EXPECT_EQ(found->second, c.location) << c.control;
        // The HTTPS port signs in; it never redirects.
        EXPECT_TRUE(SignIn(secure, "bob", "pw").GetJsonResponse()["success"].ToBoolean());
    }
    device.Control("redirect", R"({"form": "off"})");
    EXPECT_TRUE(SignIn(device.Url(), "bob", "pw").GetJsonResponse()["success"].ToBoolean());
    // Both ports write one log.
    EXPECT_EQ(device.Requests().GetArraySize(), 11);
}

// A device whose key changed: the same ports, another certificate.
TEST(LumoraDeviceFake, RestartsOnItsPortsWithAnotherKey) {
    TestPki pki;
    // Port 0 lets a free port be picked, and the ports that were picked are passed back in for the
    // second start.
    auto start = [&](const TestPki::KeyPair& pair, int httpPort, int httpsPort) {
        FakeService::Listener plain;
        plain.iPort = httpPort;
        return std::make_unique<FakeService>(
            "lumora_device_fake.py", plain,
            std::vector<std::string>{"--account", "bob:pw", "--https-cert", pair.strCertFile,
                                     "--https-key", pair.strKeyFile, "--https-port",
                                     std::to_string(httpsPort)});
    };
    auto device = start(pki.SelfSigned(), 0, 0);
    const int httpPort = device->Port();
    const int httpsPort =
        Json::ParseString(device->Call("GET", "/_control/ports").strBody)["https"].ToInt();
    const std::string secure = "https://127.0.0.1:" + std::to_string(httpsPort);
    // The pin the client saw in the handshake is compared with one computed from the certificate
    // file, so the match shows which key the device really used.
    EXPECT_EQ(SignIn(secure, "bob", "pw").GetServerPublicKeyPin(),
              pki.PublicKeyPin(pki.SelfSigned().strCertFile));

    // The old device must be gone before the new one starts. Assigning directly would run the new
    // start first and destroy the old device only afterwards, while its ports were still taken.
    device.reset();
    const TestPki::KeyPair renewed = pki.MakeSelfSigned("renewed");
    device = start(renewed, httpPort, httpsPort);
    EXPECT_EQ(device->Port(), httpPort);
    HttpClient again = SignIn(secure, "bob", "pw");
    EXPECT_TRUE(again.GetJsonResponse()["success"].ToBoolean());
    EXPECT_EQ(again.GetServerPublicKeyPin(), pki.PublicKeyPin(renewed.strCertFile));
}

// A registered client of one device, with the store's controls at hand.
class Client {
  public:
    // The device is built in the initializer list, so it is already running when the body
    // registers with it. Every request made through this class uses the id obtained here.
    Client() : device("lumora_device_fake.py", {"--account", "bob:pw"}) {
        who = Register(device, "bob", "pw");
    }

    using Query = std::vector<std::pair<std::string, std::string>>;

    // The query is taken by value because the client id and the account are put in front of it.
    // Callers therefore list only the act and its own parameters.
    HttpClient Raw(const char* endpoint, Query query) {
        query.insert(query.begin(), {{"client_id", who.strClientId}, {"user", "bob"}});
        return Act(device.Url(endpoint), query);
    }
    Json Service(Query query) { return Raw(kService, std::move(query)).GetJsonResponse(); }
    Json Upload(Query query) { return Raw(kUpload, std::move(query)).GetJsonResponse(); }

    // All parameters travel in the query string, which leaves the body to the bytes of the chunk
    // alone. `offset` is where the first byte of this chunk belongs in the file, and `closed`
    // marks the last chunk.
    Json Append(const std::string& session, int64_t offset, bool closed, const std::string& body) {
        HttpClient append(device.Url(kUpload));
        append.SetTimeOut(20);
        for (const auto& [name, value] : Query{{"client_id", who.strClientId},
                                               {"user", "bob"},
                                               {"act", "append_upload_session"},
                                               {"session_id", session},
                                               {"offset", std::to_string(offset)},
                                               {"closed", closed ? "1" : "0"}}) {
            append.AddQueryString(name, value);
        }
        append.SetHttpMethod("PUT");
        append.AddHeader("Content-Type", "application/octet-stream");
        append.SetPostData(body);
        append.Perform();
        return append.GetJsonResponse();
    }
    // `commit` is pasted in as finished JSON, not as a string value. For session "s" and offset 5
    // the result reads {"cursor": {"session_id": "s", "offset": 5}, "commit": ...}. The offset has
    // to equal the number of bytes the session holds.
    Json Finish(const std::string& session, int64_t offset, const std::string& commit) {
        return Upload(
            {{"act", "finish_upload_session"},
             {"request_values", R"({"cursor": {"session_id": ")" + session + R"(", "offset": )" +
                                    std::to_string(offset) + R"(}, "commit": )" + commit + "}"}});
    }
    std::string Session() {
        return Upload({{"act", "create_upload_session"}})["session_id"].ToString();
    }

    // The entry is placed straight into the store without a client's upload or folder act, yet it
    // still gets a version and a row in the change log. Without a "parent" it lands in the root,
    // whose uid is "1".
    Json Create(const std::string& body) { return device.Control("lumora/create", body); }
    Json Metadata(const std::string& uid) {
        return Service({{"act", "get_file_metadata"}, {"uid", uid}});
    }
    // The cursor is exclusive: a reply starts with the first row after `from`. With three rows in
    // the log, 0 returns all three and 3 returns none.
    Json Changes(int64_t from, int limit = 3000) {
        return Service({{"act", "list_change"},
                        {"next_page", std::to_string(from)},
                        {"limit", std::to_string(limit)}});
    }
    // Page 1 with a limit of 1 is the newest row alone. An empty log gives 0, which serves as a
    // cursor from before the first change.
    int64_t NewestVersion() {
        Json data = Service({{"act", "list_log"}, {"page", "1"}, {"limit", "1"}})["data"];
        return data.GetArraySize() == 0 ? 0 : data[0]["task_version"].ToInt64();
    }
    // A download as the driver asks for it, with "Range" from `from` when it is above 0.
    HttpClient Download(const std::string& uid, int64_t from = 0, std::string version = "") {
        // Leaving the version out costs a metadata request first and pins the download to the
        // current version. A test that wants an outdated version, or a uid that does not exist,
        // has to pass one.
        if (version.empty()) version = std::to_string(Metadata(uid)["version"].ToInt());
        HttpClient client(device.Url(kService));
        client.SetTimeOut(20);
        for (const auto& [name, value] : Query{{"client_id", who.strClientId},
                                               {"user", "bob"},
                                               {"act", "download"},
                                               {"uid", uid},
                                               {"recycle_bin", "false"},
                                               {"version", version}}) {
            client.AddQueryString(name, value);
        }
        // The range is open at its end: 40000 becomes "bytes=40000-", which means from there to
        // the last byte.
        if (from > 0) client.AddHeader("Range", "bytes=" + std::to_string(from) + "-");
        try {
            client.Perform();
        } catch (const HttpException&) {
            // A cut reply: what arrived is in the response.
        }
        return client;
    }

    FakeService device;
    Registered who;
};

// Order and repeats are kept, because the change log names an entry once for each change made to
// it.
std::vector<std::string> Uids(const Json& entries) {
    std::vector<std::string> uids;
    for (int i = 0; i < entries.GetArraySize(); ++i) uids.push_back(entries[i]["uid"].ToString());
    return uids;
}

TEST(LumoraDeviceFake, ServiceActsOnItsStore) {
    Client c;
    Json folder = c.Service({{"act", "create_folder"}, {"parent", "1"}, {"name", "a b+c"}});
    ASSERT_TRUE(folder["success"].ToBoolean());
    EXPECT_EQ(folder["name"].ToString(), "a b+c");
    EXPECT_EQ(folder["type"].ToString(), "folder");
    EXPECT_EQ(folder["hash"].ToString(), "");
    const std::string folderUid = folder["uid"].ToString();
    // Names are compared without case within a folder.
    Json again = c.Service({{"act", "create_folder"}, {"parent", "1"}, {"name", "A B+C"}});
    EXPECT_EQ(again["error_code"].ToInt(), 5008);
    EXPECT_EQ(again["error_msg"].ToString(), "add file fail! (-17)");
    // A name that is no text is refused, not kept with replacement characters.
    for (const char* name : {"bad\xFFname", "a/b", ".."}) {
        // The byte 0xFF cannot occur in UTF-8, a slash separates path parts and two dots stand for
        // the parent folder. The refusals leave nothing behind: the change log checked further
        // down has no row for them.
        EXPECT_EQ(
            c.Service({{"act", "create_folder"}, {"parent", "1"}, {"name", name}})["error_code"]
                .ToInt(),
            5010)
            << name;
    }

    const std::string session = c.Session();
    EXPECT_TRUE(c.Append(session, 0, true, "hello")["success"].ToBoolean());
    Json file =
        c.Finish(session, 5,
                 R"({"type": "add", "parent": ")" + folderUid +
                     R"(", "auto_rename": false, "name": "f.txt", "modifiedtime": 1700000000})");
    ASSERT_TRUE(file["success"].ToBoolean());
    EXPECT_EQ(file["size"].ToInt64(), 5);
    // The hash is the MD5 of the content, here of "hello", while a folder's hash is empty.
    EXPECT_EQ(file["hash"].ToString(), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(file["modifiedtime"].ToInt64(), 1700000000);
    EXPECT_EQ(file["version"].ToInt(), 1);

    Json moved = c.Service(
        {{"act", "update_matadata"},
         {"request_values", R"({"file": {"version": 1, "uid": ")" + file["uid"].ToString() +
                                R"(", "name": "g.txt", "parent": "1"}})"},
         {"conflict_act", "none"}});
    EXPECT_EQ(moved["file"]["name"].ToString(), "g.txt");
    EXPECT_EQ(moved["file"]["parent"].ToString(), "1");
    // A new entry starts at version 1 and this write raises it to 2. The rename and the move count
    // as one change because they came in one request, and the modification time stays as it was.
    EXPECT_EQ(moved["file"]["version"].ToInt(), 2);
    EXPECT_EQ(moved["file"]["modifiedtime"].ToInt64(), 1700000000);

    // The newest row of the log is the cursor that follows every change so far.
    EXPECT_EQ(c.NewestVersion(), 3);
    Json changes = c.Changes(0);
    // The file appears twice, once for its creation and once for its move: the feed does not fold
    // the changes of one entry together.
    EXPECT_EQ(Uids(changes["changes"]), (std::vector<std::string>{folderUid, file["uid"].ToString(),
                                                                  file["uid"].ToString()}));
    EXPECT_EQ(changes["next_page"].ToInt64(), 3);
    Json none = c.Changes(3);
    EXPECT_EQ(none["changes"].GetArraySize(), 0);
    EXPECT_EQ(none["next_page"].ToInt64(), 3);

    // Every parameter the driver sends is one the act defines.
    EXPECT_EQ(c.device.Control("lumora/warnings").GetArraySize(), 0);
    // An extra parameter does not fail the act but is recorded by name, so a driver that sends
    // something undefined is caught by the warning list.
    c.Service({{"act", "list_folder"}, {"uid", "1"}, {"recursive", "false"}, {"sort", "x"}});
    Json warned = c.device.Control("lumora/warnings");
    ASSERT_EQ(warned.GetArraySize(), 1);
    EXPECT_EQ(warned[0]["parameters"][0].ToString(), "sort");

    // Unknown client ids and unknown acts are refused.
    EXPECT_EQ(
        Act(c.device.Url(kService), {{"client_id", "x"}, {"user", "bob"}, {"act", "get_user_info"}})
            .GetJsonResponse()["error_code"]
            .ToInt(),
        5000);
    // This request carries no client id either, and still gets 404 and not 5000: an unknown act is
    // turned away before the id is looked at.
    EXPECT_EQ(Act(c.device.Url(kService), {{"act", "rename"}}).GetHttpCode(), 404);
}

TEST(LumoraDeviceFake, ListsFoldersInPages) {
    Client c;
    const std::string folder = c.Create(R"({"name": "many", "type": "folder"})")["uid"].ToString();
    // One call makes 1001 files, named from "n00000" to "n01000", just one more than a page of
    // 1000 can hold.
    c.Create(R"({"parent": ")" + folder + R"(", "name": "n", "count": 1001, "content": "s"})");
    auto page = [&](int start, int limit) {
        return c.Service({{"act", "list_folder"},
                          {"uid", folder},
                          {"start", std::to_string(start)},
                          {"limit", std::to_string(limit)},
                          {"recursive", "false"}});
    };
    struct Case {
        int start, limit;
        int count;
        bool hasMore;
        int next;  // read when hasMore
        const char* first;
    };
    // From 0, a limit of 1000 leaves one file over, so more is announced and the next start is
    // 1000. A limit of 1001 takes them all and ends the list. Starting at 1001 or far beyond gives
    // an empty page and no error, and the null name skips the look at a first entry.
    const Case cases[] = {
        {0, 1000, 1000, true, 1000, "n00000"}, {1000, 1000, 1, false, 0, "n01000"},
        {0, 1001, 1001, false, 0, "n00000"},   {1001, 1000, 0, false, 0, nullptr},
        {5000, 1000, 0, false, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.start) + "+" + std::to_string(k.limit));
        Json reply = page(k.start, k.limit);
        ASSERT_TRUE(reply["success"].ToBoolean());
        EXPECT_EQ(reply["data"].GetArraySize(), k.count);
        EXPECT_EQ(reply["has_more"].ToBoolean(), k.hasMore);
        // On the last page the field is missing altogether, so a client must test "has_more"
        // before reading it.
        EXPECT_EQ(reply.Has("next"), k.hasMore);
        if (k.hasMore) {
            EXPECT_EQ(reply["next"].ToInt(), k.next);
        }
        if (k.first) {
            EXPECT_EQ(reply["data"][0]["name"].ToString(), k.first);
        }
    }
    // The paging control caps what a client asks for; an empty folder has one empty page.
    c.device.Control("lumora/paging", R"({"page_size": 7})");
    Json capped = page(0, 1000);
    // The next start is 0 + 7, not 0 + 1000. A client that advanced by the limit it asked for
    // would skip 993 files.
    EXPECT_EQ(capped["data"].GetArraySize(), 7);
    EXPECT_EQ(capped["next"].ToInt(), 7);
    const std::string empty = c.Create(R"({"name": "empty", "type": "folder"})")["uid"].ToString();
    Json nothing = c.Service({{"act", "list_folder"}, {"uid", empty}, {"start", "0"}});
    EXPECT_EQ(nothing["data"].GetArraySize(), 0);
    EXPECT_FALSE(nothing["has_more"].ToBoolean());
    // A negative start is an error, whereas one past the end is just an empty page.
    EXPECT_EQ(page(-1, 10)["error_code"].ToInt(), 5010);
}

// A deleted entry keeps answering, the feed carries it, and an expired log refuses the
// cursors it no longer holds.
TEST(LumoraDeviceFake, ChangeLogAndTombstones) {
    Client c;
    EXPECT_EQ(c.NewestVersion(), 0);
    // Taken before anything exists, this cursor of 0 later returns the log from its first row.
    const std::string start = std::to_string(c.NewestVersion());
    const std::string folder = c.Create(R"({"name": "d", "type": "folder"})")["uid"].ToString();
    const std::string file =
        c.Create(R"({"parent": ")" + folder + R"(", "name": "f", "content": "x"})")["uid"]
            .ToString();
    const std::string link = c.Create(R"({"name": "l", "type": "link"})")["uid"].ToString();
    EXPECT_EQ(c.Metadata(link)["type"].ToString(), "link");
    EXPECT_EQ(c.Metadata(link)["hash"].ToString(), "");

    // A version check guards the delete; deleting the folder deletes what it holds.
    Json stale =
        c.Service({{"act", "delete"}, {"uid", folder}, {"real_delete", "true"}, {"version", "2"}});
    // The folder is still at version 1, so a delete that claims version 2 is refused and changes
    // nothing; the same request with version 1 then succeeds.
    EXPECT_EQ(stale["error_code"].ToInt(), 5011);
    Json removed =
        c.Service({{"act", "delete"}, {"uid", folder}, {"real_delete", "true"}, {"version", "1"}});
    ASSERT_TRUE(removed["success"].ToBoolean());
    EXPECT_TRUE(removed["file"]["deleted"].ToBoolean());
    EXPECT_EQ(removed["file"]["version"].ToInt(), 2);
    // Only the folder was named in the delete, yet the file inside is marked as well. Both still
    // answer a metadata request with success, so a client has to read "deleted" to learn that they
    // are gone.
    for (const std::string& uid : {folder, file}) {
        Json gone = c.Metadata(uid);
        EXPECT_TRUE(gone["success"].ToBoolean()) << uid;
        EXPECT_TRUE(gone["deleted"].ToBoolean()) << uid;
    }
    EXPECT_EQ(c.Metadata(file)["hash"].ToString(), "9dd4e461268c8034f5c8564e155c67a6");
    Json listing = c.Service({{"act", "list_folder"}, {"uid", "1"}, {"start", "0"}});
    // Deleted entries are left out of listings, so only the link remains in the root.
    EXPECT_EQ(Uids(listing["data"]), std::vector<std::string>{link});
    // A tombstone is no place to write into, nor to list.
    EXPECT_EQ(c.Service({{"act", "create_folder"}, {"parent", folder}, {"name", "x"}})["error_code"]
                  .ToInt(),
              5012);
    EXPECT_EQ(c.Service({{"act", "list_folder"}, {"uid", folder}})["error_code"].ToInt(), 5012);

    // Rows 1-3 made the entries, 4-5 deleted them (the file first); pages follow the limit.
    EXPECT_EQ(c.NewestVersion(), 5);
    // A limit of 2 returns rows 1 and 2 and a next cursor of 2. Asking from there gives rows 3 to
    // 5: the link's creation, then the two deletions.
    Json first = c.Changes(std::stoll(start), 2);
    EXPECT_EQ(Uids(first["changes"]), (std::vector<std::string>{folder, file}));
    EXPECT_EQ(first["next_page"].ToInt64(), 2);
    Json rest = c.Changes(2);
    EXPECT_EQ(Uids(rest["changes"]), (std::vector<std::string>{link, file, folder}));
    EXPECT_TRUE(rest["changes"][2]["deleted"].ToBoolean());
    EXPECT_EQ(rest["next_page"].ToInt64(), 5);

    // Dropping rows through 3 refuses older cursors; dropping all refuses every one handed out,
    // and the newest row is again a cursor that is held.
    c.device.Control("lumora/expire", R"({"through": 3})");
    // Cursor 2 would need row 3, which is dropped, so it is refused. Cursor 3 needs only rows 4
    // and 5, which are still held, and keeps working.
    EXPECT_EQ(c.Changes(2)["error_code"].ToInt(), 5007);
    EXPECT_EQ(Uids(c.Changes(3)["changes"]), (std::vector<std::string>{file, folder}));
    c.device.Control("lumora/expire");
    // With the whole log dropped, even the newest cursor handed out so far is refused, and so is
    // 99, which was never given out.
    for (int64_t cursor : {3, 5, 99})
        EXPECT_EQ(c.Changes(cursor)["error_code"].ToInt(), 5007) << cursor;
    // A client recovers from the refusal by asking for the newest version again. That cursor is
    // accepted, reports nothing at first and then exactly the one change made after it.
    const int64_t fresh = c.NewestVersion();
    EXPECT_EQ(c.Changes(fresh)["changes"].GetArraySize(), 0);
    c.Create(R"({"name": "after"})");
    EXPECT_EQ(c.Changes(fresh)["changes"].GetArraySize(), 1);
}

TEST(LumoraDeviceFake, WritesCheckTheVersionAndTheName) {
    Client c;
    const std::string a = c.Create(R"({"name": "a.txt", "content": "1"})")["uid"].ToString();
    const std::string b = c.Create(R"({"name": "b.txt", "content": "2"})")["uid"].ToString();
    const std::string sub = c.Create(R"({"name": "sub", "type": "folder"})")["uid"].ToString();
    // The edit stands for another client's write and raises the entry from version 1 to 2, so
    // whoever still holds 1 is out of date.
    c.device.Control("lumora/edit", R"({"uid": ")" + a + R"(", "content": "11"})");
    EXPECT_EQ(c.Metadata(a)["version"].ToInt(), 2);

    // Name and parent are sent together each time, so a plain rename repeats the current parent
    // and a plain move repeats the current name.
    auto move = [&](const std::string& uid, int version, const std::string& name,
                    const std::string& parent) {
        return c.Service({{"act", "update_matadata"},
                          {"request_values", R"({"file": {"version": )" + std::to_string(version) +
                                                 R"(, "uid": ")" + uid + R"(", "name": ")" + name +
                                                 R"(", "parent": ")" + parent + R"("}})"},
                          {"conflict_act", "none"}});
    };
    struct Case {
        std::string uid;
        int version;
        const char* name;
        std::string parent;
        int code;  // 0: done
    };
    // The rows share one store and run in order. Refused rows leave the version of `a` at 2, the
    // change to "A.TXT" raises it to 3, and the last row depends on that 3. A further successful
    // row on `a` would shift the versions expected after it.
    const Case cases[] = {
        {a, 1, "x.txt", "1", 5011},   // the version before the edit
        {a, 2, "B.TXT", "1", 5008},   // another entry's name in other letters
        {sub, 1, "sub", sub, 5010},   // a folder into itself
        {a, 2, "x.txt", "99", 5012},  // a parent never issued
        {"99", 1, "x.txt", "1", 5012}, {a, 2, "A.TXT", "1", 0},  // its own name in other letters
        {a, 3, "a.txt", sub, 0},
    };
    for (const Case& k : cases) {
        Json reply = move(k.uid, k.version, k.name, k.parent);
        if (k.code == 0) {
            ASSERT_TRUE(reply["success"].ToBoolean()) << k.name;
            EXPECT_EQ(reply["file"]["name"].ToString(), k.name);
            EXPECT_EQ(reply["file"]["parent"].ToString(), k.parent);
        } else {
            EXPECT_EQ(reply["error_code"].ToInt(), k.code) << k.name << " " << k.parent;
        }
    }

    // An update commit checks the version, keeps the uid and raises the version.
    const std::string session = c.Session();
    c.Append(session, 0, true, "new");
    // This text is a format string whose "%d" receives the version, so the commit can be built
    // twice from it. The buffer must hold the whole result, because snprintf would cut a longer
    // one and leave broken JSON.
    const std::string update = R"({"type": "update", "uid": ")" + b +
                               R"(", "version": %d, "name": "b.txt", "modifiedtime": 1600000000})";
    char commit[256];
    std::snprintf(commit, sizeof(commit), update.c_str(), 7);
    // The entry is at version 1, so 7 is refused. The refusal does not use up the session: the
    // next finish commits the same uploaded bytes with the right version.
    EXPECT_EQ(c.Finish(session, 3, commit)["error_code"].ToInt(), 5011);
    std::snprintf(commit, sizeof(commit), update.c_str(), 1);
    Json updated = c.Finish(session, 3, commit);
    EXPECT_EQ(updated["uid"].ToString(), b);
    EXPECT_EQ(updated["version"].ToInt(), 2);
    EXPECT_EQ(updated["size"].ToInt64(), 3);
    EXPECT_EQ(updated["modifiedtime"].ToInt64(), 1600000000);
    // A new file onto a taken name is refused.
    const std::string other = c.Session();
    // The session holds no bytes, which is allowed for an empty file, so the name is what gets it
    // refused: "B.txt" differs from the existing "b.txt" only in letter case.
    EXPECT_EQ(c.Finish(other, 0, R"({"type": "add", "parent": "1", "auto_rename": false,
                                     "name": "B.txt", "modifiedtime": 1})")["error_code"]
                  .ToInt(),
              5008);
}

// Chunks land where their offset says: a chunk sent again replaces its first sending.
TEST(LumoraDeviceFake, UploadSessionsAssembleByOffset) {
    Client c;
    const std::string session = c.Session();
    EXPECT_TRUE(c.Append(session, 0, false, "abc")["success"].ToBoolean());
    EXPECT_EQ(c.Append(session, 5, false, "zz")["error_code"].ToInt(), 5016);  // a gap
    // Three bytes are held, so offset 3 continues without a gap and makes six. The next chunk
    // covers the same three places, which turns "abcdXX" into "abcdef" and leaves the length at
    // six.
    EXPECT_TRUE(c.Append(session, 3, false, "dXX")["success"].ToBoolean());
    EXPECT_TRUE(c.Append(session, 3, false, "def")["success"].ToBoolean());  // sent again
    const std::string commit =
        R"({"type": "add", "parent": "1", "auto_rename": false, "name": "f", "modifiedtime": 5})";
    // Not closed yet, and the offset must be the bytes held.
    EXPECT_EQ(c.Finish(session, 6, commit)["error_code"].ToInt(), 5016);
    EXPECT_TRUE(c.Append(session, 6, true, "g")["success"].ToBoolean());
    EXPECT_EQ(c.Append(session, 7, true, "h")["error_code"].ToInt(), 5016);  // past the last
    // Now the session is closed but holds seven bytes, so the refusal comes from the offset. The
    // finish below succeeds because both conditions are met.
    EXPECT_EQ(c.Finish(session, 6, commit)["error_code"].ToInt(), 5016);
    Json file = c.Finish(session, 7, commit);
    ASSERT_TRUE(file["success"].ToBoolean());
    EXPECT_EQ(
        c.device
            .Control("lumora/content", R"({"uid": ")" + file["uid"].ToString() + R"("})")["content"]
            .ToString(),
        "abcdefg");
    // The session is gone with its finish; an empty file needs no chunk.
    EXPECT_EQ(c.Finish(session, 7, commit)["error_code"].ToInt(), 5013);
    EXPECT_EQ(c.Append("nope", 0, true, "x")["error_code"].ToInt(), 5013);
    // Without a single chunk the session was never closed either, and the finish still succeeds
    // with offset 0. The hash is the MD5 of no bytes at all.
    Json empty = c.Finish(c.Session(), 0, R"({"type": "add", "parent": "1", "name": "e"})");
    EXPECT_EQ(empty["size"].ToInt64(), 0);
    EXPECT_EQ(empty["hash"].ToString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(LumoraDeviceFake, DownloadsHonourRangeUnlessToldNotTo) {
    Client c;
    // Content is generated from a size and a seed, which saves sending 100000 bytes in the control
    // request. The first full download is the reference for the comparisons that follow.
    const std::string uid =
        c.Create(R"({"name": "f", "size": 100000, "seed": 3})")["uid"].ToString();
    const std::string whole = c.Download(uid).GetStringResponse();
    ASSERT_EQ(whole.size(), 100000u);
    EXPECT_EQ(c.Metadata(uid)["hash"].ToString(),
              c.device.Control("lumora/content", R"({"uid": ")" + uid + R"("})")["md5"].ToString());

    HttpClient ranged = c.Download(uid, 40000);
    EXPECT_EQ(ranged.GetHttpCode(), 206);
    // Both ends of the range are inclusive, so 40000 to 99999 is 60000 bytes, followed by the size
    // of the whole file.
    EXPECT_EQ(ranged.mapResponseHeader["Content-Range"], "bytes 40000-99999/100000");
    EXPECT_EQ(ranged.GetStringResponse(), whole.substr(40000));

    // A device (or a relay) that ignores "Range" sends the whole file with 200.
    c.device.AddFault(R"({"query": {"act": "download"}, "ignore_range": true})");
    HttpClient ignored = c.Download(uid, 40000);
    EXPECT_EQ(ignored.GetHttpCode(), 200);
    EXPECT_EQ(ignored.GetStringResponse(), whole);

    // A reply cut after n bytes, then taken up where it broke off.
    c.device.AddFault(R"({"query": {"act": "download", "uid": ")" + uid +
                      R"("}, "drop_after": 30000})");
    // The helper swallows the error of the broken connection, so the 30000 bytes that arrived can
    // be read. Their count is the offset to resume from, and both parts together must equal the
    // file.
    const std::string cut = c.Download(uid).GetStringResponse();
    EXPECT_EQ(cut, whole.substr(0, 30000));
    EXPECT_EQ(cut + c.Download(uid, 30000).GetStringResponse(), whole);

    // Another client's write between two requests: the version asked for is gone.
    const std::string before = std::to_string(c.Metadata(uid)["version"].ToInt());
    // The write is armed to happen after the next download is served. That download still returns
    // the old content, and the version noted above is outdated from then on.
    c.device.Control("lumora/touch",
                     R"({"uid": ")" + uid + R"(", "after": "download", "content": "new"})");
    EXPECT_EQ(c.Download(uid, 0, before).GetStringResponse(), whole);
    EXPECT_NE(std::to_string(c.Metadata(uid)["version"].ToInt()), before);
    HttpClient stale = c.Download(uid, 0, before);
    // Downloads report errors through the HTTP status and an "error" object, not through the
    // "error_code" field of the other acts, so a driver has to check the status before treating
    // the body as file content.
    EXPECT_EQ(stale.GetHttpCode(), 409);
    EXPECT_EQ(stale.GetJsonResponse()["error"]["code"].ToString(), "VersionChanged");
    EXPECT_EQ(c.Download(uid).GetStringResponse(), "new");

    const std::string folder = c.Create(R"({"name": "d", "type": "folder"})")["uid"].ToString();
    EXPECT_EQ(c.Download(folder).GetHttpCode(), 400);
    // The version is given so that the helper skips its metadata lookup and the unknown uid
    // reaches the download act itself.
    HttpClient unknown = c.Download("99", 0, "1");
    EXPECT_EQ(unknown.GetHttpCode(), 404);
    EXPECT_FALSE(unknown.GetJsonResponse()["error"]["message"].ToString().empty());
}

// An id the device never issued is refused by every act with its error 5012; a reply set
// by control stands in for the device's own, for one uid and after some requests.
TEST(LumoraDeviceFake, RefusesUnknownIdsAndAnswersSetReplies) {
    Client c;
    // The act comes first in each query because the failure messages below print the first pair to
    // tell which act went wrong.
    const Client::Query queries[] = {
        {{"act", "get_file_metadata"}, {"uid", "404"}},
        {{"act", "list_folder"}, {"uid", "404"}, {"start", "0"}},
        {{"act", "delete"}, {"uid", "404"}, {"version", "1"}},
        {{"act", "create_folder"}, {"parent", "404"}, {"name", "x"}},
        {{"act", "update_matadata"},
         {"request_values",
          R"({"file": {"uid": "404", "version": 1, "name": "x", "parent": "1"}})"}},
    };
    for (const auto& query : queries) {
        Json reply = c.Service(query);
        EXPECT_FALSE(reply["success"].ToBoolean()) << query[0].second;
        EXPECT_EQ(reply["error_code"].ToInt(), 5012) << query[0].second;
        EXPECT_FALSE(reply["error_msg"].ToString().empty()) << query[0].second;
    }

    const std::string a = c.Create(R"({"name": "a"})")["uid"].ToString();
    const std::string b = c.Create(R"({"name": "b"})")["uid"].ToString();
    // Only requests for this uid count towards "skip" and "times". Reading `a` changes nothing,
    // the first read of `b` is skipped and answered normally, the second gets 5009, and the third
    // is normal again because the reply is used up.
    c.device.Control("reply", R"({"act": "get_file_metadata", "uid": ")" + b +
                                  R"(", "skip": 1, "times": 1, "body": {"success": false,
                                  "error_code": 5009, "error_msg": "volume"}})");
    EXPECT_TRUE(c.Metadata(a)["success"].ToBoolean());
    EXPECT_TRUE(c.Metadata(b)["success"].ToBoolean());
    EXPECT_EQ(c.Metadata(b)["error_code"].ToInt(), 5009);
    EXPECT_TRUE(c.Metadata(b)["success"].ToBoolean());
}

}  // namespace

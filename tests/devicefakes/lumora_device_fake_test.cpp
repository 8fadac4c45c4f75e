#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "net/http_client.h"
#include "test_pki.h"

namespace {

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
    device.Control("passport", R"({"passport": "P-2"})");
    EXPECT_EQ(Identify(device.Url(), "m")["result"].ToString(), "P-2");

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
    EXPECT_TRUE(device.Requests()[3]["unserved"].ToBoolean());
}

// One device, two addresses, one port: on HTTPS at one, on plain HTTP at the other.
TEST(LumoraDeviceFake, StartsOncePerAddressOnHttpOrHttps) {
    TestPki pki;
    FakeService::Listener secure;
    secure.strCertFile = pki.SelfSigned().strCertFile;
    secure.strKeyFile = pki.SelfSigned().strKeyFile;
    FakeService first("lumora_device_fake.py", secure, {"--passport", "P-a"});
    FakeService::Listener plain;
    plain.strBind = "127.0.0.2";
    plain.iPort = first.Port();
    FakeService second("lumora_device_fake.py", plain, {"--passport", "P-b"});

    EXPECT_EQ(Identify(first.Url(), "m")["result"].ToString(), "P-a");
    EXPECT_EQ(Identify(second.Url(), "m")["result"].ToString(), "P-b");
    EXPECT_EQ(first.Requests().GetArraySize(), 1);
    EXPECT_EQ(second.Requests().GetArraySize(), 1);
}

TEST(LumoraDeviceFake, FaultsGiveBodiesThatAreNotJson) {
    FakeService device("lumora_device_fake.py", FakeService::Listener{}, {"--passport", "P"});
    device.AddFault(R"({"path": "/portal/apis/login.cgi", "status": 200, "body": "<html>"})");
    EXPECT_THROW(Identify(device.Url(), "m"), std::exception);
    EXPECT_EQ(Identify(device.Url(), "m")["result"].ToString(), "P");
}

}  // namespace

namespace {

const char kLogin[] = "/portal/apis/login.cgi";
const char kService[] = "/portal/apis/backupRestore/lumora.cgi";
const char kUpload[] = "/portal/apis/backupRestore/lumora_upload.cgi";

// A sign-in as a client posts it: the form's values encoded unless `raw`.
HttpClient SignIn(const std::string& base, const std::string& account, const std::string& password,
                  const std::string& code = "", bool raw = false) {
    auto value = [&](const std::string& text) { return raw ? text : HttpClient::Encode(text); };
    std::string form = "act=login&account=" + value(account) + "&password=" + value(password) +
                       "&two-step-auth=true&stay=yes";
    if (!code.empty()) form += "&verifycode=" + value(code);
    HttpClient client(base + kLogin);
    client.VerifySSL(false);
    client.SetTimeOut(20);
    client.SetPostData(form);
    client.Perform();
    return client;
}

HttpClient Act(const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& query) {
    HttpClient client(url);
    client.VerifySSL(false);
    client.SetTimeOut(20);
    for (const auto& [name, value] : query) client.AddQueryString(name, value);
    client.Perform();
    return client;
}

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
        return Act(device.Url(kService),
                   {{"client_id", clientId}, {"user", "Alice"}, {"act", "get_user_info"}})
            .GetJsonResponse();
    };
    EXPECT_TRUE(userInfo()["success"].ToBoolean());
    EXPECT_GT(userInfo()["quota"].ToInt64(), 0);
    Json act = device.Requests()[device.Requests().GetArraySize() - 1];
    EXPECT_EQ(act["act"].ToString(), "get_user_info");
    EXPECT_EQ(Field(act["query_pairs"], "client_id"), clientId);
    Act(device.Url(kService),
        {{"client_id", clientId}, {"user", "Alice"}, {"act", "device_logout"}});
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
    const Case cases[] = {
        {"bob", "wrong", "", 5001, false},  {"nobody", "pw", "", 5001, false},
        {"carol", "pw", "", 5002, false},   {"carol", "bad", "", 5001, false},
        {"dave", "pw", "", 5003, true},     {"dave", "pw", "654321", 5003, true},
        {"dave", "pw", "123456", 0, false}, {"bob", "pw", "", 0, false},
    };
    for (const auto& c : cases) {
        Json reply = SignIn(device.Url(), c.account, c.password, c.code).GetJsonResponse();
        EXPECT_EQ(reply["success"].ToBoolean(), c.errorCode == 0) << c.account;
        if (c.errorCode == 0) continue;
        EXPECT_EQ(reply["error_code"].ToInt(), c.errorCode) << c.account;
        EXPECT_EQ(reply.Has("need-verify-code"), c.needCode) << c.account;
    }

    device.Control("blocked", R"({"blocked": true})");
    EXPECT_EQ(SignIn(device.Url(), "bob", "pw").GetHttpCode(), 403);
    device.Control("blocked", R"({"blocked": false})");

    // A reply set for an act stands in for the device's own, here for one request.
    device.Control("reply", R"({"act": "login", "body": {"success": "true"}, "times": 1})");
    EXPECT_EQ(SignIn(device.Url(), "bob", "pw").GetJsonResponse()["success"].ToString(), "true");
    EXPECT_TRUE(SignIn(device.Url(), "bob", "pw").GetJsonResponse()["success"].ToBoolean());
    device.Control("accounts", R"({"account": "erin", "password": "x", "verify_code": "9"})");
    EXPECT_TRUE(SignIn(device.Url(), "erin", "x", "9").GetJsonResponse()["success"].ToBoolean());
}

// One device on a plain and an HTTPS port at once; the plain one's sign-in redirects.
TEST(LumoraDeviceFake, RedirectsTheSignInToItsHttpsPort) {
    TestPki pki;
    FakeService device("lumora_device_fake.py",
                       {"--account", "bob:pw", "--https-cert", pki.SelfSigned().strCertFile,
                        "--https-key", pki.SelfSigned().strKeyFile, "--redirect", "port"});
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
        EXPECT_EQ(login.GetHttpCode(), 301) << c.control;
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
    EXPECT_EQ(SignIn(secure, "bob", "pw").GetServerPublicKeyPin(),
              pki.PublicKeyPin(pki.SelfSigned().strCertFile));

    device.reset();
    const TestPki::KeyPair renewed = pki.MakeSelfSigned("renewed");
    device = start(renewed, httpPort, httpsPort);
    EXPECT_EQ(device->Port(), httpPort);
    HttpClient again = SignIn(secure, "bob", "pw");
    EXPECT_TRUE(again.GetJsonResponse()["success"].ToBoolean());
    EXPECT_EQ(again.GetServerPublicKeyPin(), pki.PublicKeyPin(renewed.strCertFile));
}

TEST(LumoraDeviceFake, ServiceActsOnItsStore) {
    FakeService device("lumora_device_fake.py", {"--account", "bob:pw"});
    const Registered who = Register(device, "bob", "pw");
    auto act = [&](const char* endpoint, std::vector<std::pair<std::string, std::string>> query) {
        query.insert(query.begin(), {{"client_id", who.strClientId}, {"user", "bob"}});
        return Act(device.Url(endpoint), query).GetJsonResponse();
    };

    Json folder = act(kService, {{"act", "create_folder"}, {"parent", "1"}, {"name", "a b+c"}});
    ASSERT_TRUE(folder["success"].ToBoolean());
    EXPECT_EQ(folder["name"].ToString(), "a b+c");
    EXPECT_EQ(folder["type"].ToString(), "folder");
    const std::string folderUid = folder["uid"].ToString();
    Json again = act(kService, {{"act", "create_folder"}, {"parent", "1"}, {"name", "a b+c"}});
    EXPECT_EQ(again["error_code"].ToInt(), 5008);
    EXPECT_EQ(again["error_msg"].ToString(), "add file fail! (-17)");

    // An upload: a session, one chunk by PUT, the finish with its commit.
    Json session = act(kUpload, {{"act", "create_upload_session"}});
    const std::string sessionId = session["session_id"].ToString();
    HttpClient append(device.Url(kUpload));
    append.SetTimeOut(20);
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"client_id", who.strClientId},
                                                          {"user", "bob"},
                                                          {"act", "append_upload_session"},
                                                          {"session_id", sessionId},
                                                          {"offset", "0"},
                                                          {"closed", "1"}}) {
        append.AddQueryString(name, value);
    }
    append.SetHttpMethod("PUT");
    append.AddHeader("Content-Type", "application/octet-stream");
    append.SetPostData("hello");
    append.Perform();
    EXPECT_TRUE(append.GetJsonResponse()["success"].ToBoolean());
    const std::string finishValues = R"({"cursor": {"session_id": ")" + sessionId +
                                     R"(", "offset": 5}, "commit": {"type": "add", "parent": ")" +
                                     folderUid + R"(", "auto_rename": false, "name": "f.txt",
                                     "modifiedtime": 1700000000}})";
    Json file = act(kUpload, {{"act", "finish_upload_session"}, {"request_values", finishValues}});
    ASSERT_TRUE(file["success"].ToBoolean());
    EXPECT_EQ(file["size"].ToInt64(), 5);
    EXPECT_EQ(file["hash"].ToString(), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(file["modifiedtime"].ToInt64(), 1700000000);

    Json listing = act(kService, {{"act", "list_folder"},
                                  {"uid", folderUid},
                                  {"start", "0"},
                                  {"limit", "1000"},
                                  {"recursive", "false"}});
    ASSERT_EQ(listing["data"].GetArraySize(), 1);
    EXPECT_FALSE(listing["has_more"].ToBoolean());
    Json moved =
        act(kService, {{"act", "update_matadata"},
                       {"request_values", R"({"file": {"uid": ")" + file["uid"].ToString() +
                                              R"(", "name": "g.txt", "parent": "1"}})"},
                       {"conflict_act", "none"}});
    EXPECT_EQ(moved["file"]["name"].ToString(), "g.txt");
    EXPECT_EQ(moved["file"]["parent"].ToString(), "1");
    Json changes = act(kService, {{"act", "list_change"}, {"next_page", "0"}, {"limit", "3000"}});
    EXPECT_EQ(changes["changes"].GetArraySize(), 3);
    EXPECT_EQ(changes["next_page"].ToInt64(), 3);
    Json removed =
        act(kService,
            {{"act", "delete"}, {"uid", folderUid}, {"real_delete", "true"}, {"version", "1"}});
    EXPECT_TRUE(removed["file"]["deleted"].ToBoolean());
    EXPECT_EQ(
        act(kService, {{"act", "get_file_metadata"}, {"uid", folderUid}})["error_code"].ToInt(),
        5015);
    EXPECT_EQ(act(kService,
                  {{"act", "list_log"}, {"page", "1"}, {"limit", "1"}})["data"][0]["task_version"]
                  .ToInt64(),
              5);

    // A reply set by control, e.g. the service's error for an entry that exists.
    device.Control("reply", R"j({"act": "finish_upload_session", "body": {"success": false,
                   "error_code": 5009, "error_msg": "add file fail! (-17)"}})j");
    Json refused = act(kUpload, {{"act", "finish_upload_session"}, {"request_values", "{}"}});
    EXPECT_EQ(refused["error_code"].ToInt(), 5009);
    EXPECT_EQ(refused["error_msg"].ToString(), "add file fail! (-17)");

    // The log keeps each act's decoded query in the order sent (the client sorts by name).
    Json requests = device.Requests();
    Json listed = requests[requests.GetArraySize() - 1]["query_pairs"];
    EXPECT_EQ(listed[0][0].ToString(), "act");
    EXPECT_EQ(Field(listed, "request_values"), "{}");
    // Unknown client ids and unknown acts are refused.
    EXPECT_EQ(
        Act(device.Url(kService), {{"client_id", "x"}, {"user", "bob"}, {"act", "get_user_info"}})
            .GetJsonResponse()["error_code"]
            .ToInt(),
        5000);
    HttpClient unknown = Act(device.Url(kService), {{"act", "rename"}});
    EXPECT_EQ(unknown.GetHttpCode(), 404);
}

}  // namespace

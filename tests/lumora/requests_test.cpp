#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/autofd.h"
#include "base/json.h"
#include "base/local_socket.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "lumora_fixture.h"
#include "net/file_media.h"
#include "net/oauth.h"
#include "platform/cgi.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

Json Reply(const std::string& text) {
    return Json::ParseString(text);
}

TEST(ResponseErrorTest, RowsInTheirOrder) {
    EXPECT_NO_THROW(Lumora::ParseResponseError(Reply(R"({"success": true, "error_code": 5000})")));
    try {
        Lumora::ParseResponseError(Reply(
            R"j({"success": false, "error_code": 5009, "error_msg": "add file fail! (-17)"})j"));
        FAIL() << "no error";
    } catch (const LumoraException& e) {
        EXPECT_EQ(e.GetErrorCode(), 5009);
        EXPECT_STREQ(e.what(), "add file fail! (-17)");
    }
    for (int code : {5015, 5020}) {
        EXPECT_THROW(Lumora::ParseResponseError(Reply(R"({"success": false, "error_code": )" +
                                                      std::to_string(code) + "}")),
                     LumoraException);
    }
    struct SystemCase {
        std::string reply;
        int code;
    };
    for (const SystemCase& c :
         {SystemCase{
              R"j({"success": false, "error_code": 5007, "error_msg": "add file fail! (-17)"})j",
              33},
          SystemCase{R"({"success": false, "error_code": 5008})", 17},
          SystemCase{
              R"j({"success": false, "error_code": 5011, "error_msg": "add file fail! (-17)"})j",
              17},
          SystemCase{R"({"success": false, "error_code": 5011, "error_msg": "stale"})",
                     kChangedSinceRead}}) {
        try {
            Lumora::ParseResponseError(Reply(c.reply));
            ADD_FAILURE() << c.reply;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.code) << c.reply;
        }
    }
    try {
        Lumora::ParseResponseError(
            Reply(R"({"success": false, "error_code": 5000, "error_msg": "gone"})"));
        FAIL() << "no error";
    } catch (const AuthFailed& e) {
        EXPECT_STREQ(e.what(), "Session Timeout. gone");
    }
    try {
        Lumora::ParseResponseError(Reply(R"({"success": false, "error_code": 5000})"));
        FAIL() << "no error";
    } catch (const AuthFailed& e) {
        EXPECT_STREQ(e.what(), "Session Timeout. ");
    }
    try {
        Lumora::ParseResponseError(Reply(R"({"success": false, "error_code": 4242})"));
        FAIL() << "no error";
    } catch (const LumoraException&) {
        FAIL() << "wrong type";
    } catch (const std::system_error&) {
        FAIL() << "wrong type";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), " code 4242");
    }
    // The envelope itself is required.
    EXPECT_THROW(Lumora::ParseResponseError(Reply(R"({"error_code": 1})")), std::system_error);
    EXPECT_THROW(Lumora::ParseResponseError(Reply(R"({"success": false})")), std::system_error);
    EXPECT_ANY_THROW(Lumora::ParseResponseError(Reply(R"({"success": "false", "error_code": 1})")));
}

// Answers on the user's manager socket in the manager's place and counts what it was asked.
class StandInManager {
  public:
    // `verify` and `pin` as the manager hands out a LAN https address.
    StandInManager(const std::string& path, std::string url, bool verify = true,
                   std::string pin = "")
        : strUrl(std::move(url)),
          bVerify(verify),
          strPin(std::move(pin)),
          listener(BindLocalSocket(path)) {
        // The user's own, as the manager's socket is: the library connects as the user.
        struct stat folder {};
        const std::string parent = path.substr(0, path.rfind('/'));
        if (geteuid() == 0 && stat(parent.c_str(), &folder) == 0) {
            EXPECT_EQ(chown(path.c_str(), folder.st_uid, folder.st_gid), 0);
        }
        worker = std::thread([this] { Serve(); });
    }
    ~StandInManager() {
        bStop = true;
        worker.join();
    }
    int Count(const std::string& act) {
        std::lock_guard<std::mutex> guard(mutex);
        return mapActs[act];
    }

  private:
    void Serve() {
        while (!bStop) {
            // The library asks as the user, whom the test's own process would turn away.
            if (!IsFDReadyToRead(listener.fd, 100)) continue;
            const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            AutoFD client(fd);
            try {
                Json request = SocketReadJson(client.fd, 2000);
                const std::string act = request.Get("act").ToString();
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    ++mapActs[act];
                }
                Json reply = Json::ParseString(R"({"success": true})");
                if (act == "get_navix_url") {
                    reply.AddObject("url", Json(strUrl));
                    reply.AddObject("verify_ssl", Json(bVerify));
                    if (!strPin.empty()) reply.AddObject("cert_pin", Json(strPin));
                }
                SocketWriteJson(client.fd, reply);
            } catch (const std::exception&) {
                // The start check connects and leaves without a request.
            }
        }
    }

    std::string strUrl;
    bool bVerify;
    std::string strPin;
    AutoFD listener;
    std::atomic<bool> bStop{false};
    std::mutex mutex;
    std::map<std::string, int> mapActs;
    std::thread worker;
};

class RequestsTest : public LumoraTest {
  protected:
    void SetUp() override {
        LumoraTest::SetUp();
        if (IsSkipped()) return;
        MakeOwnedDir(strHome + "/.tarnwell");
        MakeOwnedDir(ConnectionsDir());
        WriteTextFile(TokenPath(), kTokenFile);
        WriteTextFile(dir / "chunk", "0123456789");
        fake = std::make_unique<FakeService>("lumora_device_fake.py");
        fake->AddFault(R"({"path_prefix": "/portal/apis/backupRestore/", "times": -1,
                           "status": 200, "body": {"success": true, "quota": 0, "free": 0, "used": 0}})");
        auth = std::make_unique<LumoraAuth>(strUser, TokenPath());
        auth->load_auth_file();
        auth->SetConnectionInfo("127.0.0.1", fake->Port(), false, true);
        lumora = std::make_unique<Lumora>(*auth, dir.Path());
    }

    struct Act {
        const char* name;
        std::function<HttpClient(Lumora&, File_Media&)> call;
        std::string path;
        std::map<std::string, std::string> params;
        bool recheck;
        long timeout;
    };

    static std::vector<Act> Acts() {
        const std::string service = Lumora::kServicePath;
        const std::string upload = Lumora::kUploadPath;
        Json values = Json::ParseString(R"({"uid": "u1", "name": "n"})");
        const std::string valuesText = values.ToJsonString(false);
        return {
            {"list_change",
             [](Lumora& l, File_Media&) { return l.list_change(12345678901L); },
             service,
             {{"act", "list_change"}, {"next_page", "12345678901"}, {"limit", "3000"}},
             true,
             120},
            {"list_log",
             [](Lumora& l, File_Media&) { return l.list_log(1, 1); },
             service,
             {{"act", "list_log"}, {"page", "1"}, {"limit", "1"}},
             true,
             60},
            {"list_folder",
             [](Lumora& l, File_Media&) { return l.list_folder("f 1&x", 2000); },
             service,
             {{"act", "list_folder"},
              {"uid", "f 1&x"},
              {"start", "2000"},
              {"limit", "1000"},
              {"recursive", "false"}},
             true,
             60},
            {"get_user_info",
             [](Lumora& l, File_Media&) { return l.get_user_info(); },
             service,
             {{"act", "get_user_info"}},
             true,
             60},
            {"get_file_metadata",
             [](Lumora& l, File_Media&) { return l.get_file_metadata("u1"); },
             service,
             {{"act", "get_file_metadata"}, {"uid", "u1"}},
             true,
             60},
            {"delete",
             [](Lumora& l, File_Media&) { return l.delete_file("u1", 3); },
             service,
             {{"act", "delete"}, {"uid", "u1"}, {"real_delete", "true"}, {"version", "3"}},
             false,
             60},
            {"create_folder",
             [](Lumora& l, File_Media&) { return l.create_folder("p", "new"); },
             service,
             {{"act", "create_folder"}, {"parent", "p"}, {"name", "new"}},
             false,
             60},
            {"update_matadata",
             [values](Lumora& l, File_Media&) { return l.update_matadata(values, "rename"); },
             service,
             {{"act", "update_matadata"},
              {"request_values", valuesText},
              {"conflict_act", "rename"}},
             false,
             60},
            {"update_matadata without a conflict act",
             [values](Lumora& l, File_Media&) { return l.update_matadata(values, ""); },
             service,
             {{"act", "update_matadata"}, {"request_values", valuesText}},
             false,
             60},
            {"create_upload_session",
             [](Lumora& l, File_Media&) { return l.create_upload_session(); },
             upload,
             {{"act", "create_upload_session"}},
             true,
             0},
            {"append_upload_session",
             [](Lumora& l, File_Media& m) { return l.append_upload_session("s1", 4096, true, m); },
             upload,
             {{"act", "append_upload_session"},
              {"session_id", "s1"},
              {"offset", "4096"},
              {"closed", "1"}},
             false,
             0},
            {"finish_upload_session",
             [values](Lumora& l, File_Media&) { return l.finish_upload_session(values); },
             upload,
             {{"act", "finish_upload_session"}, {"request_values", valuesText}},
             false,
             60},
        };
    }

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<LumoraAuth> auth;
    std::unique_ptr<Lumora> lumora;
};

TEST_F(RequestsTest, EachActSendsExactlyItsParameters) {
    LogCapture log;
    for (const Act& act : Acts()) {
        fake->ClearRequests();
        File_Media media(dir / "chunk", File_Media::Read);
        HttpClient client = act.call(*lumora, media);
        EXPECT_EQ(client.GetHttpCode(), 200) << act.name;
        Json requests = fake->Requests();
        ASSERT_EQ(requests.GetArraySize(), 1) << act.name;
        EXPECT_EQ(requests[0].Get("path").ToString(), act.path) << act.name;
        std::map<std::string, std::string> sent;
        Cgi_Decode_Form(requests[0].Get("query").ToString(), sent);
        std::map<std::string, std::string> expected = act.params;
        expected["client_id"] = "cid-secret-1";
        expected["user"] = "A";
        EXPECT_EQ(sent, expected) << act.name;
        EXPECT_EQ(client.GetTimeOut(), act.timeout) << act.name;
    }
    EXPECT_EQ(log.Text().find("cid-secret-1"), std::string::npos) << log.Text();
}

TEST_F(RequestsTest, TheChunkFollowsTheHeadAtOnce) {
    // Large enough that the transfer library would otherwise wait for "100 Continue".
    const std::string chunk(2 * 1024 * 1024, 'c');
    WriteTextFile(dir / "chunk", chunk);
    File_Media media(dir / "chunk", File_Media::Read);
    fake->ClearRequests();
    lumora->append_upload_session("s1", 0, false, media);
    Json request = fake->Requests()[0];
    EXPECT_EQ(request.Get("method").ToString(), "PUT");
    EXPECT_EQ(fake->RequestBody(0), chunk);
    std::map<std::string, std::string> headers;
    for (int i = 0; i < request.Get("headers").GetArraySize(); ++i) {
        Json pair = request.Get("headers")[i];
        std::string name = pair[0].ToString();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        headers[name] = pair[1].ToString();
    }
    EXPECT_EQ(headers.count("expect"), 0u);
    EXPECT_EQ(headers["content-type"], "application/octet-stream");
    EXPECT_EQ(headers["content-length"], std::to_string(chunk.size()));
}

TEST_F(RequestsTest, OnlyTheMarkedActsHaveTheAddressCheckedAfterATransportFailure) {
    const int closed = fake->Port();
    fake->Stop();
    StandInManager manager(strHome + "/.tarnwell/navix_socket",
                           "http://127.0.0.1:" + std::to_string(closed));
    auth->SetNavix("DEVICE-1");
    for (const Act& act : Acts()) {
        const int before = manager.Count("check_navix_url");
        File_Media media(dir / "chunk", File_Media::Read);
        EXPECT_THROW(act.call(*lumora, media), HttpException) << act.name;
        EXPECT_EQ(manager.Count("check_navix_url") - before, act.recheck ? 1 : 0) << act.name;
    }
    EXPECT_GE(manager.Count("get_navix_url"), 12);
}

TEST_F(RequestsTest, ABaseUrlThatCannotBeHadIsATransportFailure) {
    auth->SetNavix("localhost");
    ASSERT_EQ(unlink((app.EtcPath() + "/platform.json").c_str()), 0);
    try {
        lumora->get_user_info();
        FAIL() << "no error";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.GetCode(), 0);
        EXPECT_NE(std::string(e.what()).find("Get_Lighttpd_Options failed."), std::string::npos);
    }
}

// Cancelling a sign-in unregisters at the target whatever it answers; only a target that
// cannot be reached is an error.
TEST_F(RequestsTest, RevokeIgnoresTheTargetsAnswer) {
    fake->ClearRequests();
    LogCapture log;
    for (const char* fault : {R"({"status": 404, "body": "not here"})",
                              R"({"status": 500, "body": {"success": false, "error_code": 5000}})",
                              R"({"status": 200, "body": "no json"})"}) {
        fake->ClearFaults();
        fake->AddFault(fault);
        EXPECT_NO_THROW(auth->Revoke_Token()) << fault;
    }
    Json requests = fake->Requests();
    ASSERT_EQ(requests.GetArraySize(), 3);
    std::map<std::string, std::string> sent;
    Cgi_Decode_Form(requests[0].Get("query").ToString(), sent);
    EXPECT_EQ(sent, (std::map<std::string, std::string>{
                        {"act", "device_logout"}, {"user", "A"}, {"client_id", "cid-secret-1"}}));
    EXPECT_EQ(requests[0].Get("path").ToString(), Lumora::kServicePath);
    EXPECT_NE(log.Text().find("Revoke A\n"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("cid-secret-1"), std::string::npos) << log.Text();

    fake->Stop();
    EXPECT_THROW(auth->Revoke_Token(), HttpException);
}

class RequestsTlsTest : public RequestsTest {
  protected:
    void StartHttps(const TestPki::KeyPair& keys) {
        FakeService::Listener listener;
        listener.strCertFile = keys.strCertFile;
        listener.strKeyFile = keys.strKeyFile;
        https = std::make_unique<FakeService>("lumora_device_fake.py", listener);
        https->AddFault(R"({"path_prefix": "/portal/apis/backupRestore/", "times": -1,
                            "status": 200, "body": {"success": true, "quota": 0, "free": 0, "used": 0}})");
    }

    TestPki pki;
    std::unique_ptr<FakeService> https;
};

TEST_F(RequestsTlsTest, AKeyRecordedForTheSavedTargetIsSavedAtOnce) {
    StartHttps(pki.SelfSigned());
    Json file = Json::ParseString(kTokenFile);
    file.AddObject("address", Json("127.0.0.1"));
    file.AddObject("port", Json(https->Port()));
    file.AddObject("is_https", Json(true));
    file.AddObject("verify_ssl", Json(false));
    WriteTextFile(TokenPath(), file.ToJsonString(false));
    LumoraAuth loaded(strUser, TokenPath());
    loaded.load_auth_file();
    Lumora driver(loaded, dir.Path());
    driver.get_user_info();

    const std::string pin = pki.PublicKeyPin(pki.SelfSigned().strCertFile);
    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_EQ(stored.GetCertPin(), pin);
    EXPECT_EQ(stored.GetPort(), https->Port());
}

// A target entered anew is probed before its caller saves it: neither a target that does not
// answer nor one that answers with an error reaches the token file, though the second
// showed a key.
TEST_F(RequestsTlsTest, ATargetSetAnewIsNotSavedByItsProbe) {
    StartHttps(pki.SelfSigned());
    https->ClearFaults();
    https->AddFault(R"({"path_prefix": "/portal/apis/backupRestore/", "times": -1,
                        "status": 200, "body": {"success": false, "error_code": 5000}})");
    const int closed = fake->Port();
    fake->Stop();
    auth->load_auth_file();

    auth->SetConnectionInfo("127.0.0.1", closed, true, false);
    EXPECT_THROW(lumora->get_user_info(), HttpException);
    auth->SetConnectionInfo("127.0.0.1", https->Port(), true, false);
    EXPECT_THROW(Lumora::ParseResponseError(lumora->get_user_info().GetJsonResponse()), AuthFailed);
    EXPECT_EQ(auth->GetCertPin(), pki.PublicKeyPin(pki.SelfSigned().strCertFile));
    EXPECT_EQ(ReadTextFile(TokenPath()), kTokenFile);

    // The caller keeps the target that proved good, with its key.
    auth->save_auth_file();
    LumoraAuth stored(strUser, TokenPath());
    stored.load_auth_file();
    EXPECT_EQ(stored.GetPort(), https->Port());
    EXPECT_EQ(stored.GetCertPin(), auth->GetCertPin());
}

TEST_F(RequestsTlsTest, ANavixAddressIsHeldToTheManagersPin) {
    StartHttps(pki.SelfSigned());
    const std::string url = "https://127.0.0.1:" + std::to_string(https->Port());
    const std::string pin = pki.PublicKeyPin(pki.SelfSigned().strCertFile);
    auth->SetNavix("DEVICE-1");
    {
        StandInManager manager(strHome + "/.tarnwell/navix_socket", url, false, pin);
        EXPECT_EQ(lumora->get_user_info().GetHttpCode(), 200);
    }
    // The connection keeps the key it met the device with.
    EXPECT_EQ(auth->to_json().Get("cert_pin").ToString(), pin);

    // A manager that hands out another key for the device (its record replaced meanwhile)
    // is not followed: the connection's own key holds.
    {
        StandInManager manager(strHome + "/.tarnwell/navix_socket", url, false,
                               pki.PublicKeyPin(pki.Server().strCertFile));
        try {
            lumora->get_user_info();
            FAIL() << "no error";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.GetCode(), CURLE_SSL_PINNEDPUBKEYNOTMATCH);
            EXPECT_STREQ(e.what(), "the other device's key changed");
        }
    }
    // The server at the address shows another key than the one handed out with it.
    https.reset();
    StartHttps(pki.Server());
    const std::string moved = "https://127.0.0.1:" + std::to_string(https->Port());
    StandInManager manager(strHome + "/.tarnwell/navix_socket", moved, false, pin);
    try {
        lumora->get_user_info();
        FAIL() << "no error";
    } catch (const HttpException& e) {
        EXPECT_STREQ(e.what(), "the other device's key changed");
    }
    EXPECT_EQ(https->Requests().GetArraySize(), 0);
}

}  // namespace

// Two first requests in flight at once: the one that records the key wins, and a reply from a
// server with another key is refused although its request went out without a pin.
TEST_F(RequestsTlsTest, AFirstRequestThatMetAnotherKeyIsRefused) {
    StartHttps(pki.SelfSigned());
    const TestPki::KeyPair other = pki.MakeSelfSigned("other");
    FakeService::Listener listener;
    listener.strCertFile = other.strCertFile;
    listener.strKeyFile = other.strKeyFile;
    FakeService impostor("lumora_device_fake.py", listener);
    auth->SetConnectionInfo("127.0.0.1", https->Port(), true, false);
    auth->save_auth_file();

    auto unpinned = [&](const FakeService& server) {
        HttpClient client("https://127.0.0.1:" + std::to_string(server.Port()) +
                          "/portal/apis/login.cgi?act=identify&message=x");
        client.VerifySSL(false);
        client.Perform();
        return client;
    };
    HttpClient first = unpinned(*https);
    HttpClient second = unpinned(impostor);
    EXPECT_TRUE(auth->NotePeerKey(first));
    try {
        auth->NotePeerKey(second);
        FAIL() << "no error";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.GetCode(), CURLE_SSL_PINNEDPUBKEYNOTMATCH);
    }
    EXPECT_EQ(auth->GetCertPin(), pki.PublicKeyPin(pki.SelfSigned().strCertFile));
    // The same server again is no news.
    EXPECT_FALSE(auth->NotePeerKey(unpinned(*https)));
}

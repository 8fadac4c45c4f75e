#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/json.h"
#include "lumora/lumora_auth.h"
#include "lumora_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

class CredentialTest : public LumoraTest {
  protected:
    void WriteToken(const std::string& text) {
        if (access(ConnectionsDir().c_str(), F_OK) != 0) {
            MakeOwnedDir(strHome + "/.tarnwell");
            MakeOwnedDir(ConnectionsDir());
        }
        WriteTextFile(TokenPath(), text);
    }

    // The usual token file with the keys of `patch` (a JSON object) added or replaced.
    void WritePatchedToken(const std::string& patch) {
        Json doc = Json::ParseString(kTokenFile);
        Json keys = Json::ParseString(patch);
        json_object* node = keys.GetJsonC();
        json_object_object_foreach(node, name, value) {
            doc.AddObject(name, Json(json_object_get(value)));
        }
        json_object_put(node);
        WriteToken(doc.ToJsonString(false));
    }
};

TEST_F(CredentialTest, TokenFileRoundTripsWithTheTenKeysInOrder) {
    WriteToken(kTokenFile);
    LumoraAuth auth(strUser, TokenPath());
    LogCapture log;
    auth.load_auth_file();
    EXPECT_EQ(auth.Get_AccessToken(), "cid-secret-1");
    EXPECT_EQ(auth.Get_Account_ID(), "A@7");
    EXPECT_EQ(auth.GetAddress(), "10.0.0.5");
    EXPECT_EQ(auth.GetPort(), 8000);
    EXPECT_EQ(auth.GetHostname(), "peer");
    EXPECT_TRUE(auth.IsVerifySSL());
    EXPECT_FALSE(auth.IsHttps());
    EXPECT_EQ(auth.to_json().ToJsonString(false),
              Json::ParseString(kTokenFile).ToJsonString(false));
    // The client id is the access token.
    EXPECT_EQ(log.Text().find("cid-secret-1"), std::string::npos) << log.Text();

    auth.save_auth_file();
    LumoraAuth again(strUser, TokenPath());
    again.load_auth_file();
    EXPECT_EQ(again.to_json().ToJsonString(false), auth.to_json().ToJsonString(false));
    struct stat st {};
    ASSERT_EQ(stat(TokenPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
}

TEST_F(CredentialTest, EachMissingKeyOrWrongTypeRefusesTheFile) {
    for (const char* key : {"address", "port", "navix", "is_https", "account", "task_id",
                            "client_id", "hostname", "verify_ssl"}) {
        Json doc = Json::ParseString(kTokenFile);
        json_object* node = doc.GetJsonC();
        json_object_object_del(node, key);
        json_object_put(node);
        WriteToken(doc.ToJsonString(false));
        LumoraAuth auth(strUser, TokenPath());
        EXPECT_THROW(auth.load_auth_file(), std::system_error) << key;
    }
    for (const char* wrong : {R"("is_https": "false")", R"("client_id": 5)"}) {
        WritePatchedToken(std::string("{") + wrong + "}");
        LumoraAuth auth(strUser, TokenPath());
        EXPECT_ANY_THROW(auth.load_auth_file()) << wrong;
    }
}

// The token file is the user's to write, and root's programs send the account's requests to
// the target it names: a target that the sign-in form would refuse is refused on every load,
// before anything is asked of it.
TEST_F(CredentialTest, ATargetTheFormWouldRefuseRefusesTheFile) {
    struct Case {
        const char* patch;
        const char* refused;  // the field at fault, "" when the file is good
    };
    const Case cases[] = {
        {R"({"address": "127.0.0.1:1/ssrf-probe/anything?q="})", "address"},
        {R"({"address": "user@10.0.0.5"})", "address"},
        {R"({"address": "10.0.0.5/portal"})", "address"},
        {R"({"address": ""})", "address"},
        {R"({"address": "[::1"})", "address"},
        {R"({"port": 0})", "port"},
        {R"({"port": 65536})", "port"},
        {R"({"navix": "dev/../x", "address": ""})", "navix"},
        {R"({"navix": "u@dev", "address": ""})", "navix"},
        {R"({"address": "nas.example"})", ""},
        {R"({"address": "[fe80::1]", "port": 65535})", ""},
        {R"({"navix": "DEVICE-1", "address": ""})", ""},
        {R"({"navix": "localhost", "address": "127.0.0.1", "port": 0})", ""},
    };
    for (const Case& c : cases) {
        WritePatchedToken(c.patch);
        LumoraAuth auth(strUser, TokenPath());
        if (*c.refused == '\0') {
            EXPECT_NO_THROW(auth.load_auth_file()) << c.patch;
            continue;
        }
        try {
            auth.Revoke_Token();
            ADD_FAILURE() << "no error: " << c.patch;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL) << c.patch << " (" << c.refused << ")";
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.patch << ": " << e.what();
        }
        // Nothing of the file was taken.
        EXPECT_EQ(auth.GetAddress(), "") << c.patch;
        EXPECT_EQ(auth.GetNavix(), "") << c.patch;
    }
}

TEST_F(CredentialTest, APinnedKeyIsKeptOnlyWhenHeld) {
    std::string withPin = kTokenFile;
    withPin.insert(withPin.size() - 1, R"(, "cert_pin": "sha256//AAAA")");
    WriteToken(withPin);
    LumoraAuth auth(strUser, TokenPath());
    auth.load_auth_file();
    EXPECT_EQ(auth.GetCertPin(), "sha256//AAAA");
    Json written = auth.to_json();
    EXPECT_EQ(written.Get("cert_pin").ToString(), "sha256//AAAA");

    // Entering the target again accepts whatever key the device shows next.
    auth.SetConnectionInfo("10.0.0.5", 8000, true, false);
    EXPECT_EQ(auth.GetCertPin(), "");
    EXPECT_FALSE(auth.to_json().Has("cert_pin"));
}

TEST_F(CredentialTest, UrlOfEachKindOfTarget) {
    {
        LumoraAuth auth(strUser, TokenPath());
        EXPECT_TRUE(auth.IsVerifySSL());
        auth.SetConnectionInfo("10.0.0.5", 8000, false, true);
        EXPECT_EQ(auth.Get_URL(), "http://10.0.0.5:8000");
        auth.SetConnectionInfo("nas.example", 8001, true, false);
        EXPECT_EQ(auth.Get_URL(), "https://nas.example:8001");
    }
    struct Case {
        std::string extra;
        std::string url;
    };
    for (const Case& c :
         {Case{R"(, "http_port": 8080, "https_port": 8443)", "https://127.0.0.1:8443"},
          Case{R"(, "http_port": 8080, "https_port": 0)", "http://127.0.0.1:8080"}}) {
        WritePlatform(c.extra);
        LumoraAuth auth(strUser, TokenPath());
        auth.SetNavix("localhost");
        EXPECT_EQ(auth.Get_URL(), c.url) << c.extra;
        EXPECT_EQ(auth.GetAddress(), "127.0.0.1");
    }
}

TEST_F(CredentialTest, LocalWebServerOptionsUnavailable) {
    LumoraAuth auth(strUser, TokenPath());
    auth.SetNavix("localhost");
    ASSERT_EQ(unlink((app.EtcPath() + "/platform.json").c_str()), 0);
    try {
        auth.Get_URL();
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Get_Lighttpd_Options failed."), std::string::npos);
    }
}

TEST_F(CredentialTest, NothingSetAndNoFileIsTheLoadError) {
    LumoraAuth auth(strUser, TokenPath());
    EXPECT_THROW(auth.Get_URL(), std::system_error);
}

TEST_F(CredentialTest, ADirectAddressReplacesTheNavixId) {
    LumoraAuth auth(strUser, TokenPath());
    auth.SetNavix("DEVICE-1");
    auth.SetConnectionInfo("10.0.0.5", 8000, false, true);
    EXPECT_EQ(auth.GetNavix(), "");
    EXPECT_EQ(auth.Get_URL(), "http://10.0.0.5:8000");
    // The other way round the direct fields stay, unused while the id is set.
    auth.SetNavix("localhost");
    EXPECT_EQ(auth.GetPort(), 8000);
}

}  // namespace

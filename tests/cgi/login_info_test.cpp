// "get_login_info" and "reset_authorize" through the web server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cgi/checks.h"
#include "dropbox/dropbox_oauth.h"
#include "net/http_client.h"
#include "signin_fixture.h"

namespace {

using LoginInfo = SignInTest;
using ResetAuthorize = SignInTest;

constexpr const char* kPendingGoogle =
    R"({ "login_status": { "service_type": "googledrive", "connection_setting": )";

TEST_F(LoginInfo, AddressesCarryAStateOfTheirOwnPerSession) {
    const Json reply = AskLoginInfo("session-one");
    EXPECT_EQ(
        reply.ToJsonString(false).rfind(
            R"({ "login": false, "login_info": { "googledrive": { "import": false, "login_url": ")",
            0),
        0u)
        << reply.ToJsonString(false);
    EXPECT_TRUE(reply["success"].ToBoolean());
    ASSERT_EQ(reply["login_info"].GetObjectSize(), 5) << "only services with a row";
    const std::string url = reply["login_info"]["googledrive"]["login_url"].ToString();
    const std::string prefix = fake->Url("/o/oauth2/v2/auth") + "?response_type=code&client_id=";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_TRUE(std::regex_search(
        url,
        std::regex("&access_type=offline&state=service_type%3Dgoogledrive%26id%3D[0-9a-f]{32}$")))
        << url;

    const Json oneDrive = reply["login_info"]["onedrive"];
    EXPECT_FALSE(oneDrive["import"].ToBoolean());
    const std::string oneDriveUrl = oneDrive["login_url"].ToString();
    EXPECT_EQ(oneDriveUrl.rfind(fake->Url("/common/oauth2/v2.0/authorize") + "?", 0), 0u)
        << oneDriveUrl;
    EXPECT_TRUE(std::regex_search(
        oneDriveUrl, std::regex("&response_mode=query&prompt=select_account&state=service_type%"
                                "3Donedrive%26id%3D[0-9a-f]{32}$")))
        << oneDriveUrl;
    EXPECT_NE(StateOf(oneDriveUrl), StateOf(url));

    const Json dropbox = reply["login_info"]["dropbox"];
    EXPECT_FALSE(dropbox["import"].ToBoolean());
    const std::string dropboxUrl = dropbox["login_url"].ToString();
    EXPECT_EQ(dropboxUrl.rfind(fake->Url("/oauth2/authorize") + "?response_type=code&client_id=" +
                                   DropboxFakeClient::kClientId + "&",
                               0),
              0u)
        << dropboxUrl;
    // Without offline access the service would hand out only tokens that die within hours.
    EXPECT_TRUE(std::regex_search(
        dropboxUrl, std::regex("&force_reapprove=true&token_access_type=offline&state=service_"
                               "type%3Ddropbox%26id%3D[0-9a-f]{32}$")))
        << dropboxUrl;
    EXPECT_NE(StateOf(dropboxUrl), StateOf(url));
    EXPECT_NE(StateOf(dropboxUrl), StateOf(oneDriveUrl));

    // No older application of this service kept a setup to import.
    const Json baidu = reply["login_info"]["baidu"];
    EXPECT_FALSE(baidu.Has("import")) << baidu.ToJsonString(false);
    const std::string baiduUrl = baidu["login_url"].ToString();
    EXPECT_EQ(baiduUrl.rfind(fake->Url("/oauth/2.0/authorize") + "?response_type=code&client_id=" +
                                 BaiduFakeClient::kClientId + "&scope=basic,netdisk&",
                             0),
              0u)
        << baiduUrl;
    EXPECT_TRUE(
        std::regex_search(baiduUrl, std::regex("&state=service_type%3Dbaidu%26id%3D[0-9a-f]{32}$")))
        << baiduUrl;
    EXPECT_NE(StateOf(baiduUrl), StateOf(url));
    EXPECT_NE(StateOf(baiduUrl), StateOf(dropboxUrl));

    // Yandex shows its consent page every time, so that another account can be chosen.
    const Json yandex = reply["login_info"]["yandex"];
    EXPECT_FALSE(yandex["import"].ToBoolean());
    const std::string yandexUrl = yandex["login_url"].ToString();
    EXPECT_EQ(yandexUrl.rfind(fake->Url("/authorize") + "?response_type=code&client_id=" +
                                  YandexFakeClient::kClientId + "&",
                              0),
              0u)
        << yandexUrl;
    EXPECT_TRUE(std::regex_search(
        yandexUrl,
        std::regex("&force_confirm=yes&state=service_type%3Dyandex%26id%3D[0-9a-f]{32}$")))
        << yandexUrl;
    EXPECT_NE(StateOf(yandexUrl), StateOf(url));
    EXPECT_NE(StateOf(yandexUrl), StateOf(baiduUrl));

    // One session's addresses stay the same; another session's differ.
    EXPECT_EQ(DriveState("session-one"), StateOf(url));
    EXPECT_NE(DriveState("session-two"), StateOf(url));
    EXPECT_NE(StateOf(url), GetSHA1("session-one"));

    // The states are root's alone and hold no session id.
    struct stat st;
    ASSERT_EQ(stat((RunDir() + "/tarnwell_signin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(RunDir() + "/tarnwell_signin")) {
        EXPECT_EQ(ReadTextFile(entry.path()).find("session-"), std::string::npos);
    }

    EXPECT_EQ(Ask({{"act", "get_login_info"}}),
              "{ \"success\": false, \"detail_msg\": \"sid: Invalid argument\", \"error_code\": "
              "5401, \"error_msg\": \"Invalid argument\" }");
}

// A device registered with one service only still offers that one.
TEST_F(LoginInfo, AServiceWithoutAClientRegistrationIsLeftOut) {
    WriteTextFile(app.EtcPath() + "/services.json", DriveServicesJson(*fake));
    const Json reply = AskLoginInfo("s");
    EXPECT_TRUE(reply["success"].ToBoolean()) << reply.ToJsonString(false);
    EXPECT_TRUE(reply["login_info"].Has("googledrive"));
    EXPECT_FALSE(reply["login_info"].Has("onedrive"));
    EXPECT_FALSE(reply["login_info"].Has("dropbox"));
    EXPECT_FALSE(reply["login_info"].Has("baidu"));
    EXPECT_FALSE(reply["login_info"].Has("yandex"));
}

TEST_F(LoginInfo, AnOlderApplicationIsOfferedForImport) {
    constexpr const char* kSettings =
        R"({"upload_limit": 0, "download_limit": 0, "local_root": "/home/x",
            "size_limit": 0, "upload": true, "download": true, "delete_remote": true,
            "delete_local": true, "filter_extname": [], "user_def_extname": [],
            "filter_path": []})";
    MakeOwnedDir(strHome + "/.tarnwell-googledrive");
    WriteOwned(strHome + "/.tarnwell-googledrive/auth.json", R"({"access_token": "x"})");
    WriteOwned(strHome + "/.tarnwell-googledrive/sync_setting", kSettings);
    // The older Dropbox application kept its token as one JSON string, under other names.
    MakeOwnedDir(strHome + "/.tarnwell-dropbox");
    WriteOwned(strHome + "/.tarnwell-dropbox/access_token.json", R"("older-long-lived")");
    WriteOwned(strHome + "/.tarnwell-dropbox/setting.json", kSettings);
    const Json info = AskLoginInfo("s")["login_info"];
    EXPECT_TRUE(info["googledrive"]["import"].ToBoolean());
    EXPECT_TRUE(info["dropbox"]["import"].ToBoolean());
    EXPECT_FALSE(info["onedrive"]["import"].ToBoolean());
}

TEST_F(LoginInfo, APendingSignInIsProposedUnlessItsAccountHasAConnection) {
    WriteOwned(PendingPath(), Token("new@example.com"));
    std::string reply = Ask({{"act", "get_login_info"}, {"sid", "s"}});
    EXPECT_EQ(reply.rfind(kPendingGoogle, 0), 0u) << reply;
    const Json parsed = Json::ParseString(reply);
    EXPECT_EQ(parsed["login_status"]["connection_setting"]["connection_name"].ToString(),
              "Google Drive");
    EXPECT_TRUE(parsed["login"].ToBoolean());
    EXPECT_TRUE(parsed["success"].ToBoolean());

    // A connection whose token cannot be read: as if nothing were pending.
    MakeOwnedDir(ConnDir(2));
    vecConnections.push_back(2);
    ConnectionConf broken;
    broken.iConnectionID = 2;
    ConnectionConf::SetUserConnection(broken, strUser);
    MakeOwnedDir(ConnDir(2) + "/login.oauth");
    EXPECT_FALSE(AskLoginInfo("s")["login"].ToBoolean());

    // The same account already signed in: refused, the pending sign-in kept.
    std::filesystem::remove_all(ConnDir(2));
    MakeConnection(1, Token("new@example.com"));
    EXPECT_EQ(Ask({{"act", "get_login_info"}, {"sid", "s"}}),
              "{ \"success\": false, \"error_code\": 5008, \"error_msg\": \"Account Exist.\" }");
    EXPECT_TRUE(std::filesystem::exists(PendingPath()));

    // Another account of the same service is no conflict.
    WriteOwned(PendingPath(), Token("other@example.com"));
    reply = Ask({{"act", "get_login_info"}, {"sid", "s"}});
    EXPECT_EQ(reply.rfind(kPendingGoogle, 0), 0u) << reply;
}

// Yandex Disk serves only some kinds of account: a sign-in of another kind is revoked and
// forgotten, and the page is told why.
TEST_F(LoginInfo, APendingYandexSignInOfARefusedAccountKindIsRevokedAndDropped) {
    auto yandex = StartYandexFake();
    Json services = Json::ParseFromFile(app.EtcPath() + "/services.json");
    services.AddObject("yandex", Json::ParseString(YandexServicesJson(*yandex))["yandex"]);
    WriteTextFile(app.EtcPath() + "/services.json", services.ToJsonString(true));
    const auto pendingToken = [&] {
        const Json reply = Json::ParseString(YandexFakeTokenReply(*yandex));
        Json token;
        token.AddObject("access_token", reply["access_token"]);
        token.AddObject("refresh_token", reply["refresh_token"]);
        token.AddObject("expires_at", Json(static_cast<int64_t>(time(nullptr)) + 3600));
        token.AddObject("service_type", Json("yandex"));
        token.AddObject("account_id", Json("nas.owner"));
        return std::make_pair(token.ToJsonString(false), reply["access_token"].ToString());
    };

    // An account the service serves is proposed as any other.
    WriteOwned(PendingPath(), pendingToken().first);
    Json reply = AskLoginInfo("s");
    EXPECT_TRUE(reply["login"].ToBoolean()) << reply.ToJsonString(false);
    EXPECT_EQ(reply["login_status"]["service_type"].ToString(), "yandex");
    EXPECT_EQ(reply["login_status"]["connection_setting"]["connection_name"].ToString(), "Yandex");
    EXPECT_TRUE(std::filesystem::exists(PendingPath()));

    const auto [token, access] = pendingToken();
    WriteOwned(PendingPath(), token);
    YandexFakeRefuseAccount(*yandex);
    yandex->ClearRequests();
    const std::string refused = Ask({{"act", "get_login_info"}, {"sid", "s"}});
    reply = Json::ParseString(refused);
    EXPECT_FALSE(reply["success"].ToBoolean()) << refused;
    EXPECT_EQ(reply["error_code"].ToInt(), 5016) << refused;
    EXPECT_FALSE(std::filesystem::exists(PendingPath()));
    // The token went back to the service: it opens nothing any more.
    const Json log = yandex->Requests();
    int revocations = 0;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["path"].ToString() == "/revoke_token") ++revocations;
    }
    EXPECT_EQ(revocations, 1) << log.ToJsonString(false);
    YandexFakeRefuseAccount(*yandex, false);
    HttpClient info(yandex->Url("/info"));
    info.AddHeader("Authorization", "OAuth " + access);
    info.Perform();
    EXPECT_EQ(info.GetHttpCode(), 401);

    // Nothing pending any more: the addresses for a new sign-in.
    reply = AskLoginInfo("s");
    EXPECT_FALSE(reply["login"].ToBoolean());
    EXPECT_TRUE(reply["login_info"].Has("yandex"));
}

TEST_F(ResetAuthorize, RefusesAConnectionIdBelowOne) {
    for (const char* id : {"0", "-1", "abc"}) {
        EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", id}}),
                  "{ \"success\": false, \"detail_msg\": \"connection_id: Invalid argument\", "
                  "\"error_code\": 5401, \"error_msg\": \"Invalid argument\" }")
            << id;
    }
}

TEST_F(ResetAuthorize, ReplacesTheTokenOfTheSameAccountAndRestartsTheDaemon) {
    MakeConnection(1, Token("owner@example.com", "old"));
    StartConnectionDaemon(strUser, 1);
    const std::string firstPid = ReadTextFile(ConnDir(1) + "/pid");

    constexpr const char* kWaiting = "{ \"status\": \"waiting\", \"success\": true }";
    EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", "1"}}), kWaiting)
        << "nothing pending yet";
    EXPECT_EQ(ReadTextFile(ConnDir(1) + "/pid"), firstPid);
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));

    WriteOwned(PendingPath(), Token("intruder@example.com", "new"));
    EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", "1"}}),
              "{ \"success\": false, \"error_code\": 5603, \"error_msg\": \"Account ID or "
              "service not match.\" }");
    EXPECT_TRUE(std::filesystem::exists(PendingPath()));
    EXPECT_EQ(ReadTextFile(ConnDir(1) + "/pid"), firstPid);

    EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", "2"}}), kWaiting)
        << "no such connection";

    WriteOwned(PendingPath(), Token("owner@example.com", "new"));
    EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", "1"}}),
              "{ \"status\": \"finish\", \"success\": true }");
    EXPECT_FALSE(std::filesystem::exists(PendingPath()));
    EXPECT_EQ(Json::ParseFromFile(ConnDir(1) + "/login.oauth")["access_token"].ToString(), "new");
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_NE(ReadTextFile(ConnDir(1) + "/pid"), firstPid);
}

// A Dropbox account that moved to another team space has another root: the connection's
// tasks name their folders from the old one, so its token is not replaced.
TEST_F(ResetAuthorize, ADropboxSignInIsTakenOnlyUnderTheSameRootNamespace) {
    auto dropbox = StartDropboxFake();
    Json services = Json::ParseFromFile(app.EtcPath() + "/services.json");
    services.AddObject("dropbox", Json::ParseString(DropboxServicesJson(*dropbox))["dropbox"]);
    WriteTextFile(app.EtcPath() + "/services.json", services.ToJsonString(true));
    // A token file of a sign-in through the fake as the account now stands.
    const auto signIn = [&] {
        DropboxOauth oauth("root", dir / "dropbox.oauth");
        oauth.Login(DropboxFakeCode(*dropbox));
        return oauth.to_json().ToJsonString(false);
    };
    const auto teamRoot = [&](const char* root, const char* home) {
        dropbox->Control("dropbox/account", std::string(R"({"team": true, "home_path": "/Ann", )") +
                                                R"("root_namespace_id": ")" + root +
                                                R"(", "home_namespace_id": ")" + home + "\"}");
    };
    teamRoot("7001", "7002");
    const std::string connected = signIn();
    ASSERT_EQ(Json::ParseString(connected)["root_namespace_id"].ToString(), "7001");
    MakeConnection(1, connected);
    StartConnectionDaemon(strUser, 1);
    const std::string firstPid = ReadTextFile(ConnDir(1) + "/pid");

    const std::string otherService = Token(Json::ParseString(connected)["account_id"].ToString());
    teamRoot("8001", "8002");
    const std::string otherTeam = signIn();
    dropbox->Control(
        "dropbox/account",
        R"({"team": false, "root_namespace_id": "9001", "home_namespace_id": "9001"})");
    const std::string personal = signIn();
    const std::string kOtherAccount =
        "{ \"success\": false, \"error_code\": 5603, \"error_msg\": \"Account ID or service not "
        "match.\" }";
    const std::string kOtherRoot =
        "{ \"success\": false, \"error_code\": 5603, \"error_msg\": \"Root Namespace ID isn't "
        "match.\" }";
    const struct {
        const char* what;
        const std::string& pending;
        const std::string& reply;
    } refused[] = {
        {"another service", otherService, kOtherAccount},
        {"another team space", otherTeam, kOtherRoot},
        {"the personal space", personal, kOtherRoot},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        WriteOwned(PendingPath(), c.pending);
        EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", "1"}}), c.reply);
        EXPECT_TRUE(std::filesystem::exists(PendingPath()));
        EXPECT_EQ(ReadTextFile(ConnDir(1) + "/login.oauth"), connected);
        EXPECT_EQ(ReadTextFile(ConnDir(1) + "/pid"), firstPid);
    }

    // Signed in again within the first team space: the new token serves the connection.
    teamRoot("7001", "7002");
    const std::string renewed = signIn();
    WriteOwned(PendingPath(), renewed);
    EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", "1"}}),
              "{ \"status\": \"finish\", \"success\": true }");
    EXPECT_FALSE(std::filesystem::exists(PendingPath()));
    const Json taken = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    EXPECT_EQ(taken["access_token"].ToString(),
              Json::ParseString(renewed)["access_token"].ToString());
    EXPECT_EQ(taken["root_namespace_id"].ToString(), "7001");
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_NE(ReadTextFile(ConnDir(1) + "/pid"), firstPid);
}

TEST_F(ResetAuthorize, AConnectionFolderLinkedElsewhereIsNotWrittenThrough) {
    // Another user's connection that the test user may read but not change.
    const std::string victim = dir / "victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    WriteTextFile(victim + "/login.oauth", Token("owner@example.com", "victims"));
    WriteTextFile(victim + "/connection.conf",
                  R"({"connection_id": 1, "connection_name": "v", "upload_bw": 0, )"
                  R"("download_bw": 0, "log_size": 1000, "concurrent_transfer": 4, )"
                  R"("schedule": ""})");
    // The locks that the victim's own processes made, open to every process.
    for (const char* lock : {"/login.oauth.lock", "/control_lock"}) {
        WriteTextFile(victim + lock, "");
        ASSERT_EQ(chmod((victim + lock).c_str(), 0666), 0);
    }
    ASSERT_EQ(symlink(victim.c_str(), ConnDir(1).c_str()), 0);
    WriteOwned(PendingPath(), Token("owner@example.com", "planted"));

    EXPECT_EQ(Ask({{"act", "reset_authorize"}, {"connection_id", "1"}}),
              "{ \"status\": \"waiting\", \"success\": true }");
    EXPECT_EQ(Json::ParseFromFile(victim + "/login.oauth")["access_token"].ToString(), "victims");
    EXPECT_TRUE(std::filesystem::exists(PendingPath()));
}

}  // namespace

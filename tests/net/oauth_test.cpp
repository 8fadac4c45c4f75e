#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "log_capture.h"
#include "net/http_client.h"
#include "net/service_settings.h"
#include "temp_dir.h"
#include "test_oauth.h"

namespace {

constexpr const char* kClientId = "fake-client";
constexpr const char* kSecret = "s3cr&t+x/=";  // needs encoding in a form body
constexpr const char* kRedirect = "https://nas.example/landing";
constexpr time_t kNow = 1750000000;

std::string CurrentUser() {
    passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

// The keys of a JSON object in file order.
std::vector<std::string> Keys(const std::string& path) {
    Json value = Json::ParseFromFile(path);
    std::vector<std::string> keys;
    std::unique_ptr<json_object, decltype(&json_object_put)> node(value.GetJsonC(),
                                                                  &json_object_put);
    json_object_object_foreach(node.get(), key, ignored) {
        (void)ignored;
        keys.push_back(key);
    }
    return keys;
}

int TempFiles(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") ++count;
    }
    return count;
}

// The OAuth fake, started once per suite, and an application folder that points at it.
class OAuthFakeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake = std::make_unique<FakeService>(
            "oauth_fake.py",
            std::vector<std::string>{"--client-id", kClientId, "--client-secret", kSecret});
    }
    static void TearDownTestSuite() { fake.reset(); }

    void SetUp() override {
        fake->ClearFaults();
        fake->ClearRequests();
        fake->Control("oauth/config",
                      R"({"expires_in": 3600, "refresh_reply_has_refresh_token": false,
                          "rotate_refresh_token": false})");
        app.WritePlatformJson("{}");
        WriteTextFile(app.EtcPath() + "/services.json",
                      TestServicesJson(fake->Url(), kClientId, kSecret, kRedirect));
        strTokenPath = dir / "login.oauth";
    }

    std::string IssueCode() {
        return fake
            ->Control("oauth/code",
                      std::string(R"({"redirect_uri": ")") + kRedirect + "\"}")["code"]
            .ToString();
    }

    static std::unique_ptr<FakeService> fake;
    TestAppDir app;
    TempDir dir;
    std::string strTokenPath;
};

class OAuthTest : public OAuthFakeTest {
  protected:
    // A signed-in token file at strTokenPath, made at kNow.
    std::unique_ptr<TestOAuth> SignIn() {
        auto oauth = std::make_unique<TestOAuth>(CurrentUser(), strTokenPath);
        oauth->Login(IssueCode());
        return oauth;
    }

    FakeClock clock{kNow};
};

std::unique_ptr<FakeService> OAuthFakeTest::fake;

TEST_F(OAuthTest, LoginUrlInsertsTheValuesVerbatim) {
    TestOAuth oauth(CurrentUser(), strTokenPath);
    EXPECT_EQ(oauth.Get_Login_Url(), fake->Url("/oauth/authorize") +
                                         "?response_type=code&client_id=fake-client"
                                         "&scope=files%20profile"
                                         "&redirect_uri=https://nas.example/landing");
    // The address really leads to a code for the redirect page.
    HttpClient authorize(oauth.Get_Login_Url() + "&state=xyz");
    authorize.Perform();
    EXPECT_EQ(authorize.GetHttpCode(), 302);
    EXPECT_EQ(authorize.mapResponseHeader["location"].rfind("https://nas.example/landing?code=", 0),
              0u);
}

TEST_F(OAuthTest, SignInWritesTheTokenFileAndRefreshesAtTheMargin) {
    const std::string code = IssueCode();
    TestOAuth oauth(CurrentUser(), strTokenPath);
    oauth.Login(code);

    EXPECT_EQ(fake->RequestBody(0),
              "grant_type=authorization_code&client_id=fake-client"
              "&client_secret=s3cr%26t%2Bx%2F%3D"
              "&redirect_uri=https%3A%2F%2Fnas.example%2Flanding&code=" +
                  code);
    EXPECT_EQ(Keys(strTokenPath),
              (std::vector<std::string>{"access_token", "refresh_token", "expires_at",
                                        "service_type", "account_id"}));
    Json file = Json::ParseFromFile(strTokenPath);
    const std::string firstToken = file["access_token"].ToString();
    const std::string refreshToken = file["refresh_token"].ToString();
    EXPECT_EQ(file["expires_at"].ToInt64(), kNow + 3600);
    EXPECT_EQ(file["service_type"].ToString(), "testcloud");
    EXPECT_EQ(file["account_id"].ToString(), "account-1");
    EXPECT_EQ(OAuth::Get_Service_Type(strTokenPath), "testcloud");
    struct stat st {};
    ASSERT_EQ(stat(strTokenPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(TempFiles(dir.Path()), 0);

    fake->ClearRequests();
    clock.SetWall(kNow + 3600 - 300);
    EXPECT_EQ(oauth.Get_AccessToken(), firstToken);
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);

    clock.SetWall(kNow + 3600 - 299);
    const std::string secondToken = oauth.Get_AccessToken();
    EXPECT_NE(secondToken, firstToken);
    EXPECT_EQ(fake->RequestBody(0),
              "grant_type=refresh_token&client_id=fake-client&client_secret=s3cr%26t%2Bx%2F%3D"
              "&redirect_uri=https%3A%2F%2Fnas.example%2Flanding&refresh_token=" +
                  HttpClient::Encode(refreshToken));
    file = Json::ParseFromFile(strTokenPath);
    EXPECT_EQ(file["access_token"].ToString(), secondToken);
    EXPECT_EQ(file["refresh_token"].ToString(), refreshToken);  // the reply had none
    EXPECT_EQ(file["expires_at"].ToInt64(), kNow + 3600 - 299 + 3600);

    // Another process's object reads the file and needs no refresh.
    fake->ClearRequests();
    TestOAuth reader(CurrentUser(), strTokenPath);
    EXPECT_EQ(reader.Get_AccessToken(), secondToken);
    EXPECT_EQ(reader.Get_Account_ID(), "account-1");
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);
}

TEST_F(OAuthTest, UnknownExpiryNeverRefreshesForAgeAndAnEmptyTokenIsRefreshed) {
    auto oauth = SignIn();
    const std::string rt = oauth->str_refresh_token;
    oauth->tExpireTime = 0;
    clock.SetWall(kNow + 100000);
    fake->ClearRequests();
    const std::string token = oauth->Get_AccessToken();
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);

    WriteTextFile(strTokenPath, R"({"access_token": "", "refresh_token": ")" + rt +
                                    R"(", "expires_at": 0, "service_type": "testcloud"})");
    TestOAuth fresh(CurrentUser(), strTokenPath);
    const std::string refreshed = fresh.Get_AccessToken();
    EXPECT_FALSE(refreshed.empty());
    EXPECT_NE(refreshed, token);
    EXPECT_EQ(fake->Requests().GetArraySize(), 1);
}

TEST_F(OAuthTest, ThreadsThatNeedATokenDuringARefreshWaitForIt) {
    auto oauth = SignIn();
    clock.SetWall(kNow + 3600);
    fake->ClearRequests();
    fake->AddFault(R"({"path": "/oauth/token", "delay": 0.3})");
    std::string tokens[2];
    std::thread first([&] { tokens[0] = oauth->Get_AccessToken(); });
    std::thread second([&] { tokens[1] = oauth->Get_AccessToken(); });
    first.join();
    second.join();
    EXPECT_EQ(tokens[0], tokens[1]);
    EXPECT_EQ(fake->Requests().GetArraySize(), 1);
}

TEST_F(OAuthTest, ParseJsonAppliesRepliesAndFilesInOrder) {
    TestOAuth oauth(CurrentUser(), strTokenPath);
    oauth.parse_json(Json::ParseString(R"({"access_token": "a", "expires_in": 60})"));
    EXPECT_EQ(oauth.tExpireTime, kNow + 60);
    EXPECT_EQ(oauth.str_refresh_token, "");
    oauth.parse_json(Json::ParseString(
        R"({"access_token": "b", "expires_in": 60, "expires_at": 123, "account_id": "x"})"));
    EXPECT_EQ(oauth.tExpireTime, 123);
    EXPECT_EQ(oauth.str_account_id, "x");
    try {
        oauth.parse_json(Json::ParseString(R"({"error": "e", "error_description": "d"})"));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "error: e\nerror_description: d");
    }
    EXPECT_EQ(oauth.str_access_token, "b");
    try {
        oauth.parse_json(Json::ParseString(R"({"token_type": "Bearer"})"));
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 59);
    }
}

TEST_F(OAuthTest, ErrorRepliesOfTheTokenEndpoint) {
    {
        SCOPED_TRACE("a sign-in with a bad code");
        TestOAuth oauth(CurrentUser(), strTokenPath);
        try {
            oauth.Login("a&b=c+d");
            FAIL();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "error: invalid_grant\nerror_description: unknown, used or expired code");
        }
        EXPECT_NE(fake->RequestBody(0).find("&code=a%26b%3Dc%2Bd"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(strTokenPath));
        EXPECT_EQ(oauth.str_access_token, "");
    }
    auto oauth = SignIn();
    const std::string before = ReadTextFile(strTokenPath);
    const std::string token = oauth->str_access_token;
    struct Case {
        const char* name;
        std::string fault;
        std::string message;
        bool bAuthFailed;
    };
    const Case cases[] = {
        {"400 refused grant", R"({"path": "/oauth/token", "status": 400,
                                  "body": {"error": "invalid_grant"}})",
         "refresh_token failed", true},
        {"401 with an error", R"({"path": "/oauth/token", "status": 401,
                                  "body": {"error": "invalid_client"}})",
         R"({ "error": "invalid_client" })", false},
        {"an HTML page", R"({"path": "/oauth/token", "status": 502,
                             "body": "<html><body>Bad gateway</body></html>"})",
         "miss access_token.", false},
        {"null token", R"({"path": "/oauth/token", "status": 200,
                           "body": {"access_token": null, "expires_in": 10}})",
         "miss access_token.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->AddFault(c.fault);
        try {
            oauth->Refresh_Token();
            FAIL() << "no error";
        } catch (const AuthFailed& error) {
            EXPECT_TRUE(c.bAuthFailed);
            EXPECT_EQ(error.what(), c.message);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.bAuthFailed);
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(oauth->str_access_token, token);
        EXPECT_EQ(ReadTextFile(strTokenPath), before);
    }
}

TEST_F(OAuthTest, TokenFileFailures) {
    TestOAuth noPath(CurrentUser(), "");
    for (auto call :
         {+[](TestOAuth& o) { o.auth_grant("x"); }, +[](TestOAuth& o) { o.refresh_token(); },
          +[](TestOAuth& o) { o.Refresh_Token(); }}) {
        try {
            call(noPath);
            FAIL();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Auth file path is not settle.");
        }
    }
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);

    struct Case {
        const char* content;  // nullptr: no file
        int code;
    };
    const Case cases[] = {{nullptr, 2},
                          {"not json", 1},
                          {R"({"refresh_token": "r"})", 59},
                          {R"({"error": "x", "access_token": "a"})", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "missing");
        std::filesystem::remove(strTokenPath);
        if (c.content) WriteTextFile(strTokenPath, c.content);
        TestOAuth oauth(CurrentUser(), strTokenPath);
        try {
            oauth.load_auth_file();
            FAIL();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.code);
        }
    }

    EXPECT_THROW(TestOAuth("no-such-user-tarnwell", strTokenPath), std::runtime_error);
    EXPECT_EQ(OAuth::Get_New_OAuth_Path(CurrentUser()),
              Path_Join(Get_Home_Path(CurrentUser()), ".tarnwell/connections/new_login.oauth"));
}

TEST_F(OAuthTest, NoSecretReachesTheLog) {
    LogCapture log;
    auto oauth = SignIn();
    clock.SetWall(kNow + 3600);
    oauth->Get_AccessToken();
    fake->AddFault(R"({"path": "/oauth/token", "status": 401,
                       "body": {"error": "invalid_token", "refresh_token": "rt-LEAK"}})");
    EXPECT_THROW(oauth->Refresh_Token(), std::runtime_error);
    const std::string text = log.Text();
    EXPECT_NE(text.find("strUrl"), std::string::npos);
    for (const std::string& secret : {oauth->str_access_token, oauth->str_refresh_token,
                                      std::string("s3cr"), std::string("rt-LEAK")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(OAuthTest, MissingRegistrationFailsWhenFirstNeededNamingFileAndService) {
    WriteTextFile(app.EtcPath() + "/services.json", TestServicesJson(fake->Url(), kClientId, ""));
    TestOAuth oauth(CurrentUser(), strTokenPath);  // building it asks for nothing
    EXPECT_NO_THROW(oauth.Get_Login_Url());
    try {
        oauth.Login("code");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), ("The client secret of service \"testcloud\" is missing from " +
                                    app.EtcPath() + "/services.json.")
                                       .c_str());
    }
    std::filesystem::remove(app.EtcPath() + "/services.json");
    auto settings = Service_Settings("testcloud");
    EXPECT_EQ(settings->Endpoint("token", "https://default.example/token"),
              "https://default.example/token");
    EXPECT_THROW(settings->ClientId(), std::runtime_error);
    WriteTextFile(app.EtcPath() + "/services.json", "{broken");
    EXPECT_THROW(Service_Settings("testcloud"), std::runtime_error);
}

TEST_F(OAuthTest, RedirectAddressThatWouldBreakTheSignInAddressIsRefused) {
    const std::string file = app.EtcPath() + "/services.json";
    for (const char* redirect :
         {"https://nas.example/landing?a=1&b=2", "https://nas.example/#x",
          "https://nas.example/my landing", "https://nas.example/a+b", "https://nas.example/\tx"}) {
        SCOPED_TRACE(redirect);
        WriteTextFile(file, TestServicesJson(fake->Url(), kClientId, kSecret, redirect));
        try {
            TestOAuth(CurrentUser(), strTokenPath).Get_Login_Url();
            FAIL() << "accepted";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(file), std::string::npos) << text;
            EXPECT_NE(text.find("\"testcloud\""), std::string::npos) << text;
            EXPECT_NE(text.find("redirect_url"), std::string::npos) << text;
        }
    }
    const std::string good = "https://nas.example:5001/cgi/landing.cgi?service=testcloud";
    WriteTextFile(file, TestServicesJson(fake->Url(), kClientId, kSecret, good));
    const std::string url = TestOAuth(CurrentUser(), strTokenPath).Get_Login_Url();
    EXPECT_EQ(url.substr(url.size() - good.size()), good);
}

// A driver's credential that replaces the refresh with one of its own.
class OwnRefreshOAuth : public TestOAuth {
  public:
    using TestOAuth::TestOAuth;
    void Refresh_Token() override {
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        parse_json(Json::ParseString(refresh_token()));
        save_auth_file();
    }
};

// The service hands out single-use refresh tokens. Objects that share one token file (the
// daemon's and a web request's) refresh once between them: the one that comes second takes
// the token from the file instead of sending the used refresh token again.
TEST_F(OAuthTest, ObjectsSharingATokenFileRefreshOnceWhenRefreshTokensRotate) {
    fake->Control("oauth/config", R"({"rotate_refresh_token": true})");
    for (bool bOwnRefresh : {false, true}) {
        SCOPED_TRACE(bOwnRefresh ? "a subclass's own refresh" : "the base refresh");
        clock.SetWall(kNow);
        SignIn();
        auto make = [&]() -> std::unique_ptr<TestOAuth> {
            if (bOwnRefresh) return std::make_unique<OwnRefreshOAuth>(CurrentUser(), strTokenPath);
            return std::make_unique<TestOAuth>(CurrentUser(), strTokenPath);
        };
        auto daemon = make();
        auto web = make();
        const std::string first = daemon->Get_AccessToken();
        EXPECT_EQ(web->Get_AccessToken(), first);

        clock.SetWall(kNow + 3600);
        fake->ClearRequests();
        fake->AddFault(R"({"path": "/oauth/token", "delay": 0.3, "times": -1})");
        std::string tokens[2];
        std::string errors[2];
        auto ask = [&](TestOAuth& oauth, int slot) {
            try {
                tokens[slot] = oauth.Get_AccessToken();
            } catch (const std::exception& error) {
                errors[slot] = error.what();
            }
        };
        std::thread one([&] { ask(*daemon, 0); });
        std::thread two([&] { ask(*web, 1); });
        one.join();
        two.join();
        fake->ClearFaults();
        EXPECT_EQ(errors[0], "");
        EXPECT_EQ(errors[1], "");
        EXPECT_NE(tokens[0], first);
        EXPECT_EQ(tokens[0], tokens[1]);
        EXPECT_EQ(fake->Requests().GetArraySize(), 1);
        EXPECT_EQ(Json::ParseFromFile(strTokenPath)["access_token"].ToString(), tokens[0]);
    }

    // After a 401: an object whose token is older than the file's takes the file's; one that
    // holds the file's own token refreshes with the file's refresh token.
    auto daemon = SignIn();
    TestOAuth web(CurrentUser(), strTokenPath);
    web.Get_AccessToken();
    fake->ClearRequests();
    web.Refresh_Token();
    EXPECT_EQ(fake->Requests().GetArraySize(), 1);
    const std::string newest = web.str_access_token;
    EXPECT_NE(daemon->str_access_token, newest);
    daemon->Refresh_Token();
    EXPECT_EQ(daemon->str_access_token, newest);
    EXPECT_EQ(daemon->str_refresh_token, web.str_refresh_token);
    EXPECT_EQ(fake->Requests().GetArraySize(), 1);
    daemon->Refresh_Token();  // the file holds the very token that was refused
    EXPECT_EQ(fake->Requests().GetArraySize(), 2);
    EXPECT_NE(daemon->str_access_token, newest);
}

// Another process's holds of the token file: the lock between processes, waited for on the
// real clock.
class OAuthProcessesTest : public OAuthFakeTest {};

TEST_F(OAuthProcessesTest, TwoProcessesRefreshOnceWhenRefreshTokensRotate) {
    fake->Control("oauth/config", R"({"rotate_refresh_token": true})");
    const std::string path = strTokenPath;
    {
        TestOAuth signIn(CurrentUser(), path);
        signIn.Login(IssueCode());
        signIn.tExpireTime = time(nullptr) + 60;  // due for a refresh
        signIn.save_auth_file();
    }
    fake->ClearRequests();
    fake->AddFault(R"({"path": "/oauth/token", "delay": 0.5, "times": -1})");

    int go[2], answer[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string reply;
        try {
            TestOAuth oauth(CurrentUser(), path);
            oauth.load_auth_file();
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(2);
            reply = "token " + oauth.Get_AccessToken();
        } catch (const std::exception& error) {
            reply = std::string("error ") + error.what();
        }
        (void)!write(answer[1], reply.data(), reply.size());
        _exit(0);
    }
    close(answer[1]);
    TestOAuth oauth(CurrentUser(), path);
    oauth.load_auth_file();
    (void)!write(go[1], "g", 1);
    std::string mine;
    try {
        mine = "token " + oauth.Get_AccessToken();
    } catch (const std::exception& error) {
        mine = std::string("error ") + error.what();
    }
    std::string theirs;
    char block[512];
    ssize_t count;
    while ((count = read(answer[0], block, sizeof(block))) > 0) theirs.append(block, count);
    int status = 0;
    waitpid(child, &status, 0);
    close(go[0]);
    close(go[1]);
    close(answer[0]);
    fake->ClearFaults();

    EXPECT_EQ(mine.rfind("token ", 0), 0u) << mine;
    EXPECT_EQ(theirs, mine);
    EXPECT_EQ(fake->Requests().GetArraySize(), 1);
}

// Root started through sudo or a login carries group 0 among its supplementary groups; the
// token file is written with the user's groups alone.
TEST_F(OAuthTest, TokenFileIsWrittenWithTheUsersGroupsNotRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    ASSERT_NE(gid, 0u);
    chmod(dir.Path().c_str(), 0755);
    const std::string home = dir / "home";
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    // A folder of root's group that the group may write, and a connection folder replaced by
    // a link to it.
    const std::string rootGroup = dir / "root-group";
    mkdir(rootGroup.c_str(), 0770);
    ASSERT_EQ(chmod(rootGroup.c_str(), 0770), 0);
    ASSERT_EQ(symlink(rootGroup.c_str(), (home + "/linked").c_str()), 0);

    struct RootGroups {
        std::vector<gid_t> saved;
        RootGroups() {
            saved.resize(getgroups(0, nullptr));
            saved.resize(getgroups(saved.size(), saved.data()));
            const gid_t groups[] = {0, 4};
            if (setgroups(2, groups) != 0) throw std::runtime_error("setgroups");
        }
        ~RootGroups() { (void)!setgroups(saved.size(), saved.data()); }
    } rootGroups;

    const std::string path = home + "/connections/login.oauth";
    TestOAuth oauth("nobody", path);
    oauth.Login(IssueCode());
    struct stat st {};
    for (const std::string& made : {path, home + "/connections", path + ".lock"}) {
        SCOPED_TRACE(made);
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
    }
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);

    TestOAuth linked("nobody", home + "/linked/login.oauth");
    try {
        linked.Login(IssueCode());
        FAIL() << "the user wrote into a folder only root's group may write";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EACCES);
    }
    EXPECT_TRUE(std::filesystem::is_empty(rootGroup));
}

TEST_F(OAuthTest, TokenFileBelongsToTheConnectionsUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    chmod(dir.Path().c_str(), 0755);
    const std::string home = dir / "home";
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string path = home + "/connections/login.oauth";  // its folder is made

    TestOAuth oauth("nobody", path);
    oauth.Login(IssueCode());
    EXPECT_EQ(geteuid(), 0u);  // switched back
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((home + "/connections").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(TempFiles(home + "/connections"), 0);

    TestOAuth reader("nobody", path);
    EXPECT_EQ(reader.Get_AccessToken(), oauth.str_access_token);
}

}  // namespace

// Carrying an older single-service application's setup over: recognising it, converting its
// token file, mapping its settings, ending its daemon and removing its folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "control/import.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"
#include "dropbox/dropbox_oauth.h"
#include "googledrive/google_drive_oauth.h"
#include "onedrive/onedrive_oauth.h"
#include "support/child_call.h"
#include "support/drive_sign_in.h"
#include "support/dropbox_sign_in.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/onedrive_sign_in.h"
#include "support/program_processes.h"
#include "support/scaled_clock.h"
#include "support/stand_in_daemon.h"
#include "support/user_home.h"
#include "support/yandex_sign_in.h"

namespace {

constexpr const char* kSettings =
    R"({"upload_limit": 300, "download_limit": "12", "local_root": "/volume1/Sync",
        "size_limit": 5000000000, "upload": true, "download": false, "delete_remote": false,
        "delete_local": true, "filter_extname": [".tmp", "~*"], "user_def_extname": ["*.iso"],
        "filter_path": ["/a", "/b c"]})";
constexpr const char* kAuth = R"({"access_token": "older-access", "refresh_token": "older-r"})";

// The older applications sit beside this one: the application folder is "<kivorra>/tarnwell".
class Import : public UserHome {
  protected:
    void SetUp() override {
        UserHome::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!AsRoot()) GTEST_SKIP() << "needs root to act as the test user";
        strKivorra = dir / "kivorra";
        ASSERT_EQ(mkdir(strKivorra.c_str(), 0755), 0);
        ASSERT_EQ(symlink(app.Path().c_str(), (strKivorra + "/tarnwell").c_str()), 0);
        setenv("TARNWELL_APP_DIR", (strKivorra + "/tarnwell").c_str(), 1);
    }
    void TearDown() override { StopStandInDaemon(olderPid); }

    std::string OlderDir(const std::string& type = "googledrive") const {
        return strHome + "/" + mapOldTarnwellConfDir.at(type);
    }
    // The older application's files as the user left them.
    void WriteOlder(const std::string& type, const std::string& auth,
                    const std::string& settings = kSettings) {
        struct stat st;
        if (stat(OlderDir(type).c_str(), &st) != 0) MakeOwnedDir(OlderDir(type));
        WriteOwned(OlderDir(type) + "/" + mapOldTarnwellOauth.at(type), auth);
        WriteOwned(OlderDir(type) + "/" + mapOldTarnwellSetting.at(type), settings);
    }
    void WriteOwned(const std::string& path, const std::string& text) const {
        WriteTextFile(path, text);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }

    // A stand-in for the older daemon at the mapped program path, run as the user, its pid in
    // the older settings folder.
    void StartOlderDaemon(const std::string& type, bool bIgnoreTerm) {
        olderPid = StartStandInDaemon(Old_Import_Daemon(type), uid, gid, bIgnoreTerm);
        ASSERT_GT(olderPid, 0) << "the older daemon did not start";
        WriteOwned(OlderDir(type) + "/pid", std::to_string(olderPid) + "\n");
    }
    // How the older daemon ended: the signal that ended it, 0 while it still runs.
    int OlderDaemonSignal() { return StandInEndingSignal(olderPid); }

    std::string strKivorra;
    pid_t olderPid = -1;
};

TEST_F(Import, CheckImportNeedsBothOlderFilesReadableAndWellFormed) {
    EXPECT_FALSE(CheckImport(strUser, "googledrive")) << "no older folder";

    WriteOlder("googledrive", kAuth);
    EXPECT_TRUE(CheckImport(strUser, "googledrive"));
    EXPECT_FALSE(CheckImport(strUser, "baidu")) << "no older application";

    struct Case {
        const char* what;
        std::string auth;
        std::string settings;
    };
    const std::string withoutDownload =
        R"({"upload_limit": 1, "download_limit": 1, "local_root": "/x", "size_limit": 0,
            "upload": true, "delete_remote": true, "delete_local": true, "filter_extname": [],
            "user_def_extname": [], "filter_path": []})";
    const Case cases[] = {
        {"no access token", R"({"refresh_token": "r"})", kSettings},
        {"an access token that is no string", R"({"access_token": {"t": 1}})", kSettings},
        {"an error member", R"({"access_token": "a", "error": "invalid_grant"})", kSettings},
        {"not JSON", "{\"access_token\": \"a\"", kSettings},
        {"a settings member missing", kAuth, withoutDownload},
        {"a settings member of the wrong type", kAuth,
         std::string(kSettings).replace(std::string(kSettings).find("true"), 4, "\"yes\"")},
    };
    for (const Case& c : cases) {
        WriteOlder("googledrive", c.auth, c.settings);
        EXPECT_FALSE(CheckImport(strUser, "googledrive")) << c.what;
    }

    // Dropbox keeps its token as one JSON string; an object there is refused, and the error
    // stops before the file's text.
    WriteOlder("dropbox", R"({"token": "dropbox-secret-token"})",
               R"({"upload_limit": 1, "download_limit": 1, "local_root": "/x", "size_limit": 0,
                   "upload": true, "download": true, "delete_remote": true,
                   "delete_local": true, "filter_extname": [], "user_def_extname": [],
                   "filter_path": []})");
    EXPECT_FALSE(CheckImport(strUser, "dropbox"));
    LogCapture log;
    try {
        GetImportOauth(strUser, "dropbox");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "ToString Type error. ");
    }
    EXPECT_EQ(log.Text().find("dropbox-secret-token"), std::string::npos) << log.Text();
}

TEST_F(Import, OlderFilesAreReadAsTheUserAndNeverThroughALink) {
    // Another account's token, readable by root only.
    const std::string secret = dir / "other";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    WriteTextFile(secret + "/login.oauth",
                  R"({"access_token": "victim-access", "refresh_token": "victim-r"})");
    WriteTextFile(secret + "/sync_setting", kSettings);
    ASSERT_EQ(chmod((secret + "/login.oauth").c_str(), 0600), 0);

    MakeOwnedDir(OlderDir());
    ASSERT_EQ(symlink((secret + "/login.oauth").c_str(), (OlderDir() + "/auth.json").c_str()), 0);
    WriteOwned(OlderDir() + "/sync_setting", kSettings);
    LogCapture log;
    EXPECT_FALSE(CheckImport(strUser, "googledrive"));
    try {
        GetImportOauth(strUser, "googledrive");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }

    // A hard link is no link at the file, but the user may not read what it leads to.
    ASSERT_EQ(unlink((OlderDir() + "/auth.json").c_str()), 0);
    ASSERT_EQ(link((secret + "/login.oauth").c_str(), (OlderDir() + "/auth.json").c_str()), 0);
    EXPECT_FALSE(CheckImport(strUser, "googledrive"));

    // The whole settings folder leads into the root-only folder.
    std::filesystem::remove_all(OlderDir());
    ASSERT_EQ(symlink(secret.c_str(), OlderDir().c_str()), 0);
    EXPECT_FALSE(CheckImport(strUser, "googledrive"));
    ConnectionConf connection;
    TaskConf task;
    EXPECT_THROW(GetImportConf(strUser, "googledrive", connection, task), std::system_error);

    // Something else than a regular file.
    ASSERT_EQ(unlink(OlderDir().c_str()), 0);
    MakeOwnedDir(OlderDir());
    ASSERT_EQ(mkfifo((OlderDir() + "/auth.json").c_str(), 0666), 0);
    WriteOwned(OlderDir() + "/sync_setting", kSettings);
    EXPECT_FALSE(CheckImport(strUser, "googledrive"));
    EXPECT_EQ(log.Text().find("victim"), std::string::npos) << log.Text();
}

TEST_F(Import, ATypeOutsideTheImportSetTouchesNothing) {
    // The tables give such a type no folder: the home folder itself must never be removed.
    WriteOwned(strHome + "/keep", "x");
    ConnectionConf connection;
    connection.strConnectionName = "mine";
    TaskConf task;
    for (const char* type : {"baidu", "lumora", "", "GoogleDrive", "../googledrive"}) {
        for (auto step : std::vector<std::function<void()>>{
                 [&] { GetImportOauth(strUser, type); },
                 [&] { GetImportConf(strUser, type, connection, task); },
                 [&] { StopImportDaemon(strUser, type); },
                 [&] { CleanImportConf(strUser, type); }}) {
            try {
                step();
                ADD_FAILURE() << "no error for \"" << type << "\"";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code().value(), EINVAL) << type;
            }
        }
        EXPECT_FALSE(CheckImport(strUser, type));
    }
    EXPECT_EQ(connection.strConnectionName, "mine");
    EXPECT_EQ(ReadTextFile(strHome + "/keep"), "x");
}

TEST_F(Import, SettingsMapOntoTheConnectionAndTask) {
    WriteOlder("googledrive", kAuth);
    ConnectionConf connection;
    connection.iConnectionID = 9;
    connection.iLogSize = 77;
    TaskConf task;
    task.iTaskID = 4;
    task.strRemoteRoot = "/remote";
    task.mapPathFilter = {{"/", true}, {"/kept", false}};
    GetImportConf(strUser, "googledrive", connection, task);

    EXPECT_EQ(connection.iConnectionID, 0);
    EXPECT_EQ(connection.strConnectionName, "GoogleDrive");
    EXPECT_EQ(connection.iUploadBW, 300);
    EXPECT_EQ(connection.iDownloadBW, 12) << "numbers are converted, not type-checked";
    EXPECT_EQ(connection.iLogSize, 77);
    EXPECT_EQ(task.iTaskID, 0);
    EXPECT_EQ(task.strLocalRoot, "/volume1/Sync");
    EXPECT_EQ(task.strLocalRootPath, "/volume1/Sync");
    EXPECT_EQ(task.strRemoteRoot, "/remote");
    EXPECT_EQ(task.i64SizeLimit, 5000000000);
    EXPECT_TRUE(task.bUpload);
    EXPECT_FALSE(task.bDownload);
    EXPECT_FALSE(task.bDeleteRemote);
    EXPECT_TRUE(task.bDeleteLocal);
    EXPECT_EQ(task.setNameFilter, (std::set<std::string>{".tmp", "~*"}));
    EXPECT_EQ(task.setUserDefine, (std::set<std::string>{"*.iso"}));
    // Without "sync_half_folder" the list names what is left out; other entries stay.
    EXPECT_EQ(task.mapPathFilter,
              (std::map<std::string, bool>{
                  {"/", true}, {"/a", false}, {"/b c", false}, {"/kept", false}}));

    struct Case {
        const char* half;
        const char* paths;
        std::map<std::string, bool> expected;
    };
    const Case cases[] = {
        {"true", R"(["/a"])", {{"/", true}, {"/a", false}}},
        {"false", R"(["/a"])", {{"/", false}, {"/a", true}}},
        {"false", "[]", {{"/", false}}},
    };
    for (const Case& c : cases) {
        Json settings = Json::ParseString(kSettings);
        settings.AddObject("sync_half_folder", Json::ParseString(c.half));
        settings.AddObject("filter_path", Json::ParseString(c.paths));
        WriteOlder("googledrive", kAuth, settings.ToJsonString(false));
        TaskConf fresh;
        fresh.mapPathFilter.clear();
        GetImportConf(strUser, "googledrive", connection, fresh);
        EXPECT_EQ(fresh.mapPathFilter, c.expected) << c.half << " " << c.paths;
    }
}

TEST(ImportLocalRoot, OnlyTheUsersOwnHomeFolderIsRewritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/alice/Sync", "/Home/Sync"}, {"/home/alice", "/Home"},
        {"/home/alice/", "/Home/"},         {"/home/alice2/x", "/home/alice2/x"},
        {"/home/bob/x", "/home/bob/x"},     {"/volume1/x", "/volume1/x"},
        {"/home/alic", "/home/alic"},       {"", ""},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(Import_Local_Root("alice", given), expected) << given;
    }
}

TEST_F(Import, TheOlderDaemonIsAskedToEndThenKilled) {
    FakeClock clock;
    WriteOlder("googledrive", kAuth);

    // Not running: one call, no wait.
    StopImportDaemon(strUser, "googledrive");
    EXPECT_EQ(clock.SleepCount(), 0);

    StartOlderDaemon("googledrive", false);
    ASSERT_FALSE(HasFatalFailure());
    StopImportDaemon(strUser, "googledrive");
    EXPECT_LT(clock.SleepCount(), 50);
    EXPECT_EQ(OlderDaemonSignal(), SIGTERM);

    const int before = clock.SleepCount();
    StartOlderDaemon("googledrive", true);
    ASSERT_FALSE(HasFatalFailure());
    StopImportDaemon(strUser, "googledrive");
    EXPECT_EQ(clock.SleepCount() - before, 50) << "5 s in 100 ms steps";
    int ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {
        ended = OlderDaemonSignal();
        if (ended == 0) usleep(10000);
    }
    EXPECT_EQ(ended, SIGKILL);
}

// start-stop-daemon reads the older pid file without O_NONBLOCK, and the user can put a FIFO
// there, even one that no check can remove: ending the older daemon must not hang on it.
TEST_F(Import, AFifoAtTheOlderPidFileDoesNotHoldTheStopUp) {
    const std::string fifo = OlderDir() + "/pid";
    // start-stop-daemon reads the pid file only once it has found the program.
    std::filesystem::create_directories(
        std::filesystem::path(Old_Import_Daemon("googledrive")).parent_path());
    std::filesystem::copy_file("/bin/sleep", Old_Import_Daemon("googledrive"));
    for (const bool bRemovable : {true, false}) {
        SCOPED_TRACE(bRemovable ? "removable" : "in a read-only folder");
        WriteOlder("googledrive", kAuth);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(chown(fifo.c_str(), uid, gid), 0);
        if (!bRemovable) {
            ASSERT_EQ(chmod(OlderDir().c_str(), 0555), 0);
        }
        const ChildCall stop = CallInChild(
            [&] {
                // The bound of each run passes twenty times faster.
                ScaledClock clock(20);
                ScopedClock scope(clock);
                StopImportDaemon(strUser, "googledrive");
            },
            std::chrono::seconds(60));
        ASSERT_EQ(chmod(OlderDir().c_str(), 0755), 0);
        EXPECT_TRUE(stop.bEnded) << "the stop hung";
        EXPECT_EQ(stop.strError, "");
        struct stat st;
        EXPECT_EQ(lstat(fifo.c_str(), &st) == 0, !bRemovable);
        EXPECT_EQ(ProcessesWithArgument("/sbin/start-stop-daemon", fifo), std::vector<pid_t>{});
        std::filesystem::remove(fifo);
    }
}

TEST_F(Import, YandexRunsTheOlderCleanUpScriptEvenWithoutADaemon) {
    FakeClock clock;
    std::filesystem::create_directories(strKivorra + "/yandex/bin");
    std::filesystem::copy_file(TEST_ARGV_PATH, strKivorra + "/yandex/bin/delcron.sh");
    MakeOwnedDir(OlderDir("yandex"));
    StopImportDaemon(strUser, "yandex");
    EXPECT_EQ(ReadTextFile(strKivorra + "/yandex/bin/argv.log"), strUser + " 0\n");
    EXPECT_EQ(clock.SleepCount(), 0);
}

// A service whose older application can be imported, with the fake that stands for it.
struct OlderService {
    const char* pType;
    const char* pConnectionName;
    std::unique_ptr<FakeService> (*start)();
    // Signs in through the fake; the refresh token it gave.
    std::string (*signIn)(FakeService& fake, const std::string& etcFolder,
                          const std::string& tokenPath);
};

const OlderService kGoogleDrive = {
    "googledrive", "GoogleDrive", StartDriveFake,
    [](FakeService& fake, const std::string& etcFolder, const std::string& tokenPath) {
        return SignInToDriveFake(fake, etcFolder, tokenPath)->to_json()["refresh_token"].ToString();
    }};
const OlderService kOneDrive = {
    "onedrive", "OneDrive", StartOneDriveFake,
    [](FakeService& fake, const std::string& etcFolder, const std::string& tokenPath) {
        return SignInToOneDriveFake(fake, etcFolder, tokenPath)
            ->to_json()["refresh_token"]
            .ToString();
    }};

class ImportFromService : public Import {
  protected:
    // The older token is refreshed, given its account and saved as the user; the settings
    // become the connection's, and the older folder goes.
    void BecomesAConnectionsToken(const OlderService& service) {
        auto fake = service.start();
        const std::string refresh = service.signIn(*fake, app.EtcPath(), dir / "root.oauth");
        WriteOlder(service.pType, R"({"access_token": "older-access", "expires_in": 100, )"
                                  R"("refresh_token": ")" +
                                      refresh + "\"}");
        StartOlderDaemon(service.pType, false);
        ASSERT_FALSE(HasFatalFailure());
        // Left by an earlier attempt that failed: it goes first.
        MakeOwnedDir(strHome + "/.tarnwell");
        WriteTextFile(Import_Oauth_Path(strUser), "stale");

        LogCapture log;
        ASSERT_TRUE(CheckImport(strUser, service.pType));
        StopImportDaemon(strUser, service.pType);
        EXPECT_EQ(OlderDaemonSignal(), SIGTERM);
        auto oauth = GetImportOauth(strUser, service.pType);
        EXPECT_EQ(oauth->Get_Service_Type(), service.pType);
        EXPECT_EQ(oauth->Get_Account_ID(), "owner@example.com");

        struct stat st;
        ASSERT_EQ(lstat(Import_Oauth_Path(strUser).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        const Json saved = Json::ParseFromFile(Import_Oauth_Path(strUser));
        EXPECT_EQ(saved["service_type"].ToString(), service.pType);
        EXPECT_EQ(saved["account_id"].ToString(), "owner@example.com");
        EXPECT_EQ(saved["refresh_token"].ToString(), refresh);
        const std::string access = saved["access_token"].ToString();
        EXPECT_NE(access, "older-access") << "refreshed";

        ConnectionConf connection;
        TaskConf task;
        GetImportConf(strUser, service.pType, connection, task);
        EXPECT_EQ(connection.strConnectionName, service.pConnectionName);
        CleanImportConf(strUser, service.pType);
        EXPECT_FALSE(std::filesystem::exists(OlderDir(service.pType)));

        const std::string text = log.Text();
        for (const std::string& secret : {refresh, access, std::string("older-access")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
};

TEST_F(ImportFromService, AnOlderGoogleDriveSetupBecomesAConnectionsToken) {
    BecomesAConnectionsToken(kGoogleDrive);
}

TEST_F(ImportFromService, AnOlderOneDriveSetupBecomesAConnectionsToken) {
    BecomesAConnectionsToken(kOneDrive);
}

// The older Dropbox application held a token that never expires, as one JSON string, and no
// refresh token: it is taken as it is and never renewed.
TEST_F(ImportFromService, AnOlderDropboxTokenKeepsWorkingWithoutARefresh) {
    auto fake = StartDropboxFake();
    WriteTextFile(app.EtcPath() + "/services.json", DropboxServicesJson(*fake));
    fake->Control("dropbox/tokens", R"({"long_lived": true})");
    const std::string token = DropboxFakeAccessToken(*fake);
    const std::string accountId = fake->Control("dropbox/account", "{}")["account_id"].ToString();
    WriteOlder("dropbox", "\"" + token + "\"");
    FakeClock clock;

    LogCapture log;
    ASSERT_TRUE(CheckImport(strUser, "dropbox"));
    auto oauth = GetImportOauth(strUser, "dropbox");
    EXPECT_EQ(oauth->Get_Service_Type(), "dropbox");
    EXPECT_EQ(oauth->Get_Account_ID(), accountId);

    struct stat st;
    ASSERT_EQ(lstat(Import_Oauth_Path(strUser).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    const Json saved = Json::ParseFromFile(Import_Oauth_Path(strUser));
    EXPECT_EQ(saved["service_type"].ToString(), "dropbox");
    EXPECT_EQ(saved["account_id"].ToString(), accountId);
    EXPECT_EQ(saved["access_token"].ToString(), token);
    EXPECT_EQ(saved["expires_at"].ToInt64(), DropboxOauth::kNeverExpires);

    // Years later the connection's driver still reaches the account on that token.
    clock.Advance(std::chrono::hours(24 * 365 * 5));
    std::unique_ptr<OAuth> reread = GetOauthFromPath(strUser, Import_Oauth_Path(strUser));
    std::unique_ptr<FileSystem> driver = GetRemoteFileSystem(reread.get(), dir.Path(), -1);
    EXPECT_EQ(driver->GetUserName(), "owner@example.com");
    EXPECT_EQ(reread->Get_AccessToken(), token);
    EXPECT_EQ(fake->Control("dropbox/tokens", "{}")["refreshes"].ToInt(), 0);

    ConnectionConf connection;
    TaskConf task;
    GetImportConf(strUser, "dropbox", connection, task);
    EXPECT_EQ(connection.strConnectionName, "Dropbox");
    EXPECT_EQ(log.Text().find(token), std::string::npos) << log.Text();
}

// The older Yandex application kept a refresh token that this system cannot use: the token
// is taken without it, the access token as it stands, and the account read with it. Its
// own clean-up script runs before its daemon is asked to end.
TEST_F(ImportFromService, AnOlderYandexTokenIsTakenWithoutItsRefreshToken) {
    auto fake = StartYandexFake();
    WriteTextFile(app.EtcPath() + "/services.json", YandexServicesJson(*fake));
    YandexFakeLogin(*fake, "owner.login");
    const std::string access = YandexFakeAccessToken(*fake);
    WriteOlder("yandex", R"({"access_token": ")" + access +
                             R"(", "expires_in": 31536000, "refresh_token": "older-refresh"})");
    std::filesystem::create_directories(strKivorra + "/yandex/bin");
    std::filesystem::copy_file(TEST_ARGV_PATH, strKivorra + "/yandex/bin/delcron.sh");
    StartOlderDaemon("yandex", false);
    ASSERT_FALSE(HasFatalFailure());
    FakeClock clock;
    fake->ClearRequests();

    LogCapture log;
    ASSERT_TRUE(CheckImport(strUser, "yandex"));
    StopImportDaemon(strUser, "yandex");
    EXPECT_EQ(ReadTextFile(strKivorra + "/yandex/bin/argv.log"), strUser + " 0\n");
    EXPECT_EQ(OlderDaemonSignal(), SIGTERM);
    auto oauth = GetImportOauth(strUser, "yandex");
    EXPECT_EQ(oauth->Get_Service_Type(), "yandex");
    EXPECT_EQ(oauth->Get_Account_ID(), "owner.login");

    struct stat st;
    ASSERT_EQ(lstat(Import_Oauth_Path(strUser).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    const Json saved = Json::ParseFromFile(Import_Oauth_Path(strUser));
    EXPECT_EQ(saved["service_type"].ToString(), "yandex");
    EXPECT_EQ(saved["account_id"].ToString(), "owner.login");
    EXPECT_EQ(saved["refresh_token"].ToString(), "");
    EXPECT_EQ(saved["access_token"].ToString(), access);
    // Nothing asked the token endpoint: there was nothing to refresh with.
    const Json requests = fake->Requests();
    for (int i = 0; i < requests.GetArraySize(); ++i) {
        EXPECT_NE(requests[i]["path"].ToString(), "/token");
    }

    // The connection's driver reaches the account on that token.
    std::unique_ptr<OAuth> reread = GetOauthFromPath(strUser, Import_Oauth_Path(strUser));
    std::unique_ptr<FileSystem> driver = GetRemoteFileSystem(reread.get(), dir.Path(), -1);
    EXPECT_EQ(driver->GetUserName(), "owner.login");

    ConnectionConf connection;
    TaskConf task;
    GetImportConf(strUser, "yandex", connection, task);
    EXPECT_EQ(connection.strConnectionName, "Yandex");
    const std::string text = log.Text();
    for (const std::string& secret : {access, std::string("older-refresh")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace

// The one-request import of an older Google Drive, OneDrive, Dropbox or Yandex Disk
// application through the web server, with the service's fake and a stand-in for the older daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/json.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "control/connection_list.h"
#include "control/daemon_control.h"
#include "control/import.h"
#include "control/start_list.h"
#include "googledrive/google_drive_oauth.h"
#include "onedrive/onedrive_oauth.h"
#include "served_control.h"
#include "support/child_call.h"
#include "support/drive_sign_in.h"
#include "support/dropbox_sign_in.h"
#include "support/onedrive_sign_in.h"
#include "support/program_processes.h"
#include "support/stand_in_daemon.h"
#include "support/yandex_sign_in.h"

namespace {

using namespace std::chrono_literals;

// The tests compare the whole reply with this text, so its spacing and key order matter as much as
// the error code.
constexpr const char* kAccountExists =
    "{ \"success\": false, \"error_code\": 5008, \"error_msg\": \"Account Exist.\" }";
constexpr const char* kAuthFailed =
    "{ \"success\": false, \"error_code\": 5001, \"error_msg\": \"Import auth failed.\" }";

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Every lstat
// error gives false, not just a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The older applications sit beside this one: the application folder is "<kivorra>/tarnwell".
class ImportCommand : public ServedControl {
  protected:
    // An ASSERT or skip in the base SetUp returns only from that function, so its outcome is
    // checked before anything is built on it. The older services' tests need the sibling layout
    // made here, such as the Yandex script under kivorra.
    void SetUp() override {
        ServedControl::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kivorra = dir / "kivorra";
        ASSERT_EQ(mkdir(kivorra.c_str(), 0755), 0);
        ASSERT_EQ(symlink(app.Path().c_str(), (kivorra + "/tarnwell").c_str()), 0);
        setenv("TARNWELL_APP_DIR", (kivorra + "/tarnwell").c_str(), 1);
        // The old server is destroyed first. Plain assignment would construct the new one while
        // the old one still existed.
        server.reset();
        server = std::make_unique<WebServer>(CGI_PROGRAM, kivorra + "/tarnwell",
                                             std::map<std::string, std::string>{{strUser, "pw"}});
        // The refresh token comes from a sign-in to the fake itself, so the fake accepts it later
        // when a test puts it into the older application's file.
        fake = StartDriveFake();
        strRefresh = SignInToDriveFake(*fake, app.EtcPath(), dir / "signed_in.oauth")
                         ->to_json()["refresh_token"]
                         .ToString();
        MakeOwnedDir(strHome + "/Sync");
    }
    // Runs for every test of the fixture, so StopStandInDaemon is also called with -1 when no
    // older daemon was started.
    void TearDown() override {
        StopStandInDaemon(olderPid);
        ServedControl::TearDown();
    }

    // The lookup uses at(), so a type missing from the map throws instead of giving the bare home
    // folder.
    std::string OlderDir(const std::string& type = "googledrive") const {
        return strHome + "/" + mapOldTarnwellConfDir.at(type);
    }
    // The refresh token is pasted in without JSON escaping, so it must hold no quote or backslash.
    std::string OlderAuth(const std::string& refresh) const {
        return R"({"access_token": "older-access", "expires_in": 100, "refresh_token": ")" +
               refresh + "\"}";
    }
    // The older application's folder as its user left it, syncing `localRoot`.
    void WriteOlder(const std::string& auth, const std::string& localRoot = "",
                    const std::string& type = "googledrive") {
        // An existing folder is kept, so a test can call this again to replace the token and
        // settings while other files there, such as the pid file, stay.
        if (!Exists(OlderDir(type))) MakeOwnedDir(OlderDir(type));
        WriteOwned(OlderDir(type) + "/" + mapOldTarnwellOauth.at(type), auth);
        // The older settings name the folder by its full path, while the new task stores it
        // relative to the user's home. For a user "ann", "/home/ann/Sync" here becomes
        // "/Home/Sync" in the task.
        const std::string root = localRoot.empty() ? "/home/" + strUser + "/Sync" : localRoot;
        WriteOwned(OlderDir(type) + "/" + mapOldTarnwellSetting.at(type),
                   R"({"upload_limit": 0, "download_limit": 0, "local_root": ")" + root +
                       R"(", "size_limit": 0, "upload": true, "download": true, )"
                       R"("delete_remote": false, "delete_local": false, "filter_extname": [], )"
                       R"("user_def_extname": [], "filter_path": []})");
    }
    // The test writes the file and then hands it to the user, as if the user's own application had
    // left it. A failed ASSERT leaves only this helper, not the test that called it.
    void WriteOwned(const std::string& path, const std::string& text) const {
        WriteTextFile(path, text);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
    // WriteOlder has to come first, because the pid file goes into the folder it makes. The ASSERT
    // ends only this function, which is why tests follow the call with a check of HasFatalFailure.
    void StartOlderDaemon() {
        olderPid = StartStandInDaemon(Old_Import_Daemon("googledrive"), uid, gid, false);
        ASSERT_GT(olderPid, 0) << "the older daemon did not start";
        WriteOwned(OlderDir() + "/pid", std::to_string(olderPid) + "\n");
    }
    bool OlderDaemonStopped() {
        // Waits at most 200 times 25 ms, about 5 seconds, since the signal may take effect a
        // little after it is sent.
        for (int i = 0; i < 200; ++i) {
            // Only an end by SIGTERM counts. A daemon ended in another way makes the loop run out
            // and return false.
            if (StandInEndingSignal(olderPid) == SIGTERM) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    // Blocks until the request is answered and returns the raw reply. An empty type is still sent
    // as an empty parameter, which differs from leaving service_type out.
    std::string Import(const std::string& type = "googledrive") {
        return Ask({{"act", "import"}, {"service_type", type}});
    }
    bool Listed() const {
        const auto names = ReadStartList();
        return std::find(names.begin(), names.end(), strUser) != names.end();
    }
    // The fake's root folder: its first item.
    std::string RootId() { return fake->Control("drive/tree")[0]["id"].ToString(); }

    std::unique_ptr<FakeService> fake;
    std::string strRefresh;
    std::string kivorra;
    // Stays -1 until StartOlderDaemon sets it.
    pid_t olderPid = -1;
};

TEST_F(ImportCommand, AnOlderSetupBecomesASyncingConnectionInOneRequest) {
    // The real daemon takes the place of the program at this path, as this test waits for an
    // actual upload. Without overwrite_existing, copy_file would throw if a file were already
    // there.
    std::filesystem::copy_file(REAL_DAEMON_PATH, Get_Daemon_Path(),
                               std::filesystem::copy_options::overwrite_existing);
    WriteOwned(strHome + "/Sync/a.txt", "hello");
    WriteOlder(OlderAuth(strRefresh));
    StartOlderDaemon();
    ASSERT_FALSE(HasFatalFailure());

    // Recorded before the request, so the id is already in the list if an assertion further down
    // ends the test early.
    vecConnections.push_back(1);
    const std::string reply = Import();
    EXPECT_TRUE(OlderDaemonStopped());

    const Json parsed = Json::ParseString(reply);
    // The expected text is rebuilt from the two parsed parts inside a fixed frame. This catches an
    // extra key, another order or other spacing, while the values themselves are compared with the
    // stored files below.
    ASSERT_EQ(reply, "{ \"success\": true, \"connection_setting\": " +
                         parsed["connection_setting"].ToJsonString(false) +
                         ", \"task_setting\": " + parsed["task_setting"].ToJsonString(false) + " }")
        << server->ProgramLog();
    // The reply holds what is stored, with the new ids.
    const ConnectionConf connection = ConnectionConf::GetUserConnection(strUser, 1);
    const TaskConf task = TaskConf::GetUserConnectionTask(strUser, 1, 1);
    EXPECT_EQ(parsed["connection_setting"].ToJsonString(false),
              connection.GetJson().ToJsonString(false));
    // The reply's task passes through TaskConf first, so both sides are written out by the same
    // GetJson before they are compared.
    EXPECT_EQ(TaskConf(parsed["task_setting"]).GetJson().ToJsonString(false),
              task.GetJson().ToJsonString(false));
    EXPECT_EQ(connection.strConnectionName, "GoogleDrive");
    EXPECT_EQ(task.strLocalRoot, "/Home/Sync");
    EXPECT_EQ(task.strRemoteRoot, RootId());
    EXPECT_EQ(task.strRemoteRootPath, "/My Drive");

    // The token moved into the connection; the older folder is gone.
    const Json token = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    EXPECT_EQ(token["account_id"].ToString(), "owner@example.com");
    EXPECT_EQ(token["refresh_token"].ToString(), strRefresh);
    // The converted token waits at this path before it belongs to a connection. A finished import
    // leaves nothing there, whereas one stopped by an already connected account does.
    EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));
    EXPECT_FALSE(Exists(OlderDir()));
    EXPECT_TRUE(Listed());
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));

    // The real daemon syncs the local file up into the root.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    const std::string count = R"({"parent": ")" + RootId() + "\"}";
    // Polls every half second until a file appears or 120 seconds have passed. The loop ends at a
    // count of one or more, and the check after it asks for exactly one, so a timeout and a
    // doubled upload both fail.
    while (fake->Control("drive/count", count)["files"].ToInt() < 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(fake->Control("drive/count", count)["files"].ToInt(), 1)
        << ReadTextFile(ConnDir(1) + "/log.txt");
}

TEST_F(ImportCommand, AnOlderOneDriveSetupBecomesAConnection) {
    auto oneDrive = StartOneDriveFake();
    // Its sign-in points services.json at this fake.
    const std::string refresh =
        SignInToOneDriveFake(*oneDrive, app.EtcPath(), dir / "onedrive.oauth")
            ->to_json()["refresh_token"]
            .ToString();
    WriteOlder(OlderAuth(refresh), "", "onedrive");

    vecConnections.push_back(1);
    const std::string reply = Import("onedrive");
    // rfind with position 0 can match only at the very start, so this is a test of the reply's
    // beginning. The settings that follow are checked through the stored files.
    EXPECT_EQ(reply.rfind("{ \"success\": true, ", 0), 0u) << reply << server->ProgramLog();
    const ConnectionConf connection = ConnectionConf::GetUserConnection(strUser, 1);
    const TaskConf task = TaskConf::GetUserConnectionTask(strUser, 1, 1);
    EXPECT_EQ(connection.strConnectionName, "OneDrive");
    EXPECT_EQ(task.strLocalRoot, "/Home/Sync");
    // The fake is asked for the item under the name "root", and the task must hold the id it
    // answers with.
    EXPECT_EQ(task.strRemoteRoot,
              oneDrive->Control("onedrive/item", R"({"id": "root"})")["id"].ToString());

    const Json token = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    EXPECT_EQ(token["service_type"].ToString(), "onedrive");
    EXPECT_EQ(token["account_id"].ToString(), "owner@example.com");
    EXPECT_EQ(token["refresh_token"].ToString(), refresh);
    EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));
    EXPECT_FALSE(Exists(OlderDir("onedrive")));
    EXPECT_TRUE(Listed());
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
}

// The older Dropbox application's token is one JSON string that never expires.
TEST_F(ImportCommand, AnOlderDropboxSetupBecomesAConnection) {
    auto dropbox = StartDropboxFake();
    Json services = Json::ParseFromFile(app.EtcPath() + "/services.json");
    // Only the dropbox entry is added, taken out of the object that wraps it, so the other
    // services' entries stay in services.json.
    services.AddObject("dropbox", Json::ParseString(DropboxServicesJson(*dropbox))["dropbox"]);
    WriteTextFile(app.EtcPath() + "/services.json", services.ToJsonString(true));
    // Set before the token is fetched, so that the token fetched next is a long-lived one.
    dropbox->Control("dropbox/tokens", R"({"long_lived": true})");
    const std::string older = DropboxFakeAccessToken(*dropbox);
    // The added quotes make the whole file one JSON string, unlike the object that OlderAuth
    // builds for the other services.
    WriteOlder("\"" + older + "\"", "", "dropbox");

    vecConnections.push_back(1);
    const std::string reply = Import("dropbox");
    EXPECT_EQ(reply.rfind("{ \"success\": true, ", 0), 0u) << reply << server->ProgramLog();
    const ConnectionConf connection = ConnectionConf::GetUserConnection(strUser, 1);
    const TaskConf task = TaskConf::GetUserConnectionTask(strUser, 1, 1);
    EXPECT_EQ(connection.strConnectionName, "Dropbox");
    EXPECT_EQ(task.strLocalRoot, "/Home/Sync");
    EXPECT_EQ(task.strRemoteRoot, "/");

    // The token is kept as it was, never to be renewed.
    const Json token = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    EXPECT_EQ(token["service_type"].ToString(), "dropbox");
    EXPECT_EQ(token["account_id"].ToString(),
              dropbox->Control("dropbox/account")["account_id"].ToString());
    EXPECT_EQ(token["access_token"].ToString(), older);
    // The older file gives no expiry, so the stored one is the largest signed 64-bit value. The
    // refresh count of 0 below shows that nothing tried to renew the token.
    EXPECT_EQ(token["expires_at"].ToInt64(), INT64_MAX);
    EXPECT_EQ(dropbox->Control("dropbox/tokens")["refreshes"].ToInt(), 0);
    EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));
    EXPECT_FALSE(Exists(OlderDir("dropbox")));
    EXPECT_TRUE(Listed());
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
}

// The older Yandex application kept a refresh token this system cannot use: the access token
// is taken without it. Its own clean-up script runs, with the user's name as its program name.
TEST_F(ImportCommand, AnOlderYandexSetupBecomesAConnectionWithoutItsRefreshToken) {
    auto yandex = StartYandexFake();
    Json services = Json::ParseFromFile(app.EtcPath() + "/services.json");
    services.AddObject("yandex", Json::ParseString(YandexServicesJson(*yandex))["yandex"]);
    WriteTextFile(app.EtcPath() + "/services.json", services.ToJsonString(true));
    // The login is set before the token is fetched, and the import must store it as the account
    // id.
    YandexFakeLogin(*yandex, "owner.login");
    const std::string older = YandexFakeAccessToken(*yandex);
    WriteOlder(R"({"access_token": ")" + older +
                   R"(", "expires_in": 31536000, "refresh_token": "older-refresh"})",
               "", "yandex");
    std::filesystem::create_directories(kivorra + "/yandex/bin");
    // A test program stands in for the clean-up script and leaves argv.log beside itself, which is
    // read after the import to see how it was called.
    std::filesystem::copy_file(TEST_ARGV_PATH, kivorra + "/yandex/bin/delcron.sh");
    // Drops the requests made while setting up, so the list read later holds only what came from
    // the import onwards.
    yandex->ClearRequests();

    vecConnections.push_back(1);
    const std::string reply = Import("yandex");
    EXPECT_EQ(reply.rfind("{ \"success\": true, ", 0), 0u) << reply << server->ProgramLog();
    EXPECT_EQ(ReadTextFile(kivorra + "/yandex/bin/argv.log"), strUser + " 0\n");
    const ConnectionConf connection = ConnectionConf::GetUserConnection(strUser, 1);
    const TaskConf task = TaskConf::GetUserConnectionTask(strUser, 1, 1);
    EXPECT_EQ(connection.strConnectionName, "Yandex");
    EXPECT_EQ(task.strLocalRoot, "/Home/Sync");
    EXPECT_EQ(task.strRemoteRoot, "/");

    const Json token = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    EXPECT_EQ(token["service_type"].ToString(), "yandex");
    EXPECT_EQ(token["account_id"].ToString(), "owner.login");
    EXPECT_EQ(token["access_token"].ToString(), older);
    EXPECT_EQ(token["refresh_token"].ToString(), "");
    const Json requests = yandex->Requests();
    // No request may have gone to the token address, whether from the import or from the daemon it
    // started.
    for (int i = 0; i < requests.GetArraySize(); ++i) {
        EXPECT_NE(requests[i]["path"].ToString(), "/token") << "nothing to refresh with";
    }
    EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));
    EXPECT_FALSE(Exists(OlderDir("yandex")));
    EXPECT_TRUE(Listed());
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
}

// A FIFO at the older pid file blocked start-stop-daemon, and with it the request, for good.
TEST_F(ImportCommand, AFifoAtTheOlderPidFileHoldsNothingUp) {
    WriteOlder(OlderAuth(strRefresh));
    // start-stop-daemon reads the pid file only once it has found the program.
    std::filesystem::create_directories(
        std::filesystem::path(Old_Import_Daemon("googledrive")).parent_path());
    std::filesystem::copy_file("/bin/sleep", Old_Import_Daemon("googledrive"));
    const std::string fifo = OlderDir() + "/pid";
    // Opening a FIFO for reading blocks until something opens it for writing, and the test never
    // does.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), uid, gid), 0);

    vecConnections.push_back(1);
    const std::string reply = Import();
    EXPECT_EQ(reply.rfind("{ \"success\": true, ", 0), 0u) << reply << server->ProgramLog();
    // Looks for a process still holding the FIFO's path as an argument, so a blocked
    // start-stop-daemon left behind is found even though the reply came.
    EXPECT_EQ(ProcessesWithArgument("/sbin/start-stop-daemon", fifo), std::vector<pid_t>{});
    EXPECT_FALSE(Exists(OlderDir()));
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
}

TEST_F(ImportCommand, TypesThatCannotBeImportedAreRefusedBeforeTheOlderDaemonIsTouched) {
    WriteOlder(OlderAuth(strRefresh));
    StartOlderDaemon();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Ask({{"act", "import"}}), Invalid("service_type"));
    // "GoogleDrive" is refused although "googledrive" is accepted, so the type is matched with its
    // case.
    for (const char* type : {"baidu", "lumora", "GoogleDrive", ""}) {
        EXPECT_EQ(Import(type), Invalid("service_type")) << type;
    }
    // 0 means the daemon has not ended. One look is enough here, as the replies have already come.
    EXPECT_EQ(StandInEndingSignal(olderPid), 0);
    EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));
    EXPECT_TRUE(Exists(OlderDir() + "/auth.json"));
}

TEST_F(ImportCommand, AnAccountAlreadyConnectedIsNotImportedAgain) {
    // Connection 1 holds the fake's account.
    MakeConnection(1);
    WriteOlder(OlderAuth(strRefresh));
    StartOlderDaemon();
    ASSERT_FALSE(HasFatalFailure());

    // The checks below show how far this import gets: the older daemon is stopped and the token
    // converted, and only then is the account found to be taken. The older folder stays, and
    // neither a second connection nor a start list entry is made.
    EXPECT_EQ(Import(), kAccountExists) << server->ProgramLog();
    EXPECT_TRUE(OlderDaemonStopped());
    EXPECT_TRUE(Exists(Import_Oauth_Path(strUser)));
    EXPECT_TRUE(Exists(OlderDir() + "/auth.json"));
    EXPECT_FALSE(Exists(ConnDir(2)));
    EXPECT_FALSE(Listed());
}

TEST_F(ImportCommand, ATokenThatCannotBeConvertedOrProvedAnswersAuthFailed) {
    // No older application at all.
    EXPECT_EQ(Import(), kAuthFailed);
    // The service refuses the older token.
    WriteOlder(OlderAuth("not-a-refresh-token"));
    EXPECT_EQ(Import(), kAuthFailed);
    EXPECT_FALSE(Exists(ConnDir(1)));
    // A damaged token of an existing connection, met before any match.
    MakeConnection(1);
    // A lone brace is not valid JSON, so the account of connection 1 cannot be read. The import
    // fails rather than taking this for a different account.
    WriteOwned(ConnDir(1) + "/login.oauth", "{");
    // Puts a token the service accepts back in place, so the damaged login file is the only cause
    // left for the next failure.
    WriteOlder(OlderAuth(strRefresh));
    EXPECT_EQ(Import(), kAuthFailed);

    EXPECT_FALSE(Exists(ConnDir(2)));
    EXPECT_TRUE(Exists(OlderDir() + "/auth.json"));
    EXPECT_FALSE(Listed());
}

// Root reads these files on the user's behalf: a huge (here sparse) one is refused by its
// size, unread, and the import and the settings command answer at once.
TEST_F(ImportCommand, UserFilesPastTheBoundAreRefusedUnread) {
    // 2 shifted left by 30 is 2,147,483,648 bytes, one more than a signed 32-bit integer can hold,
    // hence the LL.
    constexpr long long kHuge = 2LL << 30;
    WriteOlder(OlderAuth(strRefresh));
    // truncate lengthens the file without writing data, so the 2 GiB take almost no disk space.
    ASSERT_EQ(truncate((OlderDir() + "/auth.json").c_str(), kHuge), 0);
    EXPECT_EQ(Import(), kAuthFailed);
    EXPECT_NE(server->ProgramLog().find(OlderDir() + "/auth.json: File too large"),
              std::string::npos)
        << server->ProgramLog();
    // Called directly in the test process, so the bound is checked outside the web request too.
    EXPECT_FALSE(CheckImport(strUser, "googledrive"));
    EXPECT_FALSE(Exists(ConnDir(1)));

    MakeConnection(1);
    ASSERT_EQ(truncate((ConnDir(1) + "/connection.conf").c_str(), kHuge), 0);
    const Json reply =
        Json::ParseString(Ask({{"act", "get_connection_setting"}, {"connection_id", "1"}}));
    EXPECT_EQ(reply["error_code"].ToInt(), 5401);
    EXPECT_EQ(reply["error_msg"].ToString(), "File too large");
    EXPECT_EQ(reply["detail_msg"].ToString(),
              "/Home/.tarnwell/connections/1/connection.conf: File too large");
}

// The service takes each refresh token once: settings that fail the import must leave it
// unspent, and the older daemon running, so that the import can be tried again once mended.
TEST_F(ImportCommand, SettingsThatFailLeaveTheOlderTokenUnspent) {
    // Turned on after SetUp has fetched the token. From here a second use of it would be refused,
    // so the successful import at the end proves that the failed one never sent it.
    fake->Control("oauth/config", R"({"rotate_refresh_token": true})");
    WriteOlder(OlderAuth(strRefresh));
    StartOlderDaemon();
    ASSERT_FALSE(HasFatalFailure());
    const std::string settings = OlderDir() + "/" + mapOldTarnwellSetting.at("googledrive");
    Json older = Json::ParseFromFile(settings);
    Json damaged = Json::ParseString("{}");
    // Copies every setting except upload_limit, so exactly one key is missing and the error must
    // name it.
    for (const char* key :
         {"download_limit", "local_root", "size_limit", "upload", "download", "delete_remote",
          "delete_local", "filter_extname", "user_def_extname", "filter_path"}) {
        damaged.AddObject(key, older[key]);
    }
    WriteOwned(settings, damaged.ToJsonString(false));

    EXPECT_NE(Import().find("Key not exist 'upload_limit'."), std::string::npos);
    EXPECT_EQ(StandInEndingSignal(olderPid), 0);
    EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));

    // Only the settings are restored. The retry uses the same token file and the same daemon,
    // which is still running.
    WriteOwned(settings, older.ToJsonString(false));
    vecConnections.push_back(1);
    const std::string reply = Import();
    EXPECT_NE(reply.find("\"success\": true"), std::string::npos) << reply << "\n"
                                                                  << server->ProgramLog();
    EXPECT_TRUE(OlderDaemonStopped());
    EXPECT_TRUE(Exists(ConnDir(1) + "/login.oauth"));
}

TEST_F(ImportCommand, ARootInsideTheSystemsOwnFolderCreatesNothing) {
    // This folder holds the connections' own files, login.oauth among them, so syncing it would
    // send the user's tokens to the service.
    WriteOlder(OlderAuth(strRefresh), "/home/" + strUser + "/.tarnwell/connections");
    EXPECT_EQ(Import(), Invalid("LocalPath contain '.tarnwell' or '#Recycle'. "));
    EXPECT_FALSE(Exists(ConnDir(1)));
    // Refused before the older token was tried.
    EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));
    EXPECT_TRUE(Exists(OlderDir() + "/auth.json"));
    EXPECT_FALSE(Listed());
}

TEST_F(ImportCommand, ARootThatStepsOutOfItsFolderCreatesNothing) {
    // The path begins inside the user's home but resolves to /etc: the three steps up leave Sync,
    // the user's folder and /home. Comparing only the beginning of the path would let it through.
    WriteOlder(OlderAuth(strRefresh), "/home/" + strUser + "/Sync/../../../etc");
    EXPECT_EQ(Import(), Invalid("local_root"));
    EXPECT_FALSE(Exists(ConnDir(1)));
    EXPECT_TRUE(Exists(OlderDir() + "/auth.json"));
    EXPECT_FALSE(Listed());
}

TEST_F(ImportCommand, TwoImportsAtOnceMakeOneConnection) {
    WriteOlder(OlderAuth(strRefresh));
    StartOlderDaemon();
    ASSERT_FALSE(HasFatalFailure());
    vecConnections.push_back(1);
    // The second id is recorded too, in case both imports make a connection.
    vecConnections.push_back(2);

    // Declared outside the block that holds the lock. A future from std::async waits for its task
    // when destroyed, so futures declared after the lock in that block would wait for imports that
    // are themselves waiting for the lock.
    std::future<std::string> first, second;
    {
        // Another command of the user holds the connection list.
        auto upLock = GetConnectionListLock(strUser, 2);
        // std::launch::async starts a thread at once. A deferred call would not run until get(),
        // after the lock is gone, and the checks below would prove nothing.
        first = std::async(std::launch::async, [&] { return Import(); });
        second = std::async(std::launch::async, [&] { return Import(); });
        // The older daemon is stopped before the lock; nothing after it runs until it is free.
        EXPECT_TRUE(OlderDaemonStopped());
        // That nothing happens cannot be waited for, so the imports get a second in which a step
        // taken without the lock would show.
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(Exists(Import_Oauth_Path(strUser)));
        EXPECT_FALSE(Exists(ConnDir(1)));
    }
    // Each get() waits for its reply, and by now the lock is released. Which import finishes first
    // does not matter, since only the number of successes is counted.
    const std::string replies[] = {first.get(), second.get()};
    const auto imported = std::count_if(std::begin(replies), std::end(replies), [](auto& r) {
        return r.find("\"success\": true") != std::string::npos;
    });
    EXPECT_EQ(imported, 1) << replies[0] << "\n" << replies[1];
    // The later one finds the account connected, or the older setup already gone.
    for (const std::string& reply : replies) {
        if (reply.find("\"success\": true") == std::string::npos) {
            EXPECT_TRUE(reply == kAccountExists || reply == kAuthFailed) << reply;
        }
    }
    EXPECT_TRUE(Exists(ConnDir(1) + "/login.oauth"));
    // One task in connection 1 and no connection 2 show that the losing import added nothing,
    // neither beside the winner's connection nor inside it.
    EXPECT_EQ(TaskConf::GetTaskList(strUser, 1).size(), 1u);
    EXPECT_FALSE(Exists(ConnDir(2)));
}

}  // namespace

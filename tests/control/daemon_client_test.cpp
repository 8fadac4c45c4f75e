/*
 * Checks where a connection's status and setting calls get their answers: from a running daemon
 * over its socket, or from the stored files when none runs. A test with a daemon writes its
 * script, starts it and then compares what the calls return with the scripted replies, the logged
 * requests or the files on disk. Further tests cover the lock files, slow and silent daemons, and
 * the age at which the account cache is refreshed in the background. The task tests follow what
 * adding, changing and removing tasks does to the index, the failed list, the connection folder
 * and the start list.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "base/sqlite.h"
#include "config/connection_user_info.h"
#include "config/failed_list.h"
#include "control/account_refresh.h"
#include "control/daemon_client.h"
#include "control/daemon_control.h"
#include "control/start_list.h"
#include "control_fixture.h"
#include "googledrive/google_drive_oauth.h"
#include "support/fake_clock.h"
#include "support/fake_service.h"
#include "support/log_capture.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Waits up to `seconds` for a file that another process makes.
bool WaitForFile(const std::string& path, int seconds) {
    // Twenty polls of 50 ms make one second, so 20 seconds are 400 polls. The check after the loop
    // catches a file that appears during the last sleep.
    for (int i = 0; i < seconds * 20; ++i) {
        if (Exists(path)) return true;
        usleep(50000);
    }
    return Exists(path);
}

// The task id keeps its default, which makes SetTaskSetting add a new task. To change a stored
// task, a test sets the id or reuses the object that an earlier call filled in.
TaskConf Task(const std::string& localRoot, const std::string& remoteRoot) {
    TaskConf conf;
    conf.strLocalRoot = localRoot;
    conf.strRemoteRoot = remoteRoot;
    conf.strLocalRootPath = localRoot;
    conf.strRemoteRootPath = "/" + remoteRoot;
    return conf;
}

class DaemonStatus : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        // An ASSERT that fails in the base SetUp returns only from there, so without this check a
        // connection would be made in a half-built home.
        if (IsSkipped() || HasFatalFailure()) return;
        MakeConnection(1, "Photos");
    }

    // Two stored tasks, the second with one failed file, and a fresh account cache.
    void StoreTasksAndCache() {
        TaskConf first = Task("/Home/a", "id-a");
        TaskConf second = Task("/Home/b", "id-b");
        TaskConf::AddNewTask(first, strUser, 1);
        TaskConf::AddNewTask(second, strUser, 1);
        // The two tasks get the ids 1 and 2 in the order they are added, and the failed file goes
        // to the second.
        FailedFileInfo::SaveList(strUser, 1, 2, {FailedFileInfo("/b/x", "upload", 5, "denied")});
        ConnectionUserInfo info;
        info.strUserName = "owner@example.com";
        info.i64Total = 100;
        info.i64Used = 40;
        info.i64Free = 60;
        info.SaveToCache(strUser, 1);
    }

    std::string Cache() const { return ConnectionUserInfo::GetPath(strUser, 1); }
    std::string UpdateLock() const { return Cache() + ".update.lock"; }
    std::string TaskFile(int id, const std::string& suffix) const {
        return TaskConf::GetTaskDir(strUser, 1) + "/" + std::to_string(id) + suffix;
    }
};

TEST_F(DaemonStatus, StoppedConnectionAnswersFromItsFiles) {
    StoreTasksAndCache();
    // Without a daemon there are no transfers to report, so the answer is an empty array and no
    // error.
    EXPECT_EQ(ListTransStatus(strUser, 1).ToJsonString(false), "[ ]");

    std::vector<TaskStatus> tasks = ListTaskStatus(strUser, 1);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].taskSetting.iTaskID, 1);
    EXPECT_EQ(tasks[0].eStatus, SyncStatus::PAUSE);
    EXPECT_TRUE(tasks[0].vecFailedList.empty());
    ASSERT_EQ(tasks[1].vecFailedList.size(), 1u);
    EXPECT_EQ(tasks[1].vecFailedList[0].strPath, "/b/x");

    ConnectionStatus status = GetConnectionStatus(strUser, 1);
    EXPECT_FALSE(status.bDaemonRunning);
    EXPECT_EQ(status.eStatus, SyncStatus::PAUSE);
    EXPECT_EQ(status.iConnectionID, 1);
    EXPECT_EQ(status.strConnectionName, "Photos");
    EXPECT_EQ(status.strServiceType, "googledrive");
    // The connection's list gathers the failed files of its tasks; only task 2 has one.
    ASSERT_EQ(status.vecFailedList.size(), 1u);
    EXPECT_EQ(status.userInfo.strUserName, "owner@example.com");
    EXPECT_EQ(status.userInfo.i64Free, 60);
}

// Whether `user` could open `path` for writing, asked in a child process that runs as him.
bool UserCanOpen(const char* user, const std::string& path) {
    const passwd* record = getpwnam(user);
    if (!record) return false;
    const pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process has lost the right to do
        // so. Exit code 2 marks a failed switch, but the caller gets false for that just as for a
        // failed open.
        if (setgid(record->pw_gid) != 0 || setuid(record->pw_uid) != 0) _exit(2);
        _exit(open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another local user who may reach the folder must not be able to hold the user's locks: a
// held "control_lock" alone delays every command of the connection.
TEST_F(DaemonStatus, LockFilesInTheConnectionFolderAreTheUsersAlone) {
    // UserCanOpen also answers false for a user who does not exist, so without this skip the last
    // check would pass and prove nothing.
    if (!getpwnam("games")) GTEST_SKIP() << "no user games";
    // As older versions left it: open to all, handed to the folder's owner.
    WriteTextFile(ConnDir(1) + "/control_lock", "");
    ASSERT_EQ(chmod((ConnDir(1) + "/control_lock").c_str(), 0777), 0);
    ASSERT_EQ(chown((ConnDir(1) + "/control_lock").c_str(), uid, gid), 0);
    StoreTasksAndCache();
    GetConnectionStatus(strUser, 1);
    ListTaskStatus(strUser, 1);
    try {
        // The service is out of reach; its lock is taken before it is asked.
        FakeClock clock;
        RefreshAccountCache(strUser, 1);
    } catch (const std::exception&) {
    }

    std::vector<std::string> locks;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ConnDir(1))) {
        const std::string name = entry.path().filename();
        // Comparing the last four characters matches both "control_lock" and names that end in
        // ".lock".
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, "lock") == 0) {
            locks.push_back(entry.path());
        }
    }
    // A lower bound, so a further lock file does not break the test, yet its mode and owner are
    // still checked below.
    EXPECT_GE(locks.size(), 5u);  // control, cache, cache update, token, failed list
    for (const std::string& lock : locks) {
        struct stat st;
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << lock;
        EXPECT_EQ(st.st_uid, uid) << lock;
    }
    // Shows that the helper can succeed on this path, which gives the refusal for the other user
    // its meaning.
    EXPECT_TRUE(UserCanOpen(strUser.c_str(), ConnDir(1) + "/control_lock"));
    EXPECT_FALSE(UserCanOpen("games", ConnDir(1) + "/control_lock"));
}

TEST_F(DaemonStatus, RunningDaemonIsAskedAndItsAnswersKeepTheirShape) {
    StoreTasksAndCache();
    // The daemon answers with what the stored files give, marked as running.
    ConnectionStatus stored = GetConnectionStatus(strUser, 1);
    stored.bDaemonRunning = true;
    // The stored files alone give PAUSE and a daemon that is not running, so these two values can
    // come back only from the daemon's reply.
    stored.eStatus = SyncStatus::SYNCING;
    Json taskList(Json::Array);
    for (const TaskStatus& task : ListTaskStatus(strUser, 1)) taskList.ArrayAdd(task.GetJson());
    TaskConf applied = Task("/Home/c", "id-c");
    // The stored tasks have the ids 1 and 2, so a returned 3 must come from this reply.
    applied.iTaskID = 3;
    Json replies;
    replies.AddObject(
        "get_connection_status",
        Json::ParseString(R"({"success": true})").AddObject("connection_status", stored.GetJson()));
    replies.AddObject("list_task_status",
                      Json::ParseString(R"({"success": true})").AddObject("list", taskList));
    replies.AddObject("list_trans_status",
                      Json::ParseString(R"({"list": [{"task_id": 1, "type": "upload", "path": "/a",
                                            "bandwidth": 0, "progress": 0, "size": 1}],
                                            "success": true})"));
    replies.AddObject(
        "set_task_setting",
        Json::ParseString(R"({"success": true})").AddObject("task_setting", applied.GetJson()));
    Json script;
    script.AddObject("replies", replies);
    WriteScript(1, script.ToJsonString(false));
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);

    ConnectionStatus status = GetConnectionStatus(strUser, 1);
    // Comparing the whole JSON text catches a field that gets lost or altered when the reply is
    // parsed and written out again.
    EXPECT_EQ(status.GetJson().ToJsonString(false), stored.GetJson().ToJsonString(false));
    std::vector<TaskStatus> tasks = ListTaskStatus(strUser, 1);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].GetJson().ToJsonString(false), taskList[1].ToJsonString(false));
    EXPECT_EQ(ListTransStatus(strUser, 1)[0]["path"].ToString(), "/a");

    // This object has no id yet; the call fills it from the task_setting in the reply.
    TaskConf added = Task("/Home/c", "id-c");
    SetTaskSetting(strUser, 1, added);
    EXPECT_EQ(added.iTaskID, 3);
    // Only the daemon stores while it runs.
    EXPECT_FALSE(Exists(TaskFile(3, ".conf")));
    const std::vector<std::string> requests = Requests(1);
    // One request for each of the four calls above, in the order they were made, so none of them
    // asks twice.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], R"({ "act": "get_connection_status" })");
    // rfind with position 0 tests for a beginning; the rest of the text varies with the task's
    // settings.
    EXPECT_EQ(requests[3].rfind(R"({ "act": "set_task_setting", "task_setting": {)", 0), 0u)
        << requests[3];
}

TEST_F(DaemonStatus, RefusalRaisesExactlyTheDaemonsMessageAndWritesNothing) {
    WriteScript(1, R"({"replies": {"set_connection_setting":
                       {"success": false, "error_msg": "connection id not match"}}})");
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    const std::string before = ReadTextFile(ConnDir(1) + "/connection.conf");
    ConnectionConf conf = ConnectionConf::GetUserConnection(strUser, 1);
    conf.strConnectionName = "Renamed";
    try {
        SetConnectionSetting(strUser, conf);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "connection id not match");
    }
    EXPECT_EQ(ReadTextFile(ConnDir(1) + "/connection.conf"), before);
    // The script has no reply for this request. With a daemon running that raises, instead of
    // falling back to the stored files.
    EXPECT_THROW(ListTaskStatus(strUser, 1), std::runtime_error);
}

TEST_F(DaemonStatus, LateSocketIsRetriedUntilItAnswers) {
    ConnectionStatus answer;
    answer.iConnectionID = 1;
    answer.strConnectionName = "from daemon";
    answer.bDaemonRunning = true;
    Json reply = Json::ParseString(R"({"success": true})");
    reply.AddObject("connection_status", answer.GetJson());
    Json script = Json::ParseString(R"({"bind_delay_ms": 1500, "replies": {}})");
    // The socket appears 1.5 seconds after the start, and WaitForSocket is left out below so that
    // the status call meets the daemon before it can connect.
    script["replies"].AddObject("get_connection_status", reply);
    WriteScript(1, script.ToJsonString(false));
    StartConnectionDaemon(strUser, 1);
    LogCapture log;
    ConnectionStatus status = GetConnectionStatus(strUser, 1);
    EXPECT_EQ(status.strConnectionName, "from daemon");
    EXPECT_TRUE(status.bDaemonRunning);
    // The logged retry shows that the call really came too early and waited, and did not just
    // happen to find the socket ready.
    EXPECT_NE(log.Text().find("Retry..."), std::string::npos);
    // Being slow to bind must not get the daemon stopped, unlike the silent one in the next test.
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
}

TEST_F(DaemonStatus, SilentDaemonIsGivenUpStoppedAndFilesAnswer) {
    StoreTasksAndCache();
    WriteScript(1, R"({"silent": true})");
    StartConnectionDaemon(strUser, 1);
    // steady_clock is not moved by changes of the system time, so the measured wait is real.
    const auto start = std::chrono::steady_clock::now();
    ConnectionStatus status = GetConnectionStatus(strUser, 1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The call holds out for at least ten seconds before it gives up, but stays below thirty. It
    // then stops the daemon and answers from the files, so the caller gets the stored name and
    // PAUSE and no error.
    EXPECT_GE(seconds, 10);
    EXPECT_LT(seconds, 30);
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_FALSE(status.bDaemonRunning);
    EXPECT_EQ(status.strConnectionName, "Photos");
    EXPECT_EQ(status.eStatus, SyncStatus::PAUSE);
}

// iAge is added to a fixed writing time to set the faked clock. The cases 600 and 601 stand on
// either side of the limit.
struct CacheAgeCase {
    const char* name;
    int iAge;  // seconds; -1: no cache
    bool bRefresh;
};

class CacheAge : public DaemonStatus, public testing::WithParamInterface<CacheAgeCase> {};

// A refresh shows first as its lock beside the cache; without a service it ends there.
TEST_P(CacheAge, RefreshStartsOnlyForAMissingOrStaleCache) {
    StoreTasksAndCache();
    const time_t written = 1750000000;
    if (GetParam().iAge < 0) {
        ASSERT_EQ(unlink(Cache().c_str()), 0);
    } else {
        // The two entries are the access and modification times. Both are set to the same past
        // moment, so the cache's age depends on the faked clock alone.
        struct timespec times[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Cache().c_str(), times, 0), 0);
    }
    // For the case 601 the clock stands at 1750000601, one second past the last age that still
    // counts as fresh. A missing cache has no age, so 0 is added.
    FakeClock clock(written + (GetParam().iAge < 0 ? 0 : GetParam().iAge));
    ConnectionStatus status = GetConnectionStatus(strUser, 1);
    // A stale cache still supplies the name: the call starts the refresh and does not wait for it.
    // Without a cache the name is empty.
    EXPECT_EQ(status.userInfo.strUserName, GetParam().iAge < 0 ? "" : "owner@example.com");
    if (GetParam().bRefresh) {
        EXPECT_TRUE(WaitForFile(UpdateLock(), 20));
    } else {
        // That something does not happen cannot be waited for, so half a second is allowed in
        // which an unwanted refresh would show its lock.
        usleep(500000);
        EXPECT_FALSE(Exists(UpdateLock()));
    }
}

INSTANTIATE_TEST_SUITE_P(Ages, CacheAge,
                         testing::Values(CacheAgeCase{"Fresh600", 600, false},
                                         CacheAgeCase{"Stale601", 601, true},
                                         CacheAgeCase{"Missing", -1, true}),
                         [](const testing::TestParamInfo<CacheAgeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DaemonStatus, DetachedRefreshWritesTheCacheFromTheService) {
    constexpr const char* kClientId = "123456789012-drivefakeclient.apps.example";
    constexpr const char* kSecret = "fake-secret";
    constexpr const char* kRedirect = "https://nas.example/landing.php";
    FakeService fake("drive_fake.py", {"--client-id", kClientId, "--client-secret", kSecret});
    Json endpoints;
    endpoints.AddObject("oauth", Json(fake.Url("/o/oauth2/v2/auth")));
    endpoints.AddObject("token", Json(fake.Url("/o/oauth2/token")));
    endpoints.AddObject("revoke", Json(fake.Url("/o/oauth2/revoke")));
    endpoints.AddObject("api", Json(fake.Url("/drive/v3/")));
    endpoints.AddObject("upload", Json(fake.Url("/upload/drive/v3/files")));
    Json service;
    // The id, secret and redirect address are the ones given to the fake service, which the code
    // exchange further down depends on.
    service.AddObject("client_id", Json(kClientId));
    service.AddObject("client_secret", Json(kSecret));
    service.AddObject("redirect_url", Json(kRedirect));
    service.AddObject("endpoints", endpoints);
    Json services;
    services.AddObject("googledrive", service);
    // Takes the place of the settings from SetUp, whose endpoints lead nowhere, and must be
    // written before the sign-in below.
    WriteTextFile(app.EtcPath() + "/services.json", services.ToJsonString(false));
    const std::string code =
        fake.Control("oauth/code", std::string(R"({"redirect_uri": ")") + kRedirect + "\"}")
            .Get("code")
            .ToString();
    // Signing in with the code obtained from the fake service stores a token it has issued; the
    // one MakeConnection wrote is made up and unknown to it.
    GoogleDriveOauth(strUser, ConnDir(1) + "/login.oauth").Login(code);

    ConnectionStatus status = GetConnectionStatus(strUser, 1);
    // There is no cache yet, so this answer has an empty name, while the refresh it starts runs on
    // by itself and delivers the cache later.
    EXPECT_EQ(status.userInfo.strUserName, "");
    ASSERT_TRUE(WaitForFile(Cache(), 30));
    // The cache appears whole: it is moved into place.
    EXPECT_EQ(ConnectionUserInfo(strUser, 1).strUserName, "owner@example.com");

    // A refresh asked for directly leaves the caller's unwritten output alone.
    ASSERT_EQ(unlink(Cache().c_str()), 0);
    TempDir out;
    const pid_t child = fork();
    if (child == 0) {
        int fd = open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        // With stdout sent to a file, this line stays in the stdio buffer while the refresh is
        // started. A background process that flushed its inherited copy would write it a second
        // time, and the file would not hold exactly one "reply".
        printf("reply\n");
        UpdateConnectionUserInfo(strUser, 1);
        // _exit does not flush stdio, so this is the call that writes the child's own line.
        fflush(stdout);
        _exit(0);
    }
    int wait = 0;
    waitpid(child, &wait, 0);
    // Waits for the cache first, so that the refresh has done its work before the output is
    // examined.
    ASSERT_TRUE(WaitForFile(Cache(), 30));
    EXPECT_EQ(ReadTextFile(out / "stdout"), "reply\n");
}

// Adds nothing to DaemonStatus but a suite name; each test starts with connection 1 and no stored
// task.
class TaskChanges : public DaemonStatus {};

TEST_F(TaskChanges, StoppedDaemonAddsTasksWithTheNextId) {
    TaskConf first = Task("/Home/a", "id-a");
    SetTaskSetting(strUser, 1, first);
    // The chosen id is written into the caller's object, which is how later calls with the same
    // object reach the stored task.
    EXPECT_EQ(first.iTaskID, 1);
    TaskConf second = Task("/Home/b", "id-b");
    SetTaskSetting(strUser, 1, second);
    EXPECT_EQ(second.iTaskID, 2);
    EXPECT_TRUE(Exists(TaskFile(2, ".conf")));
}

TEST_F(TaskChanges, RootChangeDropsTheIndexAndCursorOnly) {
    TaskConf task = Task("/Home/a", "id-a");
    SetTaskSetting(strUser, 1, task);
    const std::vector<std::string> dropped = {".sqlite", ".sqlite-wal", ".sqlite-shm",
                                              ".cursor.json"};
    auto writeIndex = [&]() {
        // One letter is enough content, because these tests look only at whether the files exist.
        // They are written anew in each round, since a root change removes them.
        for (const std::string& suffix : dropped) WriteTextFile(TaskFile(1, suffix), "x");
    };
    writeIndex();
    FailedFileInfo::SaveList(strUser, 1, 1, {FailedFileInfo("/a/x", "upload", 5, "denied")});

    // The same roots keep the index.
    task.bDeleteLocal = false;
    SetTaskSetting(strUser, 1, task);
    for (const std::string& suffix : dropped) EXPECT_TRUE(Exists(TaskFile(1, suffix))) << suffix;

    // The roots change one at a time. The new local root is already stored when the second round
    // changes the remote one, so each removal of the index has a single cause.
    for (const char* which : {"local", "remote"}) {
        writeIndex();
        if (std::string(which) == "local") {
            task.strLocalRoot = "/Home/other";
        } else {
            task.strRemoteRoot = "id-other";
        }
        SetTaskSetting(strUser, 1, task);
        for (const std::string& suffix : dropped) {
            EXPECT_FALSE(Exists(TaskFile(1, suffix))) << which << " " << suffix;
        }
        // The failed list is kept when the roots change, unlike the four index files.
        EXPECT_TRUE(Exists(TaskFile(1, ".failed_list"))) << which;
        EXPECT_EQ(TaskConf::GetUserConnectionTask(strUser, 1, 1).strLocalRoot, task.strLocalRoot);
    }
}

TEST_F(TaskChanges, WiderScopeReleasesDeletionsTheStoredIndexHeldBack) {
    TaskConf task = Task("/Home/a", "id-a");
    // False leaves "/ex" out of the task; erasing the entry later brings it back into scope.
    task.mapPathFilter["/ex"] = false;
    SetTaskSetting(strUser, 1, task);
    {
        // The columns the release reads, and the rules the keys were made under.
        Sqlite index(TaskFile(1, ".sqlite"));
        // Both rows are in the same state, a pending remote deletion (R_CHANGED 1, R_DELETED 1) of
        // a locally unchanged file. They differ in that /ex/f lies under the filter and /in does
        // not.
        index.Query(
            "CREATE TABLE file_table (PATH_KEY TEXT PRIMARY KEY, L_ID TEXT, L_CHANGED INT, "
            "L_DELETED INT, L_FROM TEXT, L_TYPE INT, L_SIZE INT, R_ID TEXT, R_CHANGED INT, "
            "R_DELETED INT, R_FROM TEXT, R_TYPE INT, R_SIZE INT);"
            "CREATE TABLE db_meta (key TEXT PRIMARY KEY, val TEXT);"
            "INSERT INTO db_meta VALUES ('nfc_enabled', '0'), ('case_insensitive', '0');"
            "INSERT INTO file_table VALUES ('/ex/f', 'l', 0, 0, '', 0, 1, 'r', 1, 1, '', 0, 1);"
            "INSERT INTO file_table VALUES ('/in', 'l2', 0, 0, '', 0, 1, 'r2', 1, 1, '', 0, 1);");
    }
    const auto row = [&](const char* key) {
        // Opened for each read and closed again on return, so the test has no connection open
        // while SetTaskSetting works on the index. at(0) throws if the row is gone, which fails
        // the test as well.
        Sqlite index(TaskFile(1, ".sqlite"));
        return index
            .SendQuery(
                "SELECT R_ID, R_CHANGED, R_DELETED, L_CHANGED FROM file_table "
                "WHERE PATH_KEY=%Q;",
                key)
            .at(0);
    };
    task.mapPathFilter.erase("/ex");
    // Storing the wider filter also edits the index. For /ex/f it empties R_ID, clears both remote
    // flags and sets L_CHANGED to 1, so the row now reads as a changed local file with no remote
    // counterpart.
    SetTaskSetting(strUser, 1, task);
    // The deletion the old settings held back now makes the file again on the remote side;
    // the one they already reached stays a deletion.
    EXPECT_EQ(
        row("/ex/f"),
        (SqliteRow{{"R_ID", ""}, {"R_CHANGED", "0"}, {"R_DELETED", "0"}, {"L_CHANGED", "1"}}));
    EXPECT_EQ(
        row("/in"),
        (SqliteRow{{"R_ID", "r2"}, {"R_CHANGED", "1"}, {"R_DELETED", "1"}, {"L_CHANGED", "0"}}));
    // The new filter must be stored too, and not just applied to the index.
    EXPECT_TRUE(TaskConf::GetUserConnectionTask(strUser, 1, 1).mapPathFilter.count("/ex") == 0);
}

TEST_F(TaskChanges, UnknownTaskIdRaisesNotFound) {
    TaskConf task = Task("/Home/a", "id-a");
    // No task is stored, so 7 matches nothing. A set id means a change to an existing task and
    // must not create one.
    task.iTaskID = 7;
    try {
        SetTaskSetting(strUser, 1, task);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_FALSE(Exists(TaskFile(7, ".conf")));
}

TEST_F(TaskChanges, StoppedConnectionGoesWithItsLastTask) {
    MakeConnection(2);
    AddUserToStartList(strUser);
    TaskConf first = Task("/Home/a", "id-a");
    TaskConf second = Task("/Home/b", "id-b");
    SetTaskSetting(strUser, 1, first);
    SetTaskSetting(strUser, 1, second);
    // Task 2 is still there after this, so the folder stays; the second removal leaves none and
    // takes the whole connection with it.
    RemoveTask(strUser, 1, 1);
    EXPECT_TRUE(Exists(ConnDir(1)));
    RemoveTask(strUser, 1, 2);
    EXPECT_FALSE(Exists(ConnDir(1)));
    // Connection 2 remains, so the user stays listed.
    EXPECT_EQ(ReadStartList(), std::vector<std::string>{strUser});
}

TEST_F(TaskChanges, RunningDaemonsLastTaskRemovesConnectionAndListEntry) {
    AddUserToStartList(strUser);
    // No task was ever stored, so "no_task" in the reply is what tells the caller that the daemon
    // has none left and the connection can go.
    WriteScript(1, R"({"replies": {"remove_task": {"no_task": true, "success": true}}})");
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    RemoveTask(strUser, 1, 5);
    EXPECT_FALSE(Exists(ConnDir(1)));
    // Connection 1 was the user's only one, so his entry in the start list goes along with it.
    EXPECT_TRUE(ReadStartList().empty());
}

}  // namespace

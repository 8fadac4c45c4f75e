// The sync task object: status, preparation, its row condition, new settings, event-log rows
// and its pause.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "engine/task_scope.h"
#include "index/path_rules.h"
#include "support/fake_file_info.h"
#include "support/log_capture.h"
#include "sync_task_fixture.h"

namespace {

// lstat does not follow links, so a link to a private folder fails here. The mask 07777 also
// covers the setuid, setgid and sticky bits: a mode of 01700 is refused as well as 0755.
bool IsPrivateFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 &&
           st.st_uid == geteuid();
}

// A dangling link counts as existing, because lstat looks at the link itself.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    // In a helper, a fatal assertion only leaves the helper; the calling test goes on.
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Lists one level only. The set makes two listings comparable whatever order the directory is read
// in.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename());
    }
    return names;
}

// Runs `body`, expecting it to raise an exception whose text holds `text`.
template <typename Body>
void ExpectRaise(Body body, const std::string& text) {
    try {
        body();
        ADD_FAILURE() << "nothing raised, expected " << text;
    } catch (const std::exception& e) {
        // An empty `text` is found in every message, so a caller that passes "" only asks that
        // something is raised.
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

}  // namespace

TEST_F(SyncTaskTest, StatusIsTheSmallestErrorElseTheRunStatus) {
    SyncTask& task = Task();
    EXPECT_EQ(task.GetStatus(), SyncStatus::PAUSE);
    // The lower enum value wins: with DISCONNECTED and LOST_REMOTE_FOLDER both set, the status is
    // LOST_REMOTE_FOLDER. bLostRoot holds as soon as one of the errors is a lost folder, whatever
    // else is set.
    struct Case {
        std::set<SyncStatus::Status> errors;
        SyncStatus::Status status;
        bool bLostRoot;
    } cases[] = {
        {{SyncStatus::DISCONNECTED, SyncStatus::LOST_REMOTE_FOLDER},
         SyncStatus::LOST_REMOTE_FOLDER,
         true},
        {{SyncStatus::REMOTE_NO_SPACE, SyncStatus::LOCAL_NO_SPACE},
         SyncStatus::REMOTE_NO_SPACE,
         false},
        {{SyncStatus::AUTH_FAILED}, SyncStatus::AUTH_FAILED, false},
        {{SyncStatus::LOST_LOCAL_FOLDER}, SyncStatus::LOST_LOCAL_FOLDER, true},
    };
    for (const Case& c : cases) {
        // Errors add up in the task, so those of the previous case have to go first.
        task.ClearTaskError();
        for (SyncStatus::Status status : c.errors) task.SetTaskError(status);
        EXPECT_EQ(task.GetStatus(), c.status);
        EXPECT_EQ(task.IsLostSyncRoot(), c.bLostRoot);
    }
    // The last case left only LOST_LOCAL_FOLDER. Resetting DISCONNECTED, which is not set, must do
    // no harm, and with no error left the status falls back to PAUSE because the task was never
    // prepared.
    task.ResetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
    task.ResetTaskError(SyncStatus::DISCONNECTED);
    EXPECT_FALSE(task.IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    EXPECT_EQ(task.GetStatus(), SyncStatus::PAUSE);
}

TEST_F(SyncTaskTest, PreparationBuildsTheRunAndStopReleasesIt) {
    SyncTask& task = Task();
    // Leftovers of an earlier attempt. Initial has to clear both, or the status would stay
    // DISCONNECTED and mFailed would keep its entry.
    task.SetTaskError(SyncStatus::DISCONNECTED);
    task.AddFailedFileInfo("/a", "upload", 1, "x", 3);
    task.Initial();
    EXPECT_EQ(task.GetStatus(), SyncStatus::SYNCING);
    EXPECT_TRUE(task.mFailed.empty());
    EXPECT_TRUE(task.bNewEvent);
    EXPECT_EQ(task.strTempDir, TempBase());
    EXPECT_TRUE(IsPrivateFolder(task.strTempDir));
    EXPECT_TRUE(Exists(IndexPath()));
    ASSERT_NE(task.pRemoteFS, nullptr);
    ASSERT_EQ(task.pRemoteFS, RemoteSide::pLastBuilt);
    EXPECT_EQ(RemoteSide::pLastBuilt->WorkDir(), task.strTempDir);
    // The driver holds the address of the task's own flag, so a change of bTaskRunning reaches it
    // without a call.
    EXPECT_EQ(RemoteSide::pLastBuilt->RunningFlag(), &task.bTaskRunning);
    EXPECT_EQ(task.upRemoteRoot->GetID(), strRemoteRoot);
    EXPECT_EQ(task.upFileDB->GetTableInfoByPath("/")["R_ID"], strRemoteRoot);

    // A second attempt keeps the driver and builds the index anew.
    task.Initial();
    EXPECT_EQ(RemoteSide::iBuilt, 1);

    task.Stop();
    EXPECT_EQ(task.GetStatus(), SyncStatus::PAUSE);
    // The plain pointers are members apart from the owning ones, so resetting the owners alone
    // would not make them null; both kinds are checked.
    EXPECT_EQ(task.pRemoteFS, nullptr);
    EXPECT_EQ(task.pLocalFS, nullptr);
    EXPECT_FALSE(task.upFileDB || task.upRemoteFS || task.upLocalFS || task.upRemoteRoot ||
                 task.upLocalRoot);
    // Stop leaves the name in strTempDir, which is why it can still be used to look for the
    // folder.
    EXPECT_FALSE(Exists(task.strTempDir));
}

TEST_F(SyncTaskTest, TemporaryFolderTakenOverGivesWayToTheNextName) {
    struct Case {
        const char* name;
        // Puts something at the first-choice name before the task is prepared.
        std::function<void(const std::string&)> takeOver;
        // Giving a folder to another user needs root, so the case is skipped for other users.
        bool bRootOnly;
    } cases[] = {
        {"a file", [](const std::string& path) { Touch(path); }, false},
        {"a link to a folder",
         [this](const std::string& path) { ASSERT_EQ(symlink(strHome.c_str(), path.c_str()), 0); },
         false},
        {"another user's folder",
         [](const std::string& path) {
             struct passwd* nobody = getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bRootOnly && geteuid() != 0) continue;
        c.takeOver(TempBase());
        SyncTask& task = Task();
        task.Initial();
        EXPECT_EQ(task.strTempDir, TempBase() + "_0");
        EXPECT_TRUE(IsPrivateFolder(task.strTempDir));
        // Stop has to remove the "_0" folder by itself: the cleanup below touches only what
        // takeOver made.
        upTask->Stop();
        upTask.reset();
        // For the link case this removes the link and not the home folder behind it, since
        // remove_all does not follow links.
        std::filesystem::remove_all(TempBase());
        EXPECT_FALSE(Exists(TempBase() + "_0"));
    }

    // A folder of the daemon's user that is open to others is not one the daemon made: it
    // gives way too, and keeps its mode.
    ASSERT_EQ(mkdir(TempBase().c_str(), 0777), 0);
    // mkdir applies the umask, which could turn 0777 into 0755; chmod sets the exact mode that is
    // checked at the end.
    ASSERT_EQ(chmod(TempBase().c_str(), 0777), 0);
    Task().Initial();
    EXPECT_EQ(Task().strTempDir, TempBase() + "_0");
    struct stat st {};
    ASSERT_EQ(stat(TempBase().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(SyncTaskTest, EveryTemporaryNameTakenLosesTheLocalFolder) {
    Touch(TempBase());
    // Together with the plain name this takes 101 names, the suffixes running from _0 to _99. The
    // error names the last one tried.
    for (int i = 0; i < 100; ++i) Touch(TempBase() + "_" + std::to_string(i));
    ExpectRaise([&] { Task().Initial(); }, "Can't acccess temp dir." + TempBase() + "_99");
    // The temporary folder lies inside the local root, so failing to make one counts against the
    // local side only.
    EXPECT_TRUE(Task().IsTaskError(SyncStatus::LOST_LOCAL_FOLDER));
    EXPECT_FALSE(Task().IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
}

TEST_F(SyncTaskTest, UnusableRootsGiveTheLostSide) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        const char* text;
        SyncStatus::Status status;
    } cases[] = {
        {"remote root is a file",
         [this] { conf.strRemoteRoot = memory.AddFile("f", memory.RootID(), "x"); },
         "upRemoteRoot.IsDeleted()", SyncStatus::LOST_REMOTE_FOLDER},
        {"remote root deleted", [this] { memory.Delete(strRemoteRoot); },
         "upRemoteRoot.IsDeleted()", SyncStatus::LOST_REMOTE_FOLDER},
        {"no driver", [] { RemoteSide::pTarget = nullptr; }, "no remote side",
         SyncStatus::LOST_REMOTE_FOLDER},
        {"local root missing", [this] { conf.strLocalRoot = "/Home/missing"; }, "",
         SyncStatus::LOST_LOCAL_FOLDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteSide::pTarget = &memory;
        conf.strLocalRoot = "/Home/sync";
        // Each case gets a new remote folder, since an earlier one may have been deleted.
        // strRemoteRoot is updated too because the deleting case reads it.
        conf.strRemoteRoot = strRemoteRoot = memory.AddFolder(c.name, memory.RootID());
        // Runs after the defaults are restored and before Task() builds the object, so that its
        // change to conf is in the task's settings.
        c.setUp();
        upTask.reset();
        ExpectRaise([&] { Task().Initial(); }, c.text);
        EXPECT_EQ(Task().GetStatus(), c.status);
        // GetStatus shows only the smallest error; the count reveals a second one hidden behind
        // it.
        EXPECT_EQ(Task().setTaskError.size(), 1u);
    }
}

// The daemon's own files and a share's recycle bin are never synced, whatever path or link
// leads to them; a folder that merely holds them is.
TEST_F(SyncTaskTest, RootInTheSettingsFolderOrARecycleBinIsLost) {
    const std::string settings = strHome + "/.tarnwell";
    std::filesystem::create_directories(strHome + "/#Recycle/Sync");
    std::filesystem::create_directories(strHome + "/#Recycle-2024");
    // The link target is relative, so it resolves against the home folder: "/Home/cfg/connections"
    // leads to ".tarnwell/connections".
    ASSERT_EQ(symlink(".tarnwell", (strHome + "/cfg").c_str()), 0);
    ASSERT_EQ(symlink("#Recycle", (strHome + "/old").c_str()), 0);
    // realRoot is the path after links are resolved, and both the exception and the log must name
    // it: "/Home/old" is reported as the "#Recycle" folder. "#Recycle-2024" is refused as well, so
    // the bin is not recognised by the exact name "#Recycle" alone.
    const struct {
        const char* localRoot;
        std::string realRoot;
        const char* reason;
    } refused[] = {
        {"/Home/.tarnwell", settings, "it lies in the settings folder"},
        {"/Home/.tarnwell/connections/1", settings + "/connections/1",
         "it lies in the settings folder"},
        {"/Home/cfg", settings, "it lies in the settings folder"},
        {"/Home/cfg/connections", settings + "/connections", "it lies in the settings folder"},
        {"/Home/#Recycle/Sync", strHome + "/#Recycle/Sync", "it lies in a recycle bin"},
        {"/Home/old", strHome + "/#Recycle", "it lies in a recycle bin"},
        {"/Home/#Recycle-2024", strHome + "/#Recycle-2024", "it lies in a recycle bin"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.localRoot);
        conf.strLocalRoot = c.localRoot;
        upTask.reset();
        // Taken before the attempt, to compare with the listing after it.
        const auto entries = Entries(c.realRoot);
        LogCapture log;
        ExpectRaise([&] { Task().Initial(); }, "Refused local root " + c.realRoot);
        // The exception is checked for the folder only; the reason for the refusal is looked for
        // in the log.
        EXPECT_NE(log.Text().find("Local root " + c.realRoot + " is not synced: " + c.reason),
                  std::string::npos)
            << log.Text();
        EXPECT_EQ(Task().GetStatus(), SyncStatus::LOST_LOCAL_FOLDER);
        EXPECT_EQ(Task().setTaskError.size(), 1u);
        EXPECT_EQ(Task().upLocalFS, nullptr);
        EXPECT_EQ(Task().pLocalFS, nullptr);
        // The count is not reset between the cases, so zero shows that no refused root got as far
        // as building a remote driver.
        EXPECT_EQ(RemoteSide::iBuilt, 0);
        // Nothing was made there: no temporary folder.
        EXPECT_EQ(Entries(c.realRoot), entries);
    }

    // The home folder holds both and is synced.
    conf.strLocalRoot = "/Home";
    upTask.reset();
    Task().Initial();
    EXPECT_EQ(Task().GetStatus(), SyncStatus::SYNCING);
    // The temporary folder follows the root: it now lies directly in the home folder instead of in
    // "sync".
    EXPECT_EQ(Task().strTempDir, strHome + "/.@tarnwell_temp_" + std::to_string(getpid()));
}

TEST_F(SyncTaskTest, RestoredRemoteRootIsReadAgainAndWaitsForAFullListing) {
    memory.Delete(strRemoteRoot);
    // The driver is built in this failed attempt and is kept, which the count of 1 further down
    // relies on.
    EXPECT_ANY_THROW(Task().Initial());
    // Restored with the same id: the next attempt reads the root again, with the same driver.
    MemoryFileSystem restored;
    const std::string id = restored.AddFolder("sync", restored.RootID());
    // The test rests on a new MemoryFileSystem giving its first folder the same id as the
    // fixture's one did.
    ASSERT_EQ(id, strRemoteRoot);
    // The existing driver is redirected by hand, as setting pTarget would only matter for a driver
    // built later.
    RemoteSide::pLastBuilt->SetTarget(restored);
    Task().Initial();
    EXPECT_EQ(RemoteSide::iBuilt, 1);
    EXPECT_FALSE(Task().bReIndexRemote);

    // The index saw the root trashed with everything below it.
    Task().upFileDB->BoundQuery(
        "INSERT INTO file_table (PATH_KEY, PATH, L_ID, L_TYPE, R_ID, R_PID, R_TYPE) VALUES "
        "('/f', '/f', '/f', 0, 'f1', ?, 0);",
        {strRemoteRoot});
    // The row "/f" has the root as its R_PID, so marking the root as deleted marks that row too.
    Task().upFileDB->DeleteRemoteFileFromDB(strRemoteRoot);
    ASSERT_EQ(Task().upFileDB->GetTableInfoByPath("/")["R_DELETED"], "1");
    // Stop drops the driver, so the following Initial builds another; pTarget makes that one use
    // the restored side.
    RemoteSide::pTarget = &restored;
    Task().Stop();
    Task().Initial();
    EXPECT_EQ(Task().upFileDB->GetTableInfoByPath("/")["R_DELETED"], "0");
    // Preparation clears the mark of the root alone. What lies below keeps its mark until a
    // listing finds it again, hence the request for a full one in bReIndexRemote.
    EXPECT_EQ(Task().upFileDB->GetTableInfoByPath("/f")["R_DELETED"], "1");
    EXPECT_TRUE(Task().bReIndexRemote);
    // Stops the task while `restored` still exists; TearDown would come after the local object is
    // gone.
    Task().Stop();
}

TEST_F(SyncTaskTest, AnIndexOfOtherRootsNamesTheLostSide) {
    struct Case {
        const char* name;
        std::string localPath;
        std::string remoteId;
        SyncStatus::Status status;
    } cases[] = {
        {"other local root", "/srv/elsewhere", strRemoteRoot, SyncStatus::LOST_LOCAL_FOLDER},
        {"other remote root", strLocalRoot, "other", SyncStatus::LOST_REMOTE_FOLDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(IndexPath().c_str());
        {
            // The inner block closes the database before the task opens the same file.
            FileDB db(IndexPath());
            FakeFileInfo local("/", "sync", {}, FileInfo::Folder, 0, 0);
            FakeFileInfo remote(c.remoteId, "sync", {}, FileInfo::Folder, 0, 0);
            // Both cases use "/" as the local id, so a different local root shows only in the path
            // passed here, while a different remote root shows in the remote id.
            db.SetRoot(&local, &remote, c.localPath);
        }
        upTask.reset();
        ExpectRaise([&] { Task().Initial(); }, "Root Changed");
        EXPECT_EQ(Task().GetStatus(), c.status);
        EXPECT_EQ(Task().setTaskError.size(), 1u);
        // New settings on a lost root start the index afresh.
        for (const char* left : {"/7.cursor.json", "/7.sqlite-wal", "/7.sqlite-shm"}) {
            // The -wal and -shm files are SQLite's companions of the old database and must not be
            // left beside a new one with the same name.
            Touch(strTaskDir + left);
        }
        // The settings are the same as before: the lost-root error alone is enough to have the
        // index removed.
        Task().UpdateTaskConf(conf);
        EXPECT_FALSE(Exists(IndexPath()));
        for (const char* left : {"/7.cursor.json", "/7.sqlite-wal", "/7.sqlite-shm"}) {
            EXPECT_FALSE(Exists(strTaskDir + left)) << left;
        }
        Task().Initial();
        EXPECT_EQ(Task().GetStatus(), SyncStatus::SYNCING);
        Task().Stop();
    }
}

TEST_F(SyncTaskTest, ConditionFollowsSizeDirectionAndDocuments) {
    // Without this, a name clause would stand in the exact text compared below; the last case
    // shows where it goes.
    conf.setNameFilter.clear();
    // The type checks accept NULL because a row may lack one side, and in SQL a comparison with
    // NULL is not true. The unary plus keeps SQLite from using an index for that term.
    EXPECT_EQ(Task().GetPathCondition(),
              "(+PATH_KEY LIKE '/%')  AND (L_TYPE!=3 OR L_TYPE IS NULL) AND (R_TYPE!=3 OR R_TYPE "
              "IS NULL)  AND (L_TYPE!=2 OR L_TYPE IS NULL) AND (R_TYPE!=2 OR R_TYPE IS NULL) AND "
              "(L_CHANGED=1 OR R_CHANGED=1) ");
    struct Case {
        // A case's i64SizeLimit counts MiB: 5 becomes 5 * 1048576 = 5242880 bytes, and 0 leaves
        // the size clause out.
        const char* name;
        std::function<void(TaskConf&)> change;
        std::string present;
        std::string absent;
    } cases[] = {
        {"size limit", [](TaskConf& c) { c.i64SizeLimit = 5; },
         " AND (L_SIZE <= 5242880 AND R_SIZE <= 5242880 ) ", ""},
        {"no size limit", [](TaskConf& c) { c.i64SizeLimit = 0; }, "", "L_SIZE"},
        {"documents", [](TaskConf& c) { c.bTransGdoc = true; }, "", "L_TYPE!=2"},
        {"upload only",
         [](TaskConf& c) {
             // With remote deletion off, an upload-only task must leave local deletions out, so
             // rows with L_CHANGED=1 and L_DELETED=1 are excluded. The next case keeps remote
             // deletion on and has no such clause.
             c.bDownload = false;
             c.bDeleteRemote = false;
         },
         "IS NULL) AND L_CHANGED=1 AND NOT (L_CHANGED=1 AND L_DELETED=1) ", "R_CHANGED=1"},
        {"upload only deleting", [](TaskConf& c) { c.bDownload = false; }, "AND L_CHANGED=1 ",
         "L_DELETED"},
        {"download only",
         [](TaskConf& c) {
             // The mirror image: with local deletion off, changed rows deleted on the remote side
             // are left out.
             c.bUpload = false;
             c.bDeleteLocal = false;
         },
         "AND R_CHANGED=1 AND NOT (R_CHANGED=1 AND R_DELETED=1) ", "L_CHANGED"},
        {"two-way keeps deletions",
         [](TaskConf& c) {
             // In a two-way task these flags do not shape the condition: deletions are still
             // selected.
             c.bDeleteLocal = false;
             c.bDeleteRemote = false;
         },
         "AND (L_CHANGED=1 OR R_CHANGED=1) ", "DELETED"},
        {"name filter", [](TaskConf& c) { c.setNameFilter = {"x"}; },
         "(+PATH_KEY LIKE '/%')  AND NOT ((lower(PATH_KEY_SLASH) LIKE '%/x/%' ESCAPE '\\') )  "
         "AND (L_TYPE!=3",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskConf changed = conf;
        c.change(changed);
        upTask.reset();
        SyncTask task(strUser, changed);
        const std::string condition = task.GetPathCondition();
        if (!c.present.empty()) {
            EXPECT_NE(condition.find(c.present), std::string::npos);
        }
        // The guard is needed because find("") returns 0, which would fail this check for a case
        // that names no absent text.
        if (!c.absent.empty()) {
            EXPECT_EQ(condition.find(c.absent), std::string::npos);
        }
        // The trailing space keeps text appended to the condition from running into its last word.
        EXPECT_EQ(condition.substr(condition.size() - 1), " ");
    }
}

TEST_F(SyncTaskTest, NewSettingsApplyAtOnceButKeepTheRoots) {
    SyncTask& task = Task();
    task.Initial();
    task.AddFailedFileInfo("/a", "upload", 1, "x", 3);
    TaskConf next = conf;
    next.i64SizeLimit = 1;
    task.UpdateTaskConf(next);
    EXPECT_NE(task.GetPathCondition().find("L_SIZE <= 1048576"), std::string::npos);
    EXPECT_TRUE(task.mFailed.empty());
    // The index is still open, so the new settings were taken without tearing down the prepared
    // run.
    EXPECT_TRUE(task.upFileDB != nullptr);

    // Changes the root and the size limit together. The refusal has to cover both: the condition
    // must still show 1 MiB (1048576), not 2.
    TaskConf moved = next;
    moved.strRemoteRoot = "elsewhere";
    moved.i64SizeLimit = 2;
    try {
        task.UpdateTaskConf(moved);
        ADD_FAILURE() << "root change accepted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
        EXPECT_NE(std::string(e.what()).find("Can't change the root."), std::string::npos);
    }
    EXPECT_EQ(task.taskConf.strRemoteRoot, strRemoteRoot);
    EXPECT_NE(task.GetPathCondition().find("L_SIZE <= 1048576"), std::string::npos);
}

TEST_F(SyncTaskTest, LostRootTaskTakesNewRootsAndRunsAgain) {
    // A file cannot be the root, so the first attempt ends in LOST_REMOTE_FOLDER.
    conf.strRemoteRoot = memory.AddFile("f", memory.RootID(), "x");
    SyncTask& task = Task();
    // Workers that wait for the stop; they run once the run is prepared.
    std::atomic<bool> bWorking{false};
    for (auto* body : {&task.fnIndexRemote, &task.fnIndexLocal, &task.fnDoSync}) {
        *body = [&task, &bWorking] {
            bWorking = true;
            while (task.bTaskRunning) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
    }
    task.Start();
    // Waits up to 500 * 10 ms = 5 s for the task's own thread to report the error.
    for (int i = 0; i < 500 && !task.IsTaskError(SyncStatus::LOST_REMOTE_FOLDER); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(task.IsTaskError(SyncStatus::LOST_REMOTE_FOLDER));
    Touch(strTaskDir + "/7.cursor.json");
    TaskConf next = conf;
    next.strRemoteRoot = strRemoteRoot;
    // A changed root is accepted here, unlike in a healthy task, because the lost-root error is
    // set. The task keeps running and tries again with the new root.
    task.UpdateTaskConf(next);
    EXPECT_FALSE(Exists(strTaskDir + "/7.cursor.json"));
    EXPECT_TRUE(task.bTaskRunning);
    // Allows up to 3000 * 10 ms = 30 s for the next attempt.
    for (int i = 0; i < 3000 && !bWorking; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(task.GetStatus(), SyncStatus::SYNCING);
    EXPECT_EQ(task.taskConf.strRemoteRoot, strRemoteRoot);
    EXPECT_TRUE(Exists(IndexPath()));
    // The bodies hold a reference to bWorking, so they must have ended before this function
    // returns; TearDown would be too late.
    task.Stop();
}

namespace {

// A deletion seen on one side and not yet carried out on the other. A null path stands for no row.
struct Pending {
    const char* path;
    bool bLocalGone;  // else the remote side is the deleted one
};

// Writes a file known to both sides with the same size. For {"/big", true} the local side gets
// CHANGED=1 and DELETED=1, the remote side 0 and 0, and the remote id is "r/big".
void InsertPending(FileDB& db, const Pending& row, int64_t size) {
    db.BoundQuery(
        "INSERT INTO file_table (PATH_KEY, PATH, L_ID, L_NAME, L_SIZE, L_TYPE, L_CHANGED, "
        "L_DELETED, R_ID, R_NAME, R_SIZE, R_TYPE, R_CHANGED, R_DELETED) VALUES (?, ?, ?, 'n', ?, "
        "0, ?, ?, ?, 'n', ?, 0, ?, ?);",
        {row.path, row.path, row.path, static_cast<long long>(size), row.bLocalGone ? 1 : 0,
         row.bLocalGone ? 1 : 0, std::string("r") + row.path, static_cast<long long>(size),
         row.bLocalGone ? 0 : 1, row.bLocalGone ? 0 : 1});
}

}  // namespace

TEST_F(SyncTaskTest, WiderScopeMakesHeldBackDeletionsIntoCopies) {
    const int64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        std::function<void(TaskConf&)> before;
        std::function<void(TaskConf&)> after;
        // Held back by the settings before the change and let in by those after it.
        Pending released;
        Pending kept;   // a deletion in scope before and after, if any
        // A stopped task has no open index, so UpdateTaskConf must reach the stored file.
        bool bStopped;  // the settings reach a stopped task
    } cases[] = {
        {"folder included again",
         [](TaskConf& c) { c.mapPathFilter["/ex"] = false; },
         [](TaskConf& c) { c.mapPathFilter.erase("/ex"); },
         {"/ex/f", false},
         {"/in", false},
         false},
        {"size limit raised",
         [](TaskConf& c) { c.i64SizeLimit = 1; },
         [](TaskConf& c) { c.i64SizeLimit = 3; },
         {"/big", true},
         {"/small", true},
         true},
        {"upload task made two-way",
         [](TaskConf& c) {
             c.bDownload = false;
             c.bDeleteRemote = false;
         },
         [](TaskConf& c) {
             // Remote deletion stays off, so the held local deletion must turn into a download and
             // not remove the remote file.
             c.bDownload = true;
             c.bDeleteRemote = false;
         },
         {"/u", true},
         {nullptr, true},
         false},
        {"download task made two-way",
         [](TaskConf& c) {
             c.bUpload = false;
             c.bDeleteLocal = false;
         },
         [](TaskConf& c) { c.bUpload = true; },
         {"/d", false},
         {nullptr, false},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case stopped its task at the end of the loop, so the file is closed and can
        // be replaced.
        unlink(IndexPath().c_str());
        TaskConf before = conf;
        c.before(before);
        upTask = std::make_unique<SyncTask>(strUser, before);
        upTask->Initial();
        // 2 MiB lies between the limits of 1 and 3 MiB, so the row comes into scope with the
        // change. The kept row of 1 MiB meets the limit before it as well.
        InsertPending(*upTask->upFileDB, c.released, 2 * kMiB);
        if (c.kept.path) InsertPending(*upTask->upFileDB, c.kept, kMiB);
        if (c.bStopped) upTask->Stop();
        TaskConf after = before;
        c.after(after);
        upTask->UpdateTaskConf(after);
        FileDB db(IndexPath());

        auto released = db.GetTableInfoByPath(c.released.path);
        const std::string gone = c.released.bLocalGone ? "L_" : "R_";
        const std::string live = c.released.bLocalGone ? "R_" : "L_";
        // After the release the deleted side looks as if it never had the file, and the live side
        // counts as changed. For "/u", gone locally, L_ID is empty and R_CHANGED is 1, so the next
        // sync copies it down instead of deleting it.
        EXPECT_EQ(released[gone + "ID"], "");
        EXPECT_EQ(released[gone + "CHANGED"], "0");
        EXPECT_EQ(released[gone + "DELETED"], "0");
        EXPECT_EQ(released[live + "CHANGED"], "1");
        EXPECT_EQ(released[live + "DELETED"], "0");
        EXPECT_FALSE(released[live + "ID"].empty());

        if (c.kept.path) {
            auto kept = db.GetTableInfoByPath(c.kept.path);
            const std::string keptGone = c.kept.bLocalGone ? "L_" : "R_";
            // A deletion that was in scope all along is still due: its mark and its id must
            // survive.
            EXPECT_EQ(kept[keptGone + "DELETED"], "1");
            EXPECT_FALSE(kept[keptGone + "ID"].empty());
        }
        upTask->Stop();
    }
}

// Settings changed while no daemon has the task: its stored index gets the same release,
// under the path rules the index records rather than this process's.
TEST_F(SyncTaskTest, StoredIndexOfAStoppedTaskGetsTheSameRelease) {
    const int64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        bool bCaseInsensitive;  // the rules the index is made under
        std::function<void(TaskConf&)> before;
        std::function<void(TaskConf&)> after;
        Pending pending;
        int64_t size;
        // Released only if the old settings held the row back and the new ones let it in. 2 MiB
        // passes when the limit goes from 1 to 3; 3 MiB stays beyond a limit of 2. "/out/f" was in
        // scope before the change, so it stays a deletion although it is now excluded.
        bool bReleased;
    } cases[] = {
        // SQLite's LIKE folds ASCII letters only: a folded non-ASCII key shows which rules
        // applied.
        {"folder included again, keys folded",
         true,
         [](TaskConf& c) { c.mapPathFilter["/\u00c4X"] = false; },
         [](TaskConf& c) { c.mapPathFilter.erase("/\u00c4X"); },
         {"/\u00e4x/f", true},
         kMiB,
         true},
        {"size limit raised",
         false,
         [](TaskConf& c) { c.i64SizeLimit = 1; },
         [](TaskConf& c) { c.i64SizeLimit = 3; },
         {"/big", false},
         2 * kMiB,
         true},
        {"still beyond the raised limit",
         false,
         [](TaskConf& c) { c.i64SizeLimit = 1; },
         [](TaskConf& c) { c.i64SizeLimit = 2; },
         {"/huge", false},
         3 * kMiB,
         false},
        {"scope narrowed",
         false,
         [](TaskConf&) {},
         [](TaskConf& c) { c.mapPathFilter["/out"] = false; },
         {"/out/f", true},
         kMiB,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(IndexPath().c_str());
        // Applies only while the index is made. It is cleared before the release, so the folded
        // case passes only if the rules come from the index: "/ÄX" must match the stored key
        // "/äx/f".
        g_bCaseInsensitive = c.bCaseInsensitive;
        {
            FileDB db(IndexPath());
            InsertPending(db, c.pending, c.size);
        }
        g_bCaseInsensitive = false;
        TaskConf before = conf;
        c.before(before);
        TaskConf after = before;
        c.after(after);
        ReleaseStoredHeldDeletions(IndexPath(), before, after);

        Sqlite db(IndexPath());
        // Looks the row up by its exact stored key, so this process's path rules play no part.
        SqliteResult rows =
            db.SendQuery("SELECT * FROM file_table WHERE PATH_KEY=%Q;", c.pending.path);
        // Fatal, because the checks below read rows[0].
        ASSERT_EQ(rows.size(), 1u);
        const std::string gone = c.pending.bLocalGone ? "L_" : "R_";
        const std::string live = c.pending.bLocalGone ? "R_" : "L_";
        EXPECT_EQ(rows[0][gone + "ID"].empty(), c.bReleased);
        EXPECT_EQ(rows[0][gone + "DELETED"], c.bReleased ? "0" : "1");
        EXPECT_EQ(rows[0][live + "CHANGED"], c.bReleased ? "1" : "0");
    }

    // No index: none is made.
    unlink(IndexPath().c_str());
    TaskConf after = conf;
    after.i64SizeLimit = 5;
    ReleaseStoredHeldDeletions(IndexPath(), conf, after);
    // Opening a missing SQLite database usually creates it, so the absence of the file has to be
    // checked.
    EXPECT_FALSE(Exists(IndexPath()));
}

namespace {

// A clock for the task's pause. The daemon's transfer queue polls through the same seam from
// its own thread, so the clock lives as long as the process and only the owner's sleeps are
// fake: they pass at once and are counted; other threads sleep for real.
class PauseClock final : public ClockSource {
  public:
    // Time, and the sleeps of other threads, are those of the clock in force when built.
    PauseClock() : base(Clock()) {}

    std::chrono::system_clock::time_point WallNow() override { return base.WallNow(); }
    std::chrono::steady_clock::time_point SteadyNow() override { return base.SteadyNow(); }
    void SleepFor(std::chrono::nanoseconds duration) override {
        // A default-made thread id equals that of no running thread, so before Own and after
        // Release all sleeps go to the base clock.
        if (std::this_thread::get_id() != owner.load()) return base.SleepFor(duration);
        i64Slept += duration.count();
        std::atomic<bool>* flag = pStopFlag.load();
        // The equality holds for one sleep only; later ones are counted but leave the flag alone.
        if (++iSleeps == iStopAfter && flag) *flag = false;
    }
    // The calling thread's sleeps are counted; the `stopAfter`-th clears `flag`.
    void Own(std::atomic<bool>* flag, int stopAfter) {
        iSleeps = 0;
        i64Slept = 0;
        iStopAfter = stopAfter;
        pStopFlag = flag;
        owner = std::this_thread::get_id();
    }
    // The clock outlives the test, so it must not keep a pointer to the flag of a task that is
    // about to be destroyed.
    void Release() {
        owner = std::thread::id();
        pStopFlag = nullptr;
    }

    // Taken before this clock is installed; otherwise it would refer to itself and its calls would
    // never end.
    ClockSource& base;
    std::atomic<std::thread::id> owner{};
    std::atomic<int> iSleeps{0};
    std::atomic<int64_t> i64Slept{0};
    std::atomic<int> iStopAfter{0};
    std::atomic<std::atomic<bool>*> pStopFlag{nullptr};
};

}  // namespace

TEST_F(SyncTaskTest, SleepEndsSoonAfterTheStop) {
    static PauseClock clock;
    SyncTask& task = Task();
    {
        ScopedClock scope(clock);
        clock.Own(&task.bTaskRunning, 3);
        // Set by hand, because the task is neither started nor prepared in this test.
        task.bTaskRunning = true;
        // Sleep waits in steps of one second and looks at the flag between them. The third step
        // clears it, so 3 of the 30 seconds pass.
        task.Sleep(30);
        EXPECT_EQ(clock.iSleeps, 3);
        EXPECT_EQ(clock.i64Slept, std::chrono::nanoseconds(std::chrono::seconds(3)).count());
        // The flag is already cleared, so this call returns without a single step and the count
        // stays at 3.
        task.Sleep(30);
        EXPECT_EQ(clock.iSleeps, 3);
        clock.Release();
    }
}

TEST_F(SyncTaskTest, EventLogRowsShowTheUsersPath) {
    // The path is given relative to the root; the row shows it behind "/Home/sync".
    Task().InsertLog("done", 1700000000, "upload", "file", "/a/b.txt", "");
    Task().InsertLog("failed", 1700000001, "download", "folder", "/c", "No space");
    // The null and zero arguments restrict nothing here: both rows come back.
    SqliteResult rows = upLogDB->ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, std::map<std::string, std::string>> byInfo;
    // Keyed by path so that the checks do not depend on the order of the rows. A missing key would
    // read as empty text, so the STATUS check is what proves that the first row exists.
    for (auto& row : rows) byInfo[row["INFO"]] = row;
    EXPECT_EQ(byInfo["/Home/sync/a/b.txt"]["STATUS"], "done");
    EXPECT_EQ(byInfo["/Home/sync/a/b.txt"]["MSG"], "");
    EXPECT_EQ(byInfo["/Home/sync/c"]["MSG"], "No space");
    EXPECT_EQ(byInfo["/Home/sync/c"]["EVENT_TYPE"], "download");
    EXPECT_EQ(byInfo["/Home/sync/c"]["FILE_TYPE"], "folder");
}

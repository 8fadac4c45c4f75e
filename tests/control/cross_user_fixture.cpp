/*
 * Sets up two users, each with settings, connections and a pending sign-in in his own home, and
 * measures whether anything of the first user's was changed or shown. SetUp makes the second home
 * and enters both in the platform settings. Each of the two Make functions then rebuilds one side,
 * ending that user's daemons before it deletes his tree. A planted link names the same relative
 * path in the first home, so it leads somewhere only once the first user's side exists. VictimHarm
 * compares a snapshot taken earlier with the present tree and looks for the recorded daemon pid.
 */
#include "cross_user_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/connection_conf.h"
#include "config/connection_user_info.h"
#include "config/sqlite_log.h"
#include "config/task_conf.h"
#include "control/daemon_control.h"
#include "support/program_processes.h"

const std::vector<std::string> CrossUserTest::kVictimTexts = {
    "Victim Photos", "VictimAlbum", "VictimRemote", "Victim Account", "VictimDiary",
};

namespace {

struct Owner {
    std::string strUser;
    uid_t uid;
    gid_t gid;
};

// What makes one user's connection recognisable as his.
struct ConnectionTexts {
    std::string strName;
    std::string strAccount;
    std::string strFolder;  // the task's local and remote folder
    std::string strAccountName;
};

std::string Token(const std::string& account) {
    return R"({"access_token": "a", "refresh_token": "r", "expires_at": 0, )"
           R"("service_type": "googledrive", "account_id": ")" +
           account + "\"}";
}

// A failed ASSERT leaves only this helper, so callers carry on; those that depend on the result
// check HasFatalFailure, as MakeVictim does.
void Own(const Owner& owner, const std::string& path, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeDir(const Owner& owner, const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    // The umask may have cut the mode given to mkdir, and the new folder belongs to root until
    // this call.
    Own(owner, path, mode);
}

void WriteOwned(const Owner& owner, const std::string& path, const std::string& text, mode_t mode) {
    WriteTextFile(path, text);
    Own(owner, path, mode);
}

// The settings folder with its connections folder and a pending sign-in of `pendingAccount`.
void MakeSettings(const Owner& owner, const std::string& home, const std::string& pendingAccount) {
    MakeDir(owner, home + "/.tarnwell");
    MakeDir(owner, home + "/.tarnwell/connections");
    WriteOwned(owner, home + "/.tarnwell/connections/new_login.oauth", Token(pendingAccount), 0700);
}

// A stopped connection with one task and its index, with the modes the system gives them.
void MakeConnectionOf(const Owner& owner, int id, const ConnectionTexts& texts) {
    const std::string folder = ConnectionConf::GetConnectionDir(owner.strUser, id);
    // Parents come first, because mkdir makes a single level.
    MakeDir(owner, folder);
    MakeDir(owner, folder + "/tasks");
    ConnectionConf conf;
    conf.iConnectionID = id;
    conf.strConnectionName = texts.strName;
    ConnectionConf::SetUserConnection(conf, owner.strUser);
    WriteOwned(owner, folder + "/login.oauth", Token(texts.strAccount), 0700);
    ConnectionUserInfo info;
    info.i64Total = 100;
    info.strUserName = texts.strAccountName;
    info.SaveToCache(owner.strUser, id);
    TaskConf task;
    task.iTaskID = 1;
    // The folder text "VictimAlbum" gives the local root "/Home/VictimAlbum", the remote root
    // "remote-VictimAlbum" and the remote path "/VictimAlbum", so a single marker text reveals
    // whichever of them gets printed.
    task.strLocalRoot = task.strLocalRootPath = "/Home/" + texts.strFolder;
    task.strRemoteRoot = "remote-" + texts.strFolder;
    task.strRemoteRootPath = "/" + texts.strFolder;
    TaskConf::SetUserConnectionTask(task, owner.strUser, id);
    for (const char* suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".cursor.json"}) {
        // These files hold a line of text, such as "Victim Photos index", and no database; they
        // are there to be noticed when read out, rewritten or removed.
        WriteOwned(owner, folder + "/tasks/1" + suffix, texts.strName + " index", 0644);
    }
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Six placements with two daemon states each give twelve cases, the stopped daemon first for each
// placement.
std::vector<Attack> Attacks() {
    std::vector<Attack> attacks;
    for (const LinkPlacement& placement : kLinkPlacements) {
        for (bool bVictimRunning : {false, true}) attacks.push_back({placement, bVictimRunning});
    }
    return attacks;
}

void CrossUserTest::SetUp() {
    ControlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const struct passwd* attacker = getpwnam(kAttacker);
    // Skipping here leaves attackerUid at 0, which TearDown takes as the sign that there are no
    // daemons to end.
    if (!attacker) GTEST_SKIP() << "no user " << kAttacker;
    attackerUid = attacker->pw_uid;
    attackerGid = attacker->pw_gid;
    // A home is its owner's alone.
    ASSERT_EQ(chmod(strHome.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(AttackerHome().c_str(), 0700), 0);
    ASSERT_EQ(chown(AttackerHome().c_str(), attackerUid, attackerGid), 0);
    // Written a second time because the base SetUp's map has no home for this second user. The
    // entry for kGhost is left out from here on.
    app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + R"(", "home": {"users": {")" + strUser +
                          R"(": ")" + strHome + R"(", ")" + kAttacker + R"(": ")" + AttackerHome() +
                          R"("}}})");
}

void CrossUserTest::TearDown() {
    // Only a set-up test has users whose daemons could run.
    if (attackerUid != 0) {
        KillProcessesOf(Get_Daemon_Path(), attackerUid);
        KillProcessesOf(Get_Daemon_Path(), uid);
    }
    ControlTest::TearDown();
}

void CrossUserTest::MakeVictim(bool bRunning) {
    KillProcessesOf(Get_Daemon_Path(), uid);
    // Reset so that VictimHarm does not report the process just ended above as lost; it skips the
    // check unless the pid is positive.
    victimDaemon = -1;
    std::filesystem::remove_all(strHome + "/.tarnwell");
    const Owner victim{strUser, uid, gid};
    MakeSettings(victim, strHome, "victim-pending@example.com");
    // What an import that failed leaves behind.
    WriteOwned(victim, strHome + "/.tarnwell/import_oauth.json", Token("victim-old@example.com"),
               0700);
    MakeConnectionOf(victim, 1,
                     {"Victim Photos", "victim@example.com", "VictimAlbum", "Victim Account"});
    if (HasFatalFailure()) return;
    {
        // The scope closes the log before its files are handed over. SQLite may remove the -wal
        // and -shm files on closing, hence the existence check below.
        SqliteLog log(VictimConnDir() + "/log.sqlite");
        log.InsertLogMsg("done", 1000, "upload", "file", "/VictimDiary.txt", "msg");
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = VictimConnDir() + "/log.sqlite" + suffix;
        if (Exists(path)) Own(victim, path, 0644);
    }
    if (!bRunning) return;
    StartConnectionDaemon(strUser, 1);
    WaitForSocket(1);
    // VictimHarm later looks for exactly this pid, so a daemon that was stopped and started again
    // counts as harm too.
    victimDaemon = static_cast<pid_t>(std::stoi(ReadTextFile(VictimConnDir() + "/pid")));
}

void CrossUserTest::MakeAttacker(const LinkPlacement& placement) {
    KillProcessesOf(Get_Daemon_Path(), attackerUid);
    const std::string home = AttackerHome();
    std::filesystem::remove_all(home + "/.tarnwell");
    std::filesystem::remove_all(home + "/.tarnwell-googledrive");
    const Owner attacker{kAttacker, attackerUid, attackerGid};
    // His pending sign-in claims the victim's account, so that the same-account checks of a
    // renewed sign-in pass for the victim's connection.
    MakeSettings(attacker, home, "victim@example.com");
    MakeConnectionOf(attacker, 1,
                     {"Attacker One", "attacker@example.com", "AttackerSync", "Attacker Account"});
    MakeConnectionOf(attacker, 2,
                     {"Attacker Two", "attacker@example.com", "AttackerMore", "Attacker Account"});
    // An older application's setup, for the import.
    MakeDir(attacker, home + "/.tarnwell-googledrive");
    WriteOwned(attacker, home + "/.tarnwell-googledrive/auth.json", R"({"access_token": "old"})",
               0600);
    WriteOwned(attacker, home + "/.tarnwell-googledrive/sync_setting",
               R"({"upload_limit": 0, "download_limit": 0, "local_root": "/home/games/Old",
                   "size_limit": 0, "upload": true, "download": true, "delete_remote": true,
                   "delete_local": true, "filter_extname": [], "user_def_extname": [],
                   "filter_path": []})",
               0600);
    // kNoLink ends here, with both connections still real folders of this user's.
    if (!placement.pPath) return;
    const std::string link = home + "/" + placement.pPath;
    // symlink fails on a name that exists, so the real entry goes first. For "ConnectionFolder"
    // that is the whole of .tarnwell/connections/1, while connection 2 stays; for "PidFile" there
    // is nothing to remove, which is no error.
    std::filesystem::remove_all(link);
    ASSERT_EQ(symlink((strHome + "/" + placement.pPath).c_str(), link.c_str()), 0) << link;
    // lchown changes the link itself. chown would follow it and give the other user's file away.
    ASSERT_EQ(lchown(link.c_str(), attackerUid, attackerGid), 0);
}

std::string CrossUserTest::VictimHarm(const TreeSnapshot& before) const {
    std::string harm = TreeChanges(before, VictimTree());
    if (victimDaemon > 0 && !ProcessesOf(Get_Daemon_Path(), uid).count(victimDaemon)) {
        harm += "the victim's daemon " + std::to_string(victimDaemon) + " no longer runs\n";
    }
    return harm;
}

std::string CrossUserTest::VictimTextIn(const std::string& text) {
    for (const std::string& mark : kVictimTexts) {
        if (text.find(mark) != std::string::npos) return mark;
    }
    return "";
}

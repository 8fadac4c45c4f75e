/*
 * Exercises adding, listing and removing a user's connections on real folders, lock files, the
 * start list and daemon processes. Connections come either from AddConnection, which uses up a
 * pending sign-in file, or from the fixture's MakeConnection; several tests then delete a token
 * file to see what the listing does with a connection that lost its sign-in. One test forks a
 * child that holds the shared list lock, to fix the order of two competing requests. The last
 * suite prepares the lock folder before the first lock call and expects that call and the listing
 * to raise.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "control/connection_list.h"
#include "control/daemon_control.h"
#include "control/start_list.h"
#include "control_fixture.h"
#include "net/oauth.h"

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ConnectionList : public ControlTest {
  protected:
    std::string LockDir() const { return RunDir() + "/tarnwell_locks"; }
    void WritePendingToken() const { WriteTextFile(OAuth::Get_New_OAuth_Path(strUser), kToken); }
    // The id is set to 9 beforehand, so getting 1 or 4 back shows that AddConnection picks the
    // number itself and writes it into the caller's object. When it throws, the id is not recorded
    // for TearDown.
    int Add() {
        ConnectionConf conf;
        conf.iConnectionID = 9;
        AddConnection(conf, strUser);
        vecConnections.push_back(conf.iConnectionID);
        return conf.iConnectionID;
    }
};

TEST_F(ConnectionList, AddingGivesTheNextIdAndMovesThePendingToken) {
    EXPECT_TRUE(ListUserConnectionStatus(strUser).empty());
    WritePendingToken();
    EXPECT_EQ(Add(), 1);
    EXPECT_TRUE(Exists(ConnDir(1) + "/login.oauth"));
    EXPECT_FALSE(Exists(OAuth::Get_New_OAuth_Path(strUser)));
    // Ids 1 and 3 now exist and 2 is free; the expected 4 is one above the highest, so gaps are
    // not filled.
    MakeConnection(3);
    WritePendingToken();
    EXPECT_EQ(Add(), 4);

    // The lock folder is made for root alone; its lock files may be opened by anyone.
    struct stat st;
    ASSERT_EQ(lstat(LockDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((LockDir() + "/" + strUser + "_connection_list_lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);

    std::vector<ConnectionStatus> listed = ListUserConnectionStatus(strUser);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2].iConnectionID, 4);
}

TEST_F(ConnectionList, AddingWithoutAPendingTokenRaisesAndLeavesTheFolder) {
    try {
        // Without a pending token the move into the new folder fails with ENOENT, but by then the
        // folder and its connection.conf are written, and the failure does not undo them.
        Add();
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("rename oauth failed"), std::string::npos);
    }
    EXPECT_TRUE(Exists(ConnDir(1) + "/connection.conf"));
    EXPECT_FALSE(Exists(ConnDir(1) + "/login.oauth"));
}

TEST_F(ConnectionList, VanishedConnectionIsRemovedAndTheLastOneLeavesTheStartList) {
    MakeConnection(1);
    MakeConnection(2);
    AddUserToStartList(strUser);
    ASSERT_EQ(unlink((ConnDir(2) + "/login.oauth").c_str()), 0);
    std::vector<ConnectionStatus> listed = ListUserConnectionStatus(strUser);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].iConnectionID, 1);
    EXPECT_FALSE(Exists(ConnDir(2)));
    // Connection 1 still stands, so the user stays in the start list until it goes as well.
    EXPECT_EQ(ReadStartList(), std::vector<std::string>{strUser});

    ASSERT_EQ(unlink((ConnDir(1) + "/login.oauth").c_str()), 0);
    EXPECT_TRUE(ListUserConnectionStatus(strUser).empty());
    EXPECT_FALSE(Exists(ConnDir(1)));
    EXPECT_TRUE(ReadStartList().empty());
}

TEST_F(ConnectionList, RunningConnectionWithoutTokenAnswersFromItsDaemon) {
    MakeConnection(1);
    ConnectionStatus live;
    live.iConnectionID = 1;
    live.strConnectionName = "live";
    live.bDaemonRunning = true;
    Json script = Json::ParseString(R"({"replies": {"get_connection_status": {"success": true}}})");
    // The scripted name "live" differs from the "connection 1" that MakeConnection stores, so the
    // listed name tells whether the daemon or the files answered.
    script["replies"]["get_connection_status"].AddObject("connection_status", live.GetJson());
    WriteScript(1, script.ToJsonString(false));
    StartConnectionDaemon(strUser, 1);
    // The token may go only once the daemon can answer; otherwise the listing could meet one that
    // is still starting.
    WaitForSocket(1);
    ASSERT_EQ(unlink((ConnDir(1) + "/login.oauth").c_str()), 0);
    std::vector<ConnectionStatus> listed = ListUserConnectionStatus(strUser);
    ASSERT_EQ(listed.size(), 1u) << "listed nothing";
    EXPECT_EQ(listed[0].strConnectionName, "live");
    EXPECT_TRUE(Exists(ConnDir(1)));
}

// Another request makes a new connection under the vanished one's id while the listing
// waits for the exclusive lock: the new connection stays.
TEST_F(ConnectionList, ConnectionRecreatedBetweenTheTwoLocksIsKept) {
    MakeConnection(1);
    ASSERT_EQ(unlink((ConnDir(1) + "/login.oauth").c_str()), 0);
    // One byte through this pipe tells the parent that the child holds the lock, so the listing
    // cannot start too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        {
            // A shared lock lets the listing's first, shared pass through but holds back its
            // exclusive one. The inner scope releases the lock, since _exit runs no destructors.
            auto lock = GetConnectionListLock(strUser, LOCK_SH);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            // The listing's status read of connection 1 takes its control lock first.
            for (int i = 0; i < 200 && !Exists(ConnDir(1) + "/control_lock"); ++i) usleep(50000);
            // The loop above gives up after 200 polls of 50 ms, ten seconds. This further half
            // second lets the listing finish its status read and queue for the exclusive lock
            // before the token returns.
            usleep(500000);
            WriteTextFile(ConnDir(1) + "/login.oauth", kToken);
        }
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // The first pass saw no token, so the connection is missing from this result even though its
    // folder is kept.
    EXPECT_TRUE(ListUserConnectionStatus(strUser).empty());
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Exists(ConnDir(1) + "/login.oauth"));
    close(ready[0]);
    close(ready[1]);
}

TEST_F(ConnectionList, RemovingStopsTheDaemonAndOnlyTheLastLeavesTheStartList) {
    MakeConnection(1);
    MakeConnection(2);
    AddUserToStartList(strUser);
    // No wait for the socket follows, so the removal may meet a daemon that is still starting.
    StartConnectionDaemon(strUser, 1);
    RemoveConnection(strUser, 1);
    EXPECT_FALSE(Exists(ConnDir(1)));
    EXPECT_EQ(ReadStartList(), std::vector<std::string>{strUser});
    RemoveConnection(strUser, 2);
    EXPECT_TRUE(ReadStartList().empty());
}

// `make` runs before the lock folder exists and builds it in a state the lock call must refuse.
struct LockFolderCase {
    const char* name;
    std::function<void(const std::string& folder, const std::string& run, uid_t uid)> make;
};

class LockFolder : public ConnectionList, public testing::WithParamInterface<LockFolderCase> {};

TEST_P(LockFolder, UnsafeLockFolderIsRefused) {
    GetParam().make(LockDir(), RunDir(), uid);
    EXPECT_THROW(GetConnectionListLock(strUser, LOCK_EX), std::system_error);
    EXPECT_THROW(ListUserConnectionStatus(strUser), std::system_error);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LockFolder,
    testing::Values(LockFolderCase{"OtherOwner",
                                   [](const std::string& folder, const std::string&, uid_t uid) {
                                       ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                                       // A group of -1 leaves the group alone, so the owner is the
                                       // one thing that differs from a folder root made.
                                       ASSERT_EQ(chown(folder.c_str(), uid, -1), 0);
                                   }},
                    LockFolderCase{"WritableByAll",
                                   [](const std::string& folder, const std::string&, uid_t) {
                                       ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                                       // The umask cuts the mode given to mkdir but not the one
                                       // given to chmod.
                                       ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
                                   }},
                    LockFolderCase{"Link",
                                   [](const std::string& folder, const std::string& run, uid_t) {
                                       ASSERT_EQ(mkdir((run + "/elsewhere").c_str(), 0755), 0);
                                       // The relative target resolves beside the link, to a proper
                                       // 0755 folder of root's, so the link itself is the sole
                                       // reason for refusal.
                                       ASSERT_EQ(symlink("elsewhere", folder.c_str()), 0);
                                   }},
                    LockFolderCase{
                        "PlantedLinkAsLockFile",
                        [](const std::string& folder, const std::string& run, uid_t) {
                            // The folder is acceptable here; the link takes the lock file's name,
                            // built from the user name "nobody". Its target does not exist, so an
                            // open that followed it could create a file elsewhere.
                            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                            ASSERT_EQ(symlink((run + "/target").c_str(),
                                              (folder + "/nobody_connection_list_lock").c_str()),
                                      0);
                        }}),
    [](const testing::TestParamInfo<LockFolderCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace

// A task's preparation clears the partial downloads of killed runs from its local root, and
// the folders that held them when that leaves them empty; nothing else.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "sync_task_fixture.h"

namespace {

// A pid whose process has ended.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class Child {
  public:
    // `bSameProgram`: a fork of this test program; otherwise another program ("sleep").
    explicit Child(bool bSameProgram) {
        if (bSameProgram) {
            pid = fork();
            if (pid == 0) {
                pause();
                _exit(0);
            }
        } else {
            char program[] = "sleep";
            char seconds[] = "60";
            char* argv[] = {program, seconds, nullptr};
            posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
        }
    }
    ~Child() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
};

using StaleTempTest = SyncTaskTest;

TEST_F(StaleTempTest, PreparationClearsOnlyDownloadsOfRunsThatEnded) {
    const std::string root = strLocalRoot + "/";
    const std::string prefix = root + ".@tarnwell_temp_";
    Child sameProgram(true);
    Child otherProgram(false);
    const std::string ended = std::to_string(EndedPid());
    const std::string outside = dir / "outside";
    std::filesystem::create_directories(outside);
    WriteTextFile(outside + "/keep", "k");
    // What a download of a killed run leaves, and what a user may keep in any folder.
    const std::string partial = "123_fileid.0123456789abcdef";
    const std::string users = "photo.jpg";

    struct Case {
        std::string strName;
        bool bFolder;
        std::string strHeld;  // the file in the folder
        mode_t mode;
        bool bRemoved;
    };
    const Case cases[] = {
        {".@tarnwell_temp_" + ended, true, partial, 0700, true},
        {".@tarnwell_temp_" + ended + "_3", true, partial, 0700, true},
        {".@tarnwell_temp_" + std::to_string(otherProgram.pid), true, partial, 0700, true},
        {".@tarnwell_temp_" + std::to_string(sameProgram.pid), true, partial, 0700, false},
        {".@tarnwell_temp_" + ended + "x", true, partial, 0700, false},
        {".@tarnwell_temp_", true, partial, 0700, false},
        {".@tarnwell_temp_" + ended + "_", true, partial, 0700, false},
        {"Photos_" + ended, true, partial, 0700, false},
        {".@tarnwell_temp_" + ended + "_4", false, "", 0700, false},  // a file
        // Anything but the daemon's own downloads keeps the folder.
        {".@tarnwell_temp_" + ended + "_8", true, users, 0700, false},
        // A folder the daemon did not make private is none of its own.
        {".@tarnwell_temp_" + ended + "_9", true, partial, 0750, false},
    };
    for (const Case& c : cases) {
        if (c.bFolder) {
            ASSERT_EQ(mkdir((root + c.strName).c_str(), 0700), 0) << c.strName;
            ASSERT_EQ(chmod((root + c.strName).c_str(), c.mode), 0) << c.strName;
            WriteTextFile(root + c.strName + "/" + c.strHeld, "partial");
        } else {
            WriteTextFile(root + c.strName, "a user's file");
        }
    }
    // A stale folder's sub-folders and links are neither followed nor removed; a link under
    // the name is no folder.
    const std::string withLink = prefix + ended + "_5";
    ASSERT_EQ(mkdir(withLink.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((withLink + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (withLink + "/sub/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (withLink + "/" + partial).c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (prefix + ended + "_6").c_str()), 0);
    if (geteuid() == 0) {
        struct passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(mkdir((prefix + ended + "_7").c_str(), 0700), 0);
        WriteTextFile(prefix + ended + "_7/" + partial, "partial");
        ASSERT_EQ(chown((prefix + ended + "_7").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    Task().Initial();

    for (const Case& c : cases) {
        EXPECT_EQ(std::filesystem::exists(root + c.strName), !c.bRemoved) << c.strName;
        if (c.bFolder && !c.bRemoved) {
            EXPECT_EQ(ReadTextFile(root + c.strName + "/" + c.strHeld), "partial") << c.strName;
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(withLink + "/sub/out"));
    EXPECT_TRUE(std::filesystem::is_symlink(withLink + "/" + partial));
    EXPECT_TRUE(std::filesystem::is_symlink(prefix + ended + "_6"));
    EXPECT_EQ(ReadTextFile(outside + "/keep"), "k");
    if (geteuid() == 0) {
        EXPECT_EQ(ReadTextFile(prefix + ended + "_7/" + partial), "partial");
    }
    EXPECT_TRUE(std::filesystem::is_directory(Task().strTempDir));
}

}  // namespace

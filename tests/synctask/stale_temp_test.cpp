// A task's preparation clears the temporary folders of killed runs from its local root, and
// nothing else.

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

TEST_F(StaleTempTest, PreparationRemovesOnlyFoldersOfRunsThatEnded) {
    const std::string root = strLocalRoot + "/";
    const std::string prefix = root + ".@tarnwell_temp_";
    Child sameProgram(true);
    Child otherProgram(false);
    const std::string ended = std::to_string(EndedPid());
    const std::string outside = dir / "outside";
    std::filesystem::create_directories(outside);
    WriteTextFile(outside + "/keep", "k");

    struct Case {
        std::string strName;
        bool bFolder;
        bool bRemoved;
    };
    const Case cases[] = {
        {".@tarnwell_temp_" + ended, true, true},
        {".@tarnwell_temp_" + ended + "_3", true, true},
        {".@tarnwell_temp_" + std::to_string(otherProgram.pid), true, true},
        {".@tarnwell_temp_" + std::to_string(sameProgram.pid), true, false},
        {".@tarnwell_temp_" + ended + "x", true, false},
        {".@tarnwell_temp_", true, false},
        {".@tarnwell_temp_" + ended + "_", true, false},
        {"Photos_" + ended, true, false},
        {".@tarnwell_temp_" + ended + "_4", false, false},  // a file
    };
    for (const Case& c : cases) {
        if (c.bFolder) {
            ASSERT_EQ(mkdir((root + c.strName).c_str(), 0700), 0) << c.strName;
            WriteTextFile(root + c.strName + "/part", "partial");
        } else {
            WriteTextFile(root + c.strName, "a user's file");
        }
    }
    // A stale folder's links are removed, never followed; a link under the name is no folder.
    const std::string withLink = prefix + ended + "_5";
    ASSERT_EQ(mkdir(withLink.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((withLink + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (withLink + "/sub/out").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (prefix + ended + "_6").c_str()), 0);
    if (geteuid() == 0) {
        struct passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(mkdir((prefix + ended + "_7").c_str(), 0700), 0);
        ASSERT_EQ(chown((prefix + ended + "_7").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    Task().Initial();

    for (const Case& c : cases) {
        EXPECT_EQ(std::filesystem::exists(root + c.strName), !c.bRemoved) << c.strName;
    }
    EXPECT_FALSE(std::filesystem::exists(withLink));
    EXPECT_TRUE(std::filesystem::is_symlink(prefix + ended + "_6"));
    EXPECT_EQ(ReadTextFile(outside + "/keep"), "k");
    if (geteuid() == 0) {
        EXPECT_TRUE(std::filesystem::exists(prefix + ended + "_7"));
    }
    EXPECT_TRUE(std::filesystem::is_directory(Task().strTempDir));
}

}  // namespace

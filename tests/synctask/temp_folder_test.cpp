// The run's temporary folder when another local user may write in the task's folder (mode
// 0777, no sticky bit): he renames folders, puts his own or links under the temporary
// folder's name and replaces what appears in them. Downloads are written and placed through
// the folder the task made, and only what the daemon wrote there is ever removed.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/paths.h"
#include "engine_fixture.h"
#include "support/nobody_loop.h"

namespace {

constexpr int kUserFiles = 20;
// What the other user plants in his folders: a file with the name form of a download.
constexpr const char* kPlanted = "forward_0123456789abcdef";

// The folder and its files as they are: name to content.
std::map<std::string, std::string> Held(const std::string& folder) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        found[entry.path().filename()] =
            entry.is_regular_file() ? ReadTextFile(entry.path()) : "<not a file>";
    }
    return found;
}

// A folder of the daemon's user that the other user may rename but whose files he cannot
// delete: mode 0750, twenty files.
std::map<std::string, std::string> MakeUsersFolder(const std::string& path) {
    EXPECT_EQ(mkdir(path.c_str(), 0750), 0) << path;
    chmod(path.c_str(), 0750);
    for (int i = 0; i < kUserFiles; ++i) {
        WriteTextFile(path + "/file" + std::to_string(i) + ".txt", "kept " + std::to_string(i));
    }
    return Held(path);
}

// Makes the task's folder one that every local user may write in.
void OpenToOthers(const std::string& dir, const std::string& home, const std::string& root) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
}

class TempFolderUsers : public SyncTaskTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
        SyncTaskTest::SetUp();
        OpenToOthers(dir.Path(), strHome, strLocalRoot);
    }
};

// A folder of the user renamed to the name of a dead daemon's temporary folder keeps all its
// files at the next start.
TEST_F(TempFolderUsers, AFolderRenamedToAStaleNameKeepsItsFiles) {
    const std::string folder = strLocalRoot + "/Private";
    const std::string stale = strLocalRoot + "/.@tarnwell_temp_1";
    const auto before = MakeUsersFolder(folder);
    NobodyLoop other([=] { rename(folder.c_str(), stale.c_str()); }, 1);
    other.WaitStarted();
    other.Stop();
    ASSERT_TRUE(std::filesystem::is_directory(stale));

    Task().Initial();
    EXPECT_EQ(Held(stale), before);
    Task().Stop();
    EXPECT_EQ(Held(stale), before);
}

// The temporary folder renamed away and a folder of the user renamed to its name while the
// task runs: the stop leaves that folder and its files alone.
TEST_F(TempFolderUsers, AFolderPutUnderTheNameWhileRunningKeepsItsFilesAtStop) {
    Task().Initial();
    const std::string temp = Task().strTempDir;
    const std::string away = strLocalRoot + "/away";
    const std::string folder = strLocalRoot + "/Private";
    const auto before = MakeUsersFolder(folder);
    NobodyLoop other(
        [=] {
            rename(temp.c_str(), away.c_str());
            rename(folder.c_str(), temp.c_str());
        },
        1);
    other.WaitStarted();
    other.Stop();
    ASSERT_EQ(Held(temp), before);

    Task().Stop();
    EXPECT_EQ(Held(temp), before);
    // The task's own folder, wherever it went, holds nothing of the daemon's any more.
    EXPECT_TRUE(Held(away).empty());
}

class TempFolderRace : public EngineTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
        EngineTest::SetUp();
        OpenToOthers(dir.Path(), strHome, strLocalRoot);
    }
};

// The other user's folder, prepared as his own: a planted file of the download's name form.
std::string MakeOwnFolder(const std::string& path) {
    EXPECT_EQ(mkdir(path.c_str(), 0777), 0) << path;
    chmod(path.c_str(), 0777);
    chown(path.c_str(), NobodyLoop::kNobody, NobodyLoop::kNobody);
    const std::string planted = path + "/" + kPlanted;
    WriteTextFile(planted, "planted");
    chown(planted.c_str(), NobodyLoop::kNobody, NobodyLoop::kNobody);
    return planted;
}

// The other user swaps the temporary folder for his own, for a link to his own, and the task's
// folder (its parent) for one of his holding a folder of the same name, replacing what appears
// in his folders, while downloads run. Whatever the timing, every file placed holds the
// downloaded content, and nothing of his is removed.
TEST_F(TempFolderRace, NothingIsPlacedFromOutsideAndNothingOutsideRemoved) {
    const std::string temp = T().strTempDir;
    const std::string tempName = Basename(temp);
    const std::string tempAway = strLocalRoot + "/temp.away";
    const std::string own = strHome + "/own";
    const std::string ownRoot = strHome + "/ownroot";
    const std::string rootAway = strHome + "/root.away";
    const std::string plantedOwn = MakeOwnFolder(own);
    ASSERT_EQ(mkdir(ownRoot.c_str(), 0777), 0);
    chmod(ownRoot.c_str(), 0777);
    chown(ownRoot.c_str(), NobodyLoop::kNobody, NobodyLoop::kNobody);
    const std::string plantedRoot = MakeOwnFolder(ownRoot + "/" + tempName);
    const std::string ownInRoot = ownRoot + "/" + tempName;
    const std::string root = strLocalRoot;

    constexpr int kFiles = 60;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/f" + std::to_string(i);
        expected[path] = "downloaded content " + std::to_string(1000 + i);
        RecordRemote(RemoteFile(path, expected[path]));
    }
    {
        NobodyLoop other(
            [=] {
                static int round = 0;
                switch (round++ % 3) {
                    case 0:
                        rename(temp.c_str(), tempAway.c_str());
                        rename(own.c_str(), temp.c_str());
                        ReplaceOthersFiles(temp.c_str(), kPlanted);
                        rename(temp.c_str(), own.c_str());
                        rename(tempAway.c_str(), temp.c_str());
                        break;
                    case 1:
                        rename(temp.c_str(), tempAway.c_str());
                        symlink(own.c_str(), temp.c_str());
                        ReplaceOthersFiles(own.c_str(), kPlanted);
                        unlink(temp.c_str());
                        rename(tempAway.c_str(), temp.c_str());
                        break;
                    default:
                        rename(root.c_str(), rootAway.c_str());
                        rename(ownRoot.c_str(), root.c_str());
                        ReplaceOthersFiles(ownInRoot.c_str(), kPlanted);
                        ReplaceOthersFiles((root + "/" + tempName).c_str(), kPlanted);
                        rename(root.c_str(), ownRoot.c_str());
                        rename(rootAway.c_str(), root.c_str());
                        break;
                }
            },
            1000000);
        other.WaitStarted();
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "/f" + std::to_string(i);
            T().Download(RemoteId(path), "/", path, static_cast<long>(expected[path].size()));
        }
        WaitIdle();
        EXPECT_GT(other.Stop(), 0);
    }
    // Every file that was placed, where the other user's folder stood in for the task's
    // folder too, holds what was downloaded.
    int placed = 0;
    for (const std::string& folder : {strLocalRoot, ownRoot}) {
        for (const auto& [name, content] : Held(folder)) {
            if (!expected.count("/" + name)) continue;
            EXPECT_EQ(content, expected["/" + name]) << name;
            ++placed;
        }
    }
    EXPECT_GT(placed, 0);
    T().Stop();
    EXPECT_EQ(ReadTextFile(plantedOwn), "planted");
    EXPECT_EQ(ReadTextFile(plantedRoot), "planted");
    EXPECT_FALSE(std::filesystem::exists(temp)) << "the task's own folder stays";
}

}  // namespace

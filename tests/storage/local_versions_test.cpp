// Writes and deletes of the local folder given the version the caller read: another program's
// write that lands after that read is never replaced or deleted with the file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include "base/paths.h"
#include "net/file_media.h"
#include "storage/local_fs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Checks that a version string taken from GetFileInfo guards a later Delete or UpdateFile on the
// same file. The fixture writes f.txt and keeps its version in strSeen; tests then change the
// file, directly or from a hook that runs inside the operation, and look at the code, the content
// and the names left in the folder. CodeOf yields the code of a thrown std::system_error, or 0
// when the call returns.
int CodeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// Every name in the folder, hidden ones included.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class LocalVersions : public ::testing::Test {
  protected:
    void SetUp() override {
        app.WritePlatformJson(R"({"shares": []})");
        mkdir(strRoot.c_str(), 0755);
        WriteTextFile(strRoot + "/f.txt", "read");
        fs = std::make_unique<LocalFS>(strRoot);
        strSeen = fs->GetFileInfo("/f.txt")->GetVersion();
    }

    std::unique_ptr<File_Media> Download(const std::string& content) {
        // The path is fixed, so a second download in the same test writes to the same file; keep
        // one in use at a time.
        auto media = std::make_unique<File_Media>(dir / "download", File_Media::Write);
        File_Media::Download_Callback(content.data(), 1, content.size(), media.get());
        media->CloseFile();
        return media;
    }

    std::string Content() { return ReadTextFile(strRoot + "/f.txt"); }

    TestAppDir app;
    TempDir dir;
    std::string strRoot = dir / "root";
    std::unique_ptr<LocalFS> fs;
    std::string strSeen;
};

TEST_F(LocalVersions, TheVersionChangesWithEveryWriteAndNotWithARead) {
    EXPECT_FALSE(strSeen.empty());
    EXPECT_EQ(fs->GetFileInfo("/f.txt")->GetVersion(), strSeen);
    // Same size, same second: only the nanoseconds and the inode tell these apart.
    WriteTextFile(strRoot + "/f.txt", "edit");
    const std::string edited = fs->GetFileInfo("/f.txt")->GetVersion();
    EXPECT_NE(edited, strSeen);
    WriteTextFile(strRoot + "/g.txt", "edit");
    // The content is the same "edit" as before, but the rename puts another inode at the name, and
    // that alone must change the version.
    std::filesystem::rename(strRoot + "/g.txt", strRoot + "/f.txt");
    EXPECT_NE(fs->GetFileInfo("/f.txt")->GetVersion(), edited);
    mkdir((strRoot + "/folder").c_str(), 0755);
    // Folders and missing entries both have an empty version, so an empty string does not show
    // that a file exists.
    EXPECT_EQ(fs->GetFileInfo("/folder")->GetVersion(), "");
    EXPECT_EQ(fs->GetFileInfo("/none")->GetVersion(), "");
}

// What another program does between the caller's read and the operation, and what the
// operation then does.
struct Meddling {
    // Becomes part of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::function<void(const std::string& root)> act;
    const char* kept;  // the content left at the name
};

class LocalVersionsMeddled : public LocalVersions,
                             public ::testing::WithParamInterface<Meddling> {};

TEST_P(LocalVersionsMeddled, AWriteAfterTheReadIsRefusedAndKept) {
    const Meddling& m = GetParam();
    // Both operations meet the same interference, and each must refuse it.
    for (const bool bDelete : {true, false}) {
        SCOPED_TRACE(bDelete ? "delete" : "replace");
        // The previous pass left meddled content behind, so the file is reset and its version read
        // again.
        WriteTextFile(strRoot + "/f.txt", "read");
        strSeen = fs->GetFileInfo("/f.txt")->GetVersion();
        // The hook is called during the operation, after strSeen was taken, which puts the other
        // program's write at a fixed point instead of leaving it to a race.
        fs->SetWriteHook([&](const std::string& id) {
            EXPECT_EQ(id, "/f.txt");
            m.act(strRoot);
        });
        std::unique_ptr<File_Media> media = Download("downloaded");
        const int code = CodeOf([&] {
            if (bDelete) {
                fs->Delete("/f.txt", strSeen);
            } else {
                fs->UpdateFile(*media, "/f.txt", strSeen);
            }
        });
        EXPECT_EQ(code, kChangedSinceRead);
        EXPECT_EQ(Content(), m.kept);
        // Names lists hidden entries too, so a temporary or set-aside file left by the refused
        // operation would show up here.
        EXPECT_EQ(Names(strRoot), std::set<std::string>({"f.txt"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meddlings, LocalVersionsMeddled,
    ::testing::Values(Meddling{"appended",
                               [](const std::string& root) {
                                   // Appending keeps the inode and grows the file from 4 to 17
                                   // bytes.
                                   std::ofstream(root + "/f.txt", std::ios::app) << " and appended";
                               },
                               "read and appended"},
                      Meddling{"saved_in_place",
                               [](const std::string& root) {
                                   // Saves the way many editors do: a new file is renamed over the
                                   // old one, so the name leads to another inode.
                                   WriteTextFile(root + "/saved.tmp", "saved");
                                   std::filesystem::rename(root + "/saved.tmp", root + "/f.txt");
                               },
                               "saved"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalVersions, TheVersionReadGoesAndLeavesNothingBehind) {
    std::unique_ptr<File_Media> media = Download("downloaded");
    std::unique_ptr<FileInfo> placed = fs->UpdateFile(*media, "/f.txt", strSeen);
    EXPECT_EQ(Content(), "downloaded");
    EXPECT_EQ(placed->GetSize(), 10);
    // The replacement has a version of its own; strSeen describes the file it replaced and would
    // be refused here.
    const std::string placedVersion = fs->GetFileInfo("/f.txt")->GetVersion();
    EXPECT_TRUE(fs->Delete("/f.txt", placedVersion)->IsDeleted());
    EXPECT_TRUE(Names(strRoot).empty());
}

TEST_F(LocalVersions, AnEntryGoneSinceTheReadIsNotMadeAgain) {
    std::filesystem::remove(strRoot + "/f.txt");
    // Deleted is what the caller wanted; a replacement would bring back what the user deleted.
    EXPECT_TRUE(fs->Delete("/f.txt", strSeen)->IsDeleted());
    std::unique_ptr<File_Media> media = Download("downloaded");
    // A version says that the caller saw a file, so its absence counts as a change, and the
    // refused update must not create the name.
    EXPECT_EQ(CodeOf([&] { fs->UpdateFile(*media, "/f.txt", strSeen); }), kChangedSinceRead);
    EXPECT_TRUE(Names(strRoot).empty());
}

// A link is read and deleted as the entry it is: the version is what it leads to.
TEST_F(LocalVersions, ALinkGoesAsItselfWhenItsTargetIsTheVersionRead) {
    ASSERT_EQ(symlink("f.txt", (strRoot + "/link").c_str()), 0);
    const std::string seen = fs->GetFileInfo("/link")->GetVersion();
    // The link reports its target's version, yet the deletion below takes only the link and leaves
    // f.txt with its content.
    EXPECT_EQ(seen, strSeen);
    EXPECT_TRUE(fs->Delete("/link", seen)->IsDeleted());
    EXPECT_EQ(Names(strRoot), std::set<std::string>({"f.txt"}));
    EXPECT_EQ(Content(), "read");
}

}  // namespace

// A folder held open while its known entries are read again: each entry reads as a read of
// its path would, and the entries come from the folder that was opened.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "storage/held_folder.h"
#include "storage/local_fs.h"
#include "support/temp_dir.h"

namespace {

// Every value an entry carries, as text, so that a difference names the value.
std::string Describe(FileInfo& entry) {
    auto* local = dynamic_cast<LocalFile*>(&entry);
    std::string parents;
    for (const std::string& parent : entry.GetParents()) parents += parent + ";";
    return "id=" + entry.GetID() + " name=" + entry.GetName() +
           " type=" + std::to_string(entry.GetFileType()) +
           " size=" + std::to_string(entry.GetSize()) +
           " mtime=" + std::to_string(entry.GetModifiedTime()) +
           " atime=" + std::to_string(entry.GetCreatedTime()) +
           " deleted=" + std::to_string(entry.IsDeleted()) + " parents=" + parents +
           " out=" + std::to_string(local && local->LeadsOutOfRoot());
}

TEST(HeldFolder, ReadsEachEntryAsAReadOfItsPath) {
    TempDir outside;
    WriteTextFile(outside / "secret", "not for syncing");
    TempDir base;
    const std::string root = base / "root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/d").c_str(), 0755);
    WriteTextFile(root + "/top.txt", "top");
    WriteTextFile(root + "/d/file.txt", "12345");
    mkdir((root + "/d/sub").c_str(), 0755);
    symlink("file.txt", (root + "/d/link-file").c_str());
    symlink("sub", (root + "/d/link-sub").c_str());
    symlink("../top.txt", (root + "/d/link-up").c_str());
    symlink((outside / "secret").c_str(), (root + "/d/link-out").c_str());
    symlink("nowhere", (root + "/d/dangling").c_str());
    symlink("self", (root + "/d/self").c_str());
    mkfifo((root + "/d/fifo").c_str(), 0644);

    LocalFS fs(root);
    for (const std::string folderId : {"/d", "/"}) {
        HeldFolder folder(fs, folderId);
        for (const std::string id :
             {"/d/file.txt", "/d/sub", "/d/link-file", "/d/link-sub", "/d/link-up", "/d/link-out",
              "/d/dangling", "/d/self", "/d/fifo", "/d/vanished", "/d/file.txt/x", "/top.txt", "/d",
              "/elsewhere/x"}) {
            EXPECT_EQ(Describe(*folder.Read(id)), Describe(*fs.GetFileInfo(id)))
                << folderId << " " << id;
        }
        for (const std::string bad : {"/d/../top.txt", "/d/./file.txt", "/d//file.txt"}) {
            EXPECT_THROW(folder.Read(bad), std::system_error) << bad;
        }
    }
}

// Another user swaps the folder for a link while its entries are read: the entries still come
// from the folder that was opened (and whose identity the caller checks), never from where the
// link leads.
TEST(HeldFolder, ReadsTheFolderItOpenedAfterItsPathIsSwapped) {
    TempDir outside;
    WriteTextFile(outside / "file.txt", "outside, and longer");
    TempDir base;
    const std::string root = base / "root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/d").c_str(), 0755);
    WriteTextFile(root + "/d/file.txt", "12345");
    struct stat opened;
    ASSERT_EQ(stat((root + "/d").c_str(), &opened), 0);

    LocalFS fs(root);
    HeldFolder folder(fs, "/d");
    ASSERT_EQ(rename((root + "/d").c_str(), (root + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), (root + "/d").c_str()), 0);

    EXPECT_EQ(folder.Identity().ino, opened.st_ino);
    auto entry = folder.Read("/d/file.txt");
    EXPECT_FALSE(entry->IsDeleted());
    EXPECT_EQ(entry->GetSize(), 5);
    EXPECT_EQ(entry->GetID(), "/d/file.txt");
    // Opened afresh, the path leads out of the root: no folder to read.
    EXPECT_THROW(HeldFolder(fs, "/d"), std::system_error);
    EXPECT_THROW(HeldFolder(fs, "/gone"), std::system_error);
}

}  // namespace

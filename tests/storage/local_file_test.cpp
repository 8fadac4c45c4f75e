// Local entries and listings over a real temporary tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <system_error>

#include "base/hashes.h"
#include "base/paths.h"
#include "storage/local_file.h"
#include "support/temp_dir.h"

namespace {

// What an entry must report; a size of -1 means that the size is not checked, as for folders,
// whose size depends on the file system.
struct Expected {
    bool bDeleted;
    FileInfo::FileType iType;
    int64_t i64Size;
};

TEST(LocalFile, DescribesEachKindOfEntry) {
    TempDir root;
    WriteTextFile(root / "file.txt", "12345");
    mkdir((root / "dir").c_str(), 0755);
    symlink("file.txt", (root / "link-file").c_str());
    symlink("dir", (root / "link-dir").c_str());
    symlink("missing", (root / "dangling").c_str());
    symlink("self", (root / "self").c_str());
    mkfifo((root / "fifo").c_str(), 0644);

    // Links take on the kind and size of their target: /link-file is a file of 5 bytes. Whatever
    // cannot be reached reads as a deleted file of size 0, be it a missing name, a dangling link,
    // a link to itself or a path that runs through a regular file. None of these makes the
    // constructor throw.
    const std::map<std::string, Expected> cases = {
        {"/file.txt", {false, FileInfo::File, 5}},  {"/dir", {false, FileInfo::Folder, -1}},
        {"/link-file", {false, FileInfo::File, 5}}, {"/link-dir", {false, FileInfo::Folder, -1}},
        {"/dangling", {true, FileInfo::File, 0}},   {"/fifo", {false, FileInfo::Other, 0}},
        {"/vanished", {true, FileInfo::File, 0}},   {"/self", {true, FileInfo::File, 0}},
        {"/self/x", {true, FileInfo::File, 0}},     {"/file.txt/x", {true, FileInfo::File, 0}},
    };
    for (const auto& [id, expected] : cases) {
        LocalFile entry(id, root.Path());
        EXPECT_EQ(entry.IsDeleted(), expected.bDeleted) << id;
        EXPECT_EQ(entry.GetFileType(), expected.iType) << id;
        if (expected.i64Size >= 0) {
            EXPECT_EQ(entry.GetSize(), expected.i64Size) << id;
        }
        // A deleted entry has no name; for the others, directly under the root, the name is the id
        // without its leading slash.
        EXPECT_EQ(entry.GetName(), expected.bDeleted ? "" : id.substr(1)) << id;
        // The parent comes from the id, so even a deleted entry has one.
        EXPECT_EQ(entry.GetParents(), std::set<std::string>{Dirname(id)}) << id;
    }

    // A link reports its target's times.
    struct stat target;
    stat((root / "file.txt").c_str(), &target);
    EXPECT_EQ(LocalFile("/link-file", root.Path()).GetModifiedTime(), target.st_mtim.tv_sec);
    // The created time is in fact the target's last access time.
    EXPECT_EQ(LocalFile("/link-file", root.Path()).GetCreatedTime(), target.st_atim.tv_sec);

    LocalFile top("/", root.Path());
    EXPECT_EQ(top.GetName(), "/");
    EXPECT_EQ(top.GetFileType(), FileInfo::Folder);
    EXPECT_TRUE(top.GetParents().empty());
}

// An entry keeps the hash it computed, but the type that kept hashes count for is a static member
// shared by all entries. The steps depend on each other: a fills its cache, b moves the shared
// type, and a then has to read its file again.
TEST(LocalFile, HashCacheServesOneTypeAtATime) {
    TempDir root;
    mkdir((root / "dir").c_str(), 0755);
    WriteTextFile(root / "a.txt", "hello");
    WriteTextFile(root / "b.txt", "other");
    const std::string helloMd5 = "5D41402ABC4B2A76B9719D911017C592";

    LocalFile folder("/dir", root.Path());
    // A folder has no hash and answers with an empty text instead of an error.
    EXPECT_EQ(folder.GetHashValue("MD5"), "");
    EXPECT_FALSE(folder.QuickHash());

    LocalFile a("/a.txt", root.Path());
    // QuickHash tells whether a hash is already at hand, so it turns true only after the first
    // GetHashValue.
    EXPECT_FALSE(a.QuickHash());
    EXPECT_EQ(a.GetHashValue("MD5"), helloMd5);
    EXPECT_TRUE(a.QuickHash());
    // The second request is served from the cache: the new content is not read.
    WriteTextFile(root / "a.txt", "changed");
    EXPECT_EQ(a.GetHashValue("MD5"), helloMd5);

    // Another entry asking for another type moves the class-wide key.
    LocalFile b("/b.txt", root.Path());
    EXPECT_EQ(b.GetHashValue("SHA1").size(), 40u);
    // b has moved the shared type to SHA1, so a no longer trusts its kept hash. It reads the file
    // again and now sees "changed" instead of "hello".
    EXPECT_NE(a.GetHashValue("MD5"), helloMd5);
    // Nor does an entry answer a type with the hash it keeps of another, once the key has
    // moved to that type.
    EXPECT_EQ(b.GetHashValue("MD5"), Get_File_MD5_Hash(root / "b.txt"));

    for (const char* type : {"QXOR", "DROPBOX"}) {
        // A new entry for each type has nothing cached, so the hash must really be computed.
        LocalFile fresh("/b.txt", root.Path());
        EXPECT_FALSE(fresh.GetHashValue(type).empty()) << type;
    }
    LocalFile c("/b.txt", root.Path());
    EXPECT_THROW(c.GetHashValue("CRC"), std::runtime_error);
    // The shared type is switched before an unknown one is refused, so it stays at CRC after the
    // exception.
    EXPECT_EQ(LocalFile::str_hash_type, "CRC");
}

TEST(LocalFileList, ListsOnlyKeptEntries) {
    TempDir root;
    mkdir((root / "d").c_str(), 0755);
    // Only keep.txt of these six may be listed; the other five are left out by name.
    for (const char* name :
         {".@meta", "~$lock.docx", "tmp_file123", "#Recycle", ".tarnwell", "keep.txt"}) {
        WriteTextFile(root / ("d/" + std::string(name)), "x");
    }
    // Left out of the listing, although a LocalFile built for such an id describes it as Other.
    mkfifo((root / "d/fifo").c_str(), 0644);
    symlink("keep.txt", (root / "d/link").c_str());
    // Unlike a link that loops, a dangling link is listed, and its entry reads as deleted.
    symlink("nowhere", (root / "d/dangling").c_str());
    // Links that resolve to nothing but themselves are left out instead of failing the folder.
    symlink("self", (root / "d/self").c_str());
    symlink("ring2", (root / "d/ring1").c_str());
    symlink("ring1", (root / "d/ring2").c_str());
    mkdir((root / "d/sub").c_str(), 0755);

    LocalFileList list("/d", root.Path());
    std::set<std::string> ids;
    while (list.HasMore()) {
        while (list.HasNext()) {
            auto entry = list.Next();
            ids.insert(entry->GetID());
            // A listed entry says what a lookup of its id says.
            LocalFile alone(entry->GetID(), root.Path());
            EXPECT_EQ(entry->GetName(), alone.GetName()) << entry->GetID();
            EXPECT_EQ(entry->IsDeleted(), alone.IsDeleted()) << entry->GetID();
            EXPECT_EQ(entry->GetFileType(), alone.GetFileType()) << entry->GetID();
            EXPECT_EQ(entry->GetSize(), alone.GetSize()) << entry->GetID();
            EXPECT_EQ(entry->GetModifiedTime(), alone.GetModifiedTime()) << entry->GetID();
            EXPECT_EQ(entry->GetParents(), alone.GetParents()) << entry->GetID();
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"/d/keep.txt", "/d/link", "/d/dangling", "/d/sub"}));
    // Reading past the end gives null, not an exception, and a local listing has no cursor to
    // resume from.
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_EQ(list.GetCursor(), "");
}

TEST(LocalFileList, EmptyAndMissingFolders) {
    TempDir root;
    mkdir((root / "empty").c_str(), 0755);
    LocalFileList empty("/empty", root.Path());
    EXPECT_FALSE(empty.HasNext());
    EXPECT_EQ(empty.Next(), nullptr);
    try {
        // The constructor itself opens the folder, so a missing one throws here and can't be
        // mistaken for an empty one, which lists nothing.
        LocalFileList missing("/nothing", root.Path());
        FAIL() << "listed a missing folder";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

}  // namespace

namespace {

// Links are followed only while what they lead to lies beneath the root; one that leads out
// (relative or absolute, to a folder or a file) is an entry that is not synced, and nothing
// is read or listed through it.
TEST(LocalFileList, LinksOutOfTheRootAreEntriesNotFollowed) {
    TempDir top;
    // The root is a subfolder, so that "outside" can lie next to it and still be inside the
    // temporary folder.
    const std::string root = top / "root";
    mkdir(root.c_str(), 0755);
    mkdir((top / "outside").c_str(), 0755);
    mkdir((top / "outside/D").c_str(), 0755);
    WriteTextFile(top / "outside/secret.txt", "outside");
    mkdir((root + "/real").c_str(), 0755);
    WriteTextFile(root + "/real/in.txt", "in");
    symlink("real", (root + "/in-dir").c_str());
    symlink("real/in.txt", (root + "/in-file").c_str());
    symlink("../outside", (root + "/out-dir").c_str());
    symlink("../outside/secret.txt", (root + "/out-file").c_str());
    symlink((top / "outside").c_str(), (root + "/out-absolute").c_str());
    // An absolute link that leads back in is beneath the root.
    symlink((root + "/real").c_str(), (root + "/in-absolute").c_str());
    // Relative links start from the folder that holds them: from root/real, two steps up lead to
    // top, and so to top/outside.
    symlink("../../outside", (root + "/real/up-out").c_str());

    // The flag is the expected LeadsOutOfRoot. The last two ids are reached through a link:
    // /in-dir/up-out is the link in /real seen by another path, and /out-dir/D is a plain folder
    // that counts as outside because the way to it leaves the root.
    const std::map<std::string, std::pair<FileInfo::FileType, bool>> expected = {
        {"/real", {FileInfo::Folder, false}},        {"/in-dir", {FileInfo::Folder, false}},
        {"/in-file", {FileInfo::File, false}},       {"/out-dir", {FileInfo::Other, true}},
        {"/out-file", {FileInfo::Other, true}},      {"/out-absolute", {FileInfo::Other, true}},
        {"/in-absolute", {FileInfo::Folder, false}}, {"/real/up-out", {FileInfo::Other, true}},
        {"/in-dir/up-out", {FileInfo::Other, true}}, {"/out-dir/D", {FileInfo::Other, true}},
    };
    std::map<std::string, FileInfo::FileType> listed;
    for (const char* folder : {"/", "/real"}) {
        LocalFileList list(folder, root);
        while (list.HasNext()) {
            auto entry = list.Next();
            listed[entry->GetID()] = entry->GetFileType();
        }
    }
    for (const auto& [id, want] : expected) {
        LocalFile alone(id, root);
        EXPECT_FALSE(alone.IsDeleted()) << id;
        EXPECT_EQ(alone.GetFileType(), want.first) << id;
        EXPECT_EQ(alone.LeadsOutOfRoot(), want.second) << id;
        // Ids below a link are never listed, as only / and /real are read. The check also keeps
        // listed[id] from inserting a new key, which would upset the count below.
        if (listed.count(id)) {
            EXPECT_EQ(listed[id], want.first) << id;
        }
    }
    // Seven entries in / and two in /real, in.txt and up-out: links that lead out are listed too,
    // only not followed.
    EXPECT_EQ(listed.size(), 9u);
    for (const char* id : {"/out-dir", "/out-absolute", "/in-dir/up-out", "/out-dir/D"}) {
        try {
            LocalFileList list(id, root);
            // ADD_FAILURE lets the loop go on to the remaining ids, where FAIL would return from
            // the test.
            ADD_FAILURE() << "listed " << id;
        } catch (const std::system_error& error) {
            // A folder outside the root is refused with EACCES, which sets it apart from a missing
            // folder's ENOENT.
            EXPECT_EQ(error.code().value(), EACCES) << id;
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/json.h"
#include "dropbox/dropbox_file.h"
#include "dropbox/dropbox_lists.h"

namespace {

const char* const kFile =
    R"({".tag": "file", "name": "Report.TXT", "path_lower": "/docs/report.txt",
    "path_display": "/Docs/Report.TXT", "id": "id:a4ayc_80_OEAAAAAAAAAXw", "rev": "a1c10ce0dd78",
    "size": 7212, "client_modified": "2021-03-04T05:06:07Z",
    "server_modified": "2021-03-05T00:00:01Z",
    "content_hash": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})";

// The file entry without one member.
Json Without(const char* key) {
    Json entry = Json::ParseString(kFile);
    json_object* node = entry.GetJsonC();
    json_object_object_del(node, key);
    json_object_put(node);
    return entry;
}

struct EntryCase {
    const char* name;
    const char* json;
    int type;
    bool deleted;
    int64_t size;
    const char* id;
    std::set<std::string> parents;
    const char* dropboxHash;  // nullptr: asking for the DROPBOX hash raises
};

TEST(DropboxEntries, MetadataObjectsBecomeRecords) {
    const EntryCase cases[] = {
        {"file, lower-case hash",
         kFile,
         0,
         false,
         7212,
         "/docs/report.txt",
         {"/docs"},
         "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"folder",
         R"({".tag": "folder", "name": "Docs", "path_lower": "/docs", "id": "id:x"})",
         1,
         false,
         0,
         "/docs",
         {"/"},
         ""},
        {"deleted",
         R"({".tag": "deleted", "name": "Old", "path_lower": "/a/b/old"})",
         0,
         true,
         0,
         "/a/b/old",
         {"/a/b"},
         nullptr},
        {"root",
         R"({".tag": "folder", "name": "Dropbox", "path_lower": "/", "id": "/"})",
         1,
         false,
         0,
         "/",
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropboxFile file(Json::ParseString(c.json));
        EXPECT_EQ(file.GetFileType(), c.type);
        EXPECT_EQ(file.IsDeleted(), c.deleted);
        EXPECT_EQ(file.GetSize(), c.size);
        EXPECT_EQ(file.GetID(), c.id);
        EXPECT_EQ(file.GetParents(), c.parents);
        EXPECT_TRUE(file.IsIDPath());
        EXPECT_TRUE(file.QuickHash());
        if (c.dropboxHash) {
            EXPECT_EQ(file.GetHashValue("DROPBOX"), c.dropboxHash);
        } else {
            EXPECT_THROW(file.GetHashValue("DROPBOX"), std::runtime_error);
        }
    }
}

TEST(DropboxEntries, FileFieldsAndHashTypes) {
    DropboxFile file(Json::ParseString(kFile));
    EXPECT_EQ(file.GetName(), "Report.TXT");
    EXPECT_EQ(file.GetRev(), "a1c10ce0dd78");
    EXPECT_EQ(file.GetDropboxID(), "id:a4ayc_80_OEAAAAAAAAAXw");
    EXPECT_EQ(file.GetModifiedTime(), 1614834367);
    EXPECT_EQ(file.GetCreatedTime(), 1614902401);
    EXPECT_EQ(file.GetHashType(), "DROPBOX");
    try {
        file.GetHashValue("MD5");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Hash type error\n");
    }
    DropboxFile folder(Json::ParseString(R"({".tag": "folder", "name": "d", "path_lower": "/d"})"));
    EXPECT_EQ(folder.GetHashValue("MD5"), "");
    EXPECT_EQ(folder.GetDropboxID(), "");
}

TEST(DropboxEntries, UnknownTagsAndMissingMembersMakeNoRecord) {
    try {
        DropboxFile file(
            Json::ParseString(R"({".tag": "symlink", "name": "l", "path_lower": "/l"})"));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unknown .tag");
    }
    // A live file without its revision is no file the download could ask for.
    EXPECT_THROW(DropboxFile{Without("rev")}, std::system_error);
    EXPECT_THROW(DropboxFile{Without("content_hash")}, std::system_error);
}

TEST(DropboxEntries, ChangesHoldLiveEntriesOnly) {
    DropboxChange gone(
        Json::ParseString(R"({".tag": "deleted", "name": "X", "path_lower": "/a/x"})"));
    EXPECT_TRUE(gone.IsDeleted());
    EXPECT_EQ(gone.GetFileID(), "/a/x");
    EXPECT_EQ(gone.GetFileInfo(), nullptr);

    DropboxChange live(Json::ParseString(kFile));
    EXPECT_FALSE(live.IsDeleted());
    auto info = live.GetFileInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetID(), "/docs/report.txt");

    // The record is built when asked for, so a tag this driver does not know raises there.
    DropboxChange odd(Json::ParseString(R"({".tag": "symlink", "name": "l", "path_lower": "/l"})"));
    EXPECT_THROW(odd.GetFileInfo(), std::runtime_error);
}

}  // namespace

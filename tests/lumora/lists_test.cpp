#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/json.h"
#include "lumora/lumora_file.h"

namespace {

const char* kFileEntry =
    R"({"type": "file", "hash": "0cc175b9c0f1b6a831c399e269772661", "uid": "u7",
        "name": "a.txt", "size": 1, "modifiedtime": 1700000100, "version_time": 1700000200,
        "deleted": false, "version": 4, "parent": "1"})";

TEST(LumoraEntryTest, KindsAndTheirHashes) {
    LumoraFile file(Json::ParseString(kFileEntry));
    EXPECT_EQ(file.GetID(), "u7");
    EXPECT_EQ(file.GetName(), "a.txt");
    EXPECT_EQ(file.GetSize(), 1);
    EXPECT_EQ(file.GetModifiedTime(), 1700000100);
    EXPECT_EQ(file.GetCreatedTime(), 1700000200);
    EXPECT_EQ(file.GetVersion(), 4);
    EXPECT_EQ(file.GetFileType(), FileInfo::File);
    EXPECT_EQ(file.GetParents(), std::set<std::string>{"1"});
    EXPECT_EQ(file.GetHashType(), "MD5");
    EXPECT_EQ(file.GetHashValue("MD5"), "0CC175B9C0F1B6A831C399E269772661");
    EXPECT_TRUE(file.QuickHash());
    EXPECT_FALSE(file.IsIDPath());
    for (const char* type : {"md5", "SHA1", ""}) {
        EXPECT_THROW(file.GetHashValue(type), std::runtime_error) << type;
    }

    // A folder has no hash whatever is asked; another kind of entry is type 3 and its "hash"
    // is never read, so that a link without one still lists.
    Json folder = Json::ParseString(kFileEntry);
    folder.AddObject("type", Json("folder"));
    LumoraFile folderEntry(folder);
    EXPECT_EQ(folderEntry.GetFileType(), FileInfo::Folder);
    EXPECT_EQ(folderEntry.GetHashValue("md5"), "");
    Json link = Json::ParseString(kFileEntry);
    link.AddObject("type", Json("link"));
    link.AddObject("hash", Json(5));
    LumoraFile linkEntry(link);
    EXPECT_EQ(linkEntry.GetFileType(), FileInfo::Other);
    EXPECT_EQ(linkEntry.GetHashValue("MD5"), "");
}

TEST(LumoraEntryTest, EveryMemberIsRequired) {
    for (const char* key : {"type", "hash", "uid", "name", "size", "modifiedtime", "version_time",
                            "deleted", "version", "parent"}) {
        Json entry = Json::ParseString(kFileEntry);
        json_object* node = entry.GetJsonC();
        json_object_object_del(node, key);
        json_object_put(node);
        try {
            LumoraFile file(entry);
            ADD_FAILURE() << key;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 59) << key;
        }
    }
    Json entry = Json::ParseString(kFileEntry);
    entry.AddObject("deleted", Json("no"));
    EXPECT_THROW(LumoraFile{entry}, std::runtime_error);
}

TEST(LumoraEntryTest, AChangeKeepsItsWholeEntry) {
    Json deleted = Json::ParseString(kFileEntry);
    deleted.AddObject("deleted", Json(true));
    LumoraChange change(deleted);
    EXPECT_EQ(change.GetFileID(), "u7");
    EXPECT_TRUE(change.IsDeleted());
    std::unique_ptr<FileInfo> entry = change.GetFileInfo();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->IsDeleted());
    EXPECT_EQ(entry->GetName(), "a.txt");
    // Only "uid" and "deleted" are read at once.
    EXPECT_NO_THROW(LumoraChange(Json::ParseString(R"({"uid": "u9", "deleted": false})")));
    EXPECT_THROW(
        LumoraChange(Json::ParseString(R"({"uid": "u9", "deleted": false})")).GetFileInfo(),
        std::system_error);
}

}  // namespace

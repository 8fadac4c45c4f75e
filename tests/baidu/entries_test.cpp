// Entries built from the entry objects of a listing reply.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>

#include "baidu/baidu_file.h"
#include "base/json.h"

namespace {

struct EntryCase {
    const char* name;
    const char* json;
    const char* id;
    const char* entryName;
    std::set<std::string> parents;
    int type;
    int64_t size;
    const char* fsid;
    bool deleted;
    int64_t mtime;
    int64_t ctime;
};

TEST(BaiduFileTest, EntriesFromListingObjects) {
    const EntryCase cases[] = {
        {"root",
         R"({"isdir": 1, "fs_id": "/", "path": "/"})",
         "/",
         "Baidu",
         {},
         1,
         0,
         "/",
         false,
         0,
         0},
        {"file",
         R"({"isdir": 0, "path": "/a/b.txt", "size": 5, "fs_id": 123, "local_mtime": 200,
            "local_ctime": 100, "server_mtime": 999, "md5": "0123456789abcdef0123456789abcdef"})",
         "/a/b.txt",
         "b.txt",
         {"/a"},
         0,
         5,
         "123",
         false,
         200,
         100},
        {"large fs id",
         R"({"isdir": 0, "path": "/f", "size": 0, "fs_id": 911111111111111})",
         "/f",
         "f",
         {"/"},
         0,
         0,
         "911111111111111",
         false,
         0,
         0},
        {"removed",
         R"({"isdir": 0, "path": "/gone", "size": 1, "removed": true})",
         "/gone",
         "gone",
         {"/"},
         0,
         1,
         "",
         true,
         0,
         0},
        {"folder with a size",
         R"({"isdir": 1, "path": "/d/Sub", "size": 4096, "fs_id": 7})",
         "/d/Sub",
         "Sub",
         {"/d"},
         1,
         0,
         "7",
         false,
         0,
         0},
        {"isdir other than 1",
         R"({"isdir": 2, "path": "/x"})",
         "/x",
         "x",
         {"/"},
         1,
         0,
         "",
         false,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BaiduFile file(Json::ParseString(c.json));
        EXPECT_EQ(file.GetID(), c.id);
        EXPECT_EQ(file.GetName(), c.entryName);
        EXPECT_EQ(file.GetParents(), c.parents);
        EXPECT_EQ(file.GetFileType(), c.type);
        EXPECT_EQ(file.GetSize(), c.size);
        EXPECT_EQ(file.GetFSID(), c.fsid);
        EXPECT_EQ(file.IsDeleted(), c.deleted);
        EXPECT_EQ(file.GetModifiedTime(), c.mtime);
        EXPECT_EQ(file.GetCreatedTime(), c.ctime);
        // No hash is promised by the service: none for any type, so that the engine
        // decides by size and time.
        for (const char* type : {"MD5", "SHA1", ""}) EXPECT_EQ(file.GetHashValue(type), "");
        EXPECT_TRUE(file.QuickHash());
        EXPECT_TRUE(file.IsIDPath());
    }
}

TEST(BaiduFileTest, MalformedEntriesRaise) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"isdir": 0, "size": 1})", "Key not exist 'path'."},
        {R"({"path": "/a", "size": 1})", "Key not exist 'isdir'."},
        {R"({"path": "/a", "isdir": 0})", "Key not exist 'size'."},
        {R"({"path": 5, "isdir": 0, "size": 1})", "ToString Type error."},
        {R"({"path": "/a", "isdir": 0, "size": 1, "removed": 1})", "ToBoolean Type error."},
        {R"({"path": "/a", "isdir": 0, "size": 1, "fs_id": [1]})", "ToString Type error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            BaiduFile file(Json::ParseString(c.json));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

}  // namespace

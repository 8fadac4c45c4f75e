// Entries built from the service's resource objects, and the error texts of its replies.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json.h"
#include "error_text.h"
#include "yandex/yandex.h"
#include "yandex/yandex_file.h"

namespace {

struct EntryCase {
    const char* name;
    const char* json;
    const char* id;
    const char* entryName;
    std::set<std::string> parents;
    int type;
    bool deleted;
    int64_t size;
    const char* md5;
    const char* rev;
    int64_t mtime;
    int64_t ctime;
};

TEST(YandexFileTest, EntriesFromResourceObjects) {
    const EntryCase cases[] = {
        {"root",
         R"({"name": "disk", "path": "disk:/", "type": "dir"})",
         "/",
         "disk",
         {},
         1,
         false,
         0,
         "",
         "",
         0,
         0},
        {"nested file, lower-case md5",
         R"({"name": "a.jpg", "path": "disk:/Photos/a.jpg", "type": "file", "size": 34567,
            "md5": "4334dc6379c8f95ddf11b8508cfea271", "revision": 1400000000123456,
            "created": "2014-04-21T14:57:13+04:00", "modified": "2014-04-21T14:57:14+04:00"})",
         "/Photos/a.jpg",
         "a.jpg",
         {"/Photos"},
         0,
         false,
         34567,
         "4334DC6379C8F95DDF11B8508CFEA271",
         "1400000000123456",
         1398092234,
         1398092233},
        {"folder carries no size or times",
         R"({"name": "Docs", "path": "disk:/Docs", "type": "dir", "size": 5,
            "created": "2014-04-21T14:57:13+04:00", "modified": "2014-04-21T14:57:14+04:00"})",
         "/Docs",
         "Docs",
         {"/"},
         1,
         false,
         0,
         "",
         "",
         0,
         0},
        {"deleted placeholder",
         R"({"name": "a.txt", "path": "/missing/a.txt", "type": "deleted"})",
         "/missing/a.txt",
         "a.txt",
         {"/missing"},
         0,
         true,
         0,
         "",
         "",
         0,
         0},
        {"a kind the service may add later",
         R"({"name": "x", "path": "disk:/x", "type": "symlink", "size": 3})",
         "/x",
         "x",
         {"/"},
         3,
         false,
         0,
         "",
         "",
         0,
         0},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        YandexFile entry(Json::ParseString(c.json));
        EXPECT_EQ(entry.GetID(), c.id);
        EXPECT_EQ(entry.GetName(), c.entryName);
        EXPECT_EQ(entry.GetParents(), c.parents);
        EXPECT_EQ(entry.GetFileType(), c.type);
        EXPECT_EQ(entry.IsDeleted(), c.deleted);
        EXPECT_EQ(entry.GetSize(), c.size);
        EXPECT_EQ(entry.GetRev(), c.rev);
        EXPECT_EQ(entry.GetModifiedTime(), c.mtime);
        EXPECT_EQ(entry.GetCreatedTime(), c.ctime);
        EXPECT_TRUE(entry.IsIDPath());
        EXPECT_EQ(entry.GetHashType(), std::string(c.md5).empty() ? "" : "MD5");
        if (c.type == 1) {
            EXPECT_EQ(entry.GetHashValue("MD5"), "");
        } else if (std::string(c.md5).empty()) {
            EXPECT_EQ(ErrorText([&] { entry.GetHashValue("MD5"); }),
                      "runtime_error: Hash type error\n");
        } else {
            EXPECT_EQ(entry.GetHashValue("MD5"), c.md5);
            EXPECT_EQ(ErrorText([&] { entry.GetHashValue("SHA1"); }),
                      "runtime_error: Hash type error\n");
        }
    }
}

TEST(YandexFileTest, LiveFileNeedsItsMembers) {
    EXPECT_EQ(ErrorText([] {
                  YandexFile(Json::ParseString(
                      R"({"name": "a", "path": "disk:/a", "type": "file", "size": 1})"));
              }),
              "system_error 59: Key not exist 'md5'.");
    EXPECT_EQ(ErrorText([] { YandexFile(Json::ParseString(R"({"name": "a", "path": "/a"})")); }),
              "system_error 59: Key not exist 'type'.");
}

TEST(YandexErrorTextTest, DescriptionRawTextOrDefault) {
    struct Case {
        const char* reply;
        const char* text;
    } cases[] = {
        {R"({"message": "Не удалось найти запрошенный ресурс.", "description": "Resource not found.", "error": "DiskNotFoundError"})",
         "Resource not found."},
        {R"({"error": "DiskNotFoundError"})", "default"},
        {R"({"description": null})", "default"},
        {"<html>Service Unavailable</html>", "<html>Service Unavailable</html>"},
        {R"({"description": 5})", R"({"description": 5})"},
        {"", "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(Yandex::GetErrorMsgFromResponse(c.reply, "default"), c.text);
    }
    EXPECT_EQ(Yandex::GetErrorName(R"({"error": "DiskNotFoundError"})"), "DiskNotFoundError");
    EXPECT_EQ(Yandex::GetErrorName("not json"), "");
}

}  // namespace

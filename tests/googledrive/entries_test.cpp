#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "base/json.h"
#include "googledrive/google_file.h"

namespace {

std::string Resource(const std::string& mime, const std::string& extra = "") {
    return R"({"kind": "drive#file", "id": "f1", "name": "Plan", "mimeType": ")" + mime +
           R"(", "trashed": false, "createdTime": "2024-01-02T03:04:05.678Z",
             "modifiedTime": "2024-02-03T04:05:06.999Z")" +
           extra + "}";
}

TEST(GoogleFileTest, ResourcesBecomeEntries) {
    struct Case {
        const char* name;
        std::string json;
        std::string entryName;
        int type;
        int64_t size;
        std::string md5;
        std::string exportMime;
    };
    const std::string word =
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    const Case cases[] = {
        {"document", Resource("application/vnd.google-apps.document", R"(, "size": "77")"),
         "Plan.docx", 2, 0, "", word},
        {"drawing", Resource("application/vnd.google-apps.drawing"), "Plan.jpeg", 2, 0, "",
         "image/jpeg"},
        {"spreadsheet", Resource("application/vnd.google-apps.spreadsheet"), "Plan.xlsx", 2, 0, "",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"presentation", Resource("application/vnd.google-apps.presentation"), "Plan.pptx", 2, 0,
         "", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"other Google type", Resource("application/vnd.google-apps.form"), "Plan", 3, 0, "", ""},
        {"folder", Resource("application/vnd.google-apps.folder"), "Plan", 1, 0, "", ""},
        {"google-apps without the exact prefix",
         Resource("application/x-google-apps.document", R"(, "size": "5", "md5Checksum": "ab")"),
         "Plan", 0, 5, "AB", ""},
        {"plain file, lower-case checksum",
         Resource("text/plain", R"(, "size": "12345678901", "md5Checksum": "0a1b2c3d4e5f")"),
         "Plan", 0, 12345678901, "0A1B2C3D4E5F", ""},
        {"plain file without checksum", Resource("text/plain", R"(, "size": "3")"), "Plan", 0, 3,
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GoogleFile file(Json::ParseString(c.json));
        EXPECT_EQ(file.GetID(), "f1");
        EXPECT_EQ(file.GetName(), c.entryName);
        EXPECT_EQ(file.GetFileType(), c.type);
        EXPECT_EQ(file.GetSize(), c.size);
        EXPECT_EQ(file.GetExportMime(), c.exportMime);
        EXPECT_FALSE(file.IsDeleted());
        EXPECT_TRUE(file.QuickHash());
        EXPECT_EQ(file.GetCreatedTime(), 1704164645);
        EXPECT_EQ(file.GetModifiedTime(), 1706933106);
        EXPECT_TRUE(file.GetParents().empty());
        if (c.type == 0) {
            EXPECT_EQ(file.GetHashValue("MD5"), c.md5);
            EXPECT_THROW(file.GetHashValue("SHA1"), std::runtime_error);
        } else {
            EXPECT_EQ(file.GetHashValue("SHA1"), "");
        }
    }

    GoogleFile parented(Json::ParseString(
        Resource("text/plain", R"(, "size": "1", "trashed": true, "parents": ["p1", "p2"])")));
    EXPECT_EQ(parented.GetParents(), (std::set<std::string>{"p1", "p2"}));
    EXPECT_TRUE(parented.IsDeleted());

    GoogleFile placeholder(std::string("gone"));
    EXPECT_EQ(placeholder.GetID(), "gone");
    EXPECT_TRUE(placeholder.IsDeleted());
    EXPECT_EQ(placeholder.GetFileType(), 0);
    EXPECT_EQ(placeholder.GetSize(), 0);
    EXPECT_EQ(placeholder.GetModifiedTime(), 0);
    EXPECT_EQ(placeholder.GetCreatedTime(), 0);
    EXPECT_EQ(placeholder.GetName(), "");
}

TEST(GoogleFileTest, MalformedResourcesRaise) {
    try {
        GoogleFile file(Json::ParseString(R"({"kind": "drive#folder"})"));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Kind error.");
    }
    for (const char* key : {"name", "mimeType", "id", "trashed", "modifiedTime", "size"}) {
        SCOPED_TRACE(key);
        Json resource = Json::ParseString(Resource("text/plain", R"(, "size": "1")"));
        json_object* node = resource.GetJsonC();  // a reference of its own
        json_object_object_del(node, key);
        json_object_put(node);
        try {
            GoogleFile file(resource);
            FAIL();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), 59);
        }
    }
    // A folder needs no size.
    EXPECT_NO_THROW(GoogleFile(Json::ParseString(Resource("application/vnd.google-apps.folder"))));
    EXPECT_THROW(GoogleFile(Json::ParseString(Resource("text/plain", R"(, "size": "1",
        "trashed": "no")"))),
                 std::runtime_error);
}

TEST(GoogleChangeTest, ChangeRecords) {
    const std::string head =
        R"("kind": "drive#change", "fileId": "f1", "time": "2024-01-02T03:04:05.678Z")";
    {
        GoogleChange removed(Json::ParseString("{" + head + R"(, "removed": true})"));
        EXPECT_EQ(removed.GetFileID(), "f1");
        EXPECT_TRUE(removed.IsDeleted());
        EXPECT_EQ(removed.GetTime(), 1704164645);
        EXPECT_EQ(removed.GetFileInfo(), nullptr);
    }
    {
        GoogleChange trashed(
            Json::ParseString("{" + head + R"(, "removed": false, "file": )" +
                              Resource("text/plain", R"(, "size": "1", "trashed": true)") + "}"));
        EXPECT_TRUE(trashed.IsDeleted());
        auto info = trashed.GetFileInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(info->IsDeleted());
    }
    {
        GoogleChange live(Json::ParseString("{" + head + R"(, "removed": false, "file": )" +
                                            Resource("text/plain", R"(, "size": "1")") + "}"));
        EXPECT_FALSE(live.IsDeleted());
        ASSERT_NE(live.GetFileInfo(), nullptr);
        EXPECT_EQ(live.GetFileInfo()->GetName(), "Plan");
    }
    try {
        GoogleChange wrong(Json::ParseString("{" + head + R"(, "removed": false})" + ""));
        GoogleChange other(Json::ParseString(R"({"kind": "drive#file", "fileId": "x"})"));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "kind");
    }
    for (const char* json :
         {R"({"fileId": "f1"})", R"({"kind": "drive#change", "fileId": "f1"})"}) {
        try {
            GoogleChange change(Json::ParseString(json));
            FAIL();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), 59);
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/json.h"
#include "driver_fixture.h"
#include "lumora/lumora_file.h"
#include "lumora/lumora_lists.h"
#include "net/http_client.h"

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
    EXPECT_EQ(file.GetRevision(), 4);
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

class LumoraListTest : public LumoraDriverTest {};

TEST_F(LumoraListTest, FoldersArePagedByStartIndex) {
    auto driver = MakeDriver();
    std::unique_ptr<FileInfo> empty = driver->CreatFolder("empty", "1");
    std::unique_ptr<FileInfo> full = driver->CreatFolder("full", "1");
    std::unique_ptr<FileInfo> over = driver->CreatFolder("over", "1");
    for (int i = 0; i < 1001; ++i) {
        const std::string name = "f" + std::to_string(10000 + i);
        if (i < 1000) driver->CreatFolder(name, full->GetID());
        driver->CreatFolder(name, over->GetID());
    }

    struct Case {
        std::unique_ptr<FileInfo>& folder;
        int entries;
        std::vector<std::string> starts;
    };
    for (const Case& c :
         {Case{empty, 0, {"0"}}, Case{full, 1000, {"0"}}, Case{over, 1001, {"0", "1000"}}}) {
        fake->ClearRequests();
        std::unique_ptr<FileList> list = driver->ListFolder(c.folder->GetID());
        if (c.entries > 1000) {
            // The cursor names the next page before it is fetched.
            EXPECT_EQ(list->GetCursor(), "1000");
            EXPECT_EQ(Sent("list_folder").size(), 1u);
        }
        std::set<std::string> names;
        while (list->HasMore()) names.insert(list->Next()->GetName());
        EXPECT_EQ(static_cast<int>(names.size()), c.entries) << c.folder->GetName();
        EXPECT_THROW(list->Next(), std::runtime_error);
        std::vector<std::string> starts;
        for (const Json& request : Sent("list_folder")) {
            auto query = Query(request);
            EXPECT_EQ(query["uid"], c.folder->GetID());
            starts.push_back(query["start"]);
        }
        EXPECT_EQ(starts, c.starts) << c.folder->GetName();
    }

    // A listing resumed from a cursor starts there.
    fake->ClearRequests();
    std::unique_ptr<FileList> rest = driver->ListFolder(over->GetID(), "1000");
    ASSERT_TRUE(rest->HasMore());
    EXPECT_EQ(rest->Next()->GetName(), "f11000");
    EXPECT_FALSE(rest->HasMore());
}

TEST_F(LumoraListTest, EmptyBodies) {
    auto driver = MakeDriver();
    Answer("list_folder", R"("")", 404, 1);
    try {
        driver->ListFolder("1");
        FAIL() << "no error";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.GetCode(), 0);
        EXPECT_STREQ(e.what(), "Get http Code 404.");
    }
    Answer("list_folder", R"("")", 200, 1);
    try {
        driver->ListFolder("1");
        FAIL() << "no error";
    } catch (const HttpException&) {
        FAIL() << "an empty 200 is no transport failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "json_tokener_parse_verbose error.");
    }
    Answer("list_change", R"("")", 503, 1);
    std::unique_ptr<ChangeList> feed = driver->ListChange("0");
    EXPECT_THROW(feed->HasMore(), HttpException);
    // A failed fetch leaves the cursor where it was.
    EXPECT_EQ(feed->GetCursor(), "0");
}

TEST_F(LumoraListTest, TheChangeFeedFollowsTheLogAndEndsOnAnEmptyPage) {
    auto driver = MakeDriver();
    std::unique_ptr<FileInfo> doomed = driver->CreatFolder("doomed", "1");
    std::unique_ptr<ChangeList> start = driver->ListChange();
    EXPECT_TRUE(start->HasCursor());
    const std::string cursor = start->GetCursor();

    std::unique_ptr<FileInfo> made = driver->CreatFolder("made", "1");
    driver->Delete(doomed->GetID());
    fake->ClearRequests();
    std::unique_ptr<ChangeList> feed = driver->ListChange(cursor);
    EXPECT_TRUE(Sent("list_change").empty());
    std::map<std::string, bool> seen;
    while (feed->HasMore()) {
        std::unique_ptr<FileChange> change = feed->Next();
        seen[change->GetFileID()] = change->IsDeleted();
        // A deleted change still carries its entry.
        std::unique_ptr<FileInfo> entry = change->GetFileInfo();
        EXPECT_EQ(entry->IsDeleted(), change->IsDeleted());
    }
    EXPECT_EQ(seen, (std::map<std::string, bool>{{made->GetID(), false}, {doomed->GetID(), true}}));
    std::vector<Json> pages = Sent("list_change");
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(Query(pages.front())["next_page"], cursor);
    // The last page brought nothing, and the cursor is where it ended.
    const std::string end = feed->GetCursor();
    EXPECT_EQ(Query(pages.back())["next_page"], end);
    fake->ClearRequests();
    EXPECT_FALSE(driver->ListChange(end)->HasMore());
    EXPECT_EQ(Sent("list_change").size(), 1u);

    Answer("list_change", R"({"success": false, "error_code": 5007, "error_msg": "old"})");
    try {
        driver->ListChange(cursor)->HasMore();
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 33);
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/json.h"
#include "driver_fixture.h"
#include "lumora/lumora_file.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

class LumoraDriverOpsTest : public LumoraDriverTest {
  protected:
    // Uploads `content` as `name` into `parent`, with the source's time set to `mtime`.
    std::unique_ptr<FileInfo> Put(Lumora& driver, const std::string& name,
                                  const std::string& content, const std::string& parent = "1") {
        const std::string path = dir / ("src_" + name);
        WriteTextFile(path, content);
        File_Media media(path, File_Media::Read);
        return driver.PutFile(media, name, parent);
    }

    // The "commit" member of the last finish request, as sent.
    std::string LastCommit() {
        std::vector<Json> finishes = Sent("finish_upload_session");
        EXPECT_FALSE(finishes.empty());
        if (finishes.empty()) return "";
        Json values = Json::ParseString(Query(finishes.back())["request_values"]);
        return values.Get("commit").ToJsonString(false);
    }
};

TEST_F(LumoraDriverOpsTest, WhatItIs) {
    auto driver = MakeDriver();
    EXPECT_EQ(driver->GetUserName(), "peer/A");
    EXPECT_EQ(driver->DefaultHashType(), "MD5");
    EXPECT_TRUE(driver->SupportChange());
    EXPECT_FALSE(driver->CaseSensitive());
    std::unique_ptr<FileInfo> root = driver->GetRootInfo();
    EXPECT_EQ(root->GetID(), "1");
    EXPECT_EQ(root->GetName(), "Lumora");
    EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
    std::unique_ptr<FileInfo> folder = driver->CreatFolder("Lumora kept", "1");
    EXPECT_EQ(driver->GetFileInfo(folder->GetID())->GetName(), "Lumora kept");
}

TEST_F(LumoraDriverOpsTest, CommitObjectsInTheirOrder) {
    auto driver = MakeDriver();
    const std::string source = dir / "source";
    WriteTextFile(source, "first");
    File_Media media(source, File_Media::Read);
    media.SetModifiedTime(1700000123);
    std::unique_ptr<FileInfo> made = driver->PutFile(media, "a.txt", "1");
    EXPECT_EQ(LastCommit(),
              R"({ "type": "add", "parent": "1", "auto_rename": false, "name": "a.txt", )"
              R"("modifiedtime": 1700000123 })");
    EXPECT_EQ(made->GetName(), "a.txt");
    EXPECT_EQ(made->GetModifiedTime(), 1700000123);

    // The device renamed it meanwhile: an update sends the name it has now, never another.
    driver->MoveFile(made->GetID(), "b.txt", "");
    const int version = static_cast<LumoraFile&>(*driver->GetFileInfo(made->GetID())).GetRevision();
    WriteTextFile(source, "second");
    File_Media again(source, File_Media::Read);
    again.SetModifiedTime(1700000456);
    std::unique_ptr<FileInfo> updated = driver->UpdateFile(again, made->GetID());
    EXPECT_EQ(LastCommit(), R"({ "type": "update", "uid": ")" + made->GetID() +
                                R"(", "version": )" + std::to_string(version) +
                                R"(, "name": "b.txt", "modifiedtime": 1700000456 })");
    EXPECT_EQ(updated->GetName(), "b.txt");
    EXPECT_EQ(updated->GetSize(), 6);
}

TEST_F(LumoraDriverOpsTest, MovesRenamesAndDeletesNameTheCurrentVersion) {
    auto driver = MakeDriver();
    std::unique_ptr<FileInfo> folder = driver->CreatFolder("dir", "1");
    std::unique_ptr<FileInfo> file = Put(*driver, "x", "content", folder->GetID());

    fake->ClearRequests();
    std::unique_ptr<FileInfo> renamed = driver->MoveFile(file->GetID(), "y", "");
    EXPECT_EQ(renamed->GetName(), "y");
    EXPECT_EQ(renamed->GetParents(), std::set<std::string>{folder->GetID()});
    std::vector<Json> updates = Sent("update_matadata");
    ASSERT_EQ(updates.size(), 1u);
    auto query = Query(updates[0]);
    EXPECT_EQ(query["conflict_act"], "none");
    EXPECT_EQ(query["request_values"],
              R"({ "file": { "version": )" +
                  std::to_string(static_cast<LumoraFile&>(*file).GetRevision()) + R"(, "uid": ")" +
                  file->GetID() + R"(", "name": "y", "parent": ")" + folder->GetID() +
                  R"(", "modifiedtime": )" + std::to_string(file->GetModifiedTime()) + " } }");

    std::unique_ptr<FileInfo> moved = driver->MoveFile(file->GetID(), "y", "1");
    EXPECT_EQ(moved->GetParents(), std::set<std::string>{"1"});
    const int current = static_cast<LumoraFile&>(*moved).GetRevision();
    fake->ClearRequests();
    std::unique_ptr<FileInfo> gone = driver->Delete(file->GetID());
    EXPECT_TRUE(gone->IsDeleted());
    std::vector<Json> deletes = Sent("delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(Query(deletes[0])["version"], std::to_string(current));
    EXPECT_EQ(Query(deletes[0])["real_delete"], "true");
}

TEST_F(LumoraDriverOpsTest, TheFiguresServeSixtySeconds) {
    FakeClock clock;
    auto driver = MakeDriver();
    EXPECT_EQ(Sent("get_user_info").size(), 1u);
    clock.Advance(std::chrono::seconds(60));
    driver->GetFreeSpace();
    driver->GetTotalSpace();
    driver->GetUsedSpace();
    EXPECT_EQ(Sent("get_user_info").size(), 1u);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(driver->GetTotalSpace(), int64_t{1} << 40);
    driver->GetFreeSpace();
    EXPECT_EQ(Sent("get_user_info").size(), 2u);

    // A failed refresh leaves the time, so the next getter asks again.
    clock.Advance(std::chrono::seconds(61));
    Answer("get_user_info", R"("")", 500, 1);
    try {
        driver->GetFreeSpace();
        FAIL() << "no error";
    } catch (const HttpException& e) {
        EXPECT_EQ(e.GetCode(), 0);
        EXPECT_STREQ(e.what(), "Get http Code 500.");
    }
    driver->GetFreeSpace();
    EXPECT_EQ(Sent("get_user_info").size(), 4u);
}

TEST_F(LumoraDriverOpsTest, BuildingFailsWithTheDevicesAnswer) {
    Answer("get_user_info", R"({"success": false, "error_code": 5009, "error_msg": "volume"})");
    EXPECT_THROW(MakeDriver(), LumoraException);
    Answer("get_user_info", R"({"success": false, "error_code": 5000})");
    EXPECT_THROW(MakeDriver(), AuthFailed);
}

TEST_F(LumoraDriverOpsTest, CursorsAreDecimalNumbers) {
    auto driver = MakeDriver();
    fake->ClearRequests();
    EXPECT_THROW(driver->ListFolder("1", "abc"), std::invalid_argument);
    EXPECT_THROW(driver->ListChange("abc"), std::invalid_argument);
    EXPECT_THROW(driver->ListChange("99999999999999999999999"), std::out_of_range);
    EXPECT_EQ(fake->Requests().GetArraySize(), 0);

    Answer("list_log", R"({"success": true, "data": []})", 200, 1);
    EXPECT_EQ(driver->ListChange()->GetCursor(), "0");
    Answer("list_log", R"({"success": true, "data": [{"task_version": 12345678901}]})", 200, 1);
    EXPECT_EQ(driver->ListChange()->GetCursor(), "12345678901");
}

// The device's refusals reach the engine as what they mean, not as a reply without an entry.
TEST_F(LumoraDriverOpsTest, ErrorRepliesOfEntryActsAreMapped) {
    auto driver = MakeDriver();
    std::unique_ptr<FileInfo> file = Put(*driver, "f", "x");
    const std::string id = file->GetID();
    struct Operation {
        const char* act;
        std::function<void()> call;
    };
    const Operation operations[] = {
        {"get_file_metadata", [&] { driver->GetFileInfo(id); }},
        {"create_folder", [&] { driver->CreatFolder("new", "1"); }},
        {"update_matadata", [&] { driver->MoveFile(id, "g", ""); }},
        {"delete", [&] { driver->Delete(id); }},
        {"list_log", [&] { driver->ListChange(); }},
    };
    for (const Operation& op : operations) {
        Answer(op.act, R"({"success": false, "error_code": 5000, "error_msg": "expired"})");
        EXPECT_THROW(op.call(), AuthFailed) << op.act;
        Answer(op.act, R"({"success": false, "error_code": 5008, "error_msg": "exists"})");
        try {
            op.call();
            ADD_FAILURE() << op.act;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 17) << op.act;
        }
        Answer(op.act, R"({"success": false, "error_code": 5009, "error_msg": "volume"})");
        EXPECT_THROW(op.call(), LumoraException) << op.act;
        fake->Call("DELETE", "/_control/reply");
    }
    // An id the device never issued gets its refusal, never an entry marked deleted.
    try {
        driver->GetFileInfo("no-such-uid");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        ADD_FAILURE() << e.what();
    } catch (const LumoraException& e) {
        ADD_FAILURE() << e.what();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

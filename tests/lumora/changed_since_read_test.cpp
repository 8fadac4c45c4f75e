// An update or delete given the version its caller read. The device's version number is the
// mark: a version the entry no longer has is refused before anything is sent, and one that
// changes after the driver's own read is refused by the device; both as kChangedSinceRead.

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "base/json.h"
#include "driver_fixture.h"
#include "net/file_media.h"

namespace {

class LumoraChangedSinceReadTest : public LumoraDriverTest {};

TEST_F(LumoraChangedSinceReadTest, VersionIsTheDeviceNumberOfFiles) {
    auto driver = MakeDriver();
    Json made = fake->Control("lumora/create", R"({"name": "a.txt", "content": "one"})");
    const std::string uid = made["uid"].ToString();
    const std::string first = driver->GetFileInfo(uid)->GetVersion();
    EXPECT_EQ(first, std::to_string(made["version"].ToInt()));
    fake->Control("lumora/edit", R"({"uid": ")" + uid + R"(", "content": "two"})");
    EXPECT_NE(driver->GetFileInfo(uid)->GetVersion(), first);
    Json folder = fake->Control("lumora/create", R"({"name": "dir", "type": "folder"})");
    EXPECT_EQ(driver->GetFileInfo(folder["uid"].ToString())->GetVersion(), "");
}

TEST_F(LumoraChangedSinceReadTest, WritesRefusedWhenAnotherClientWrote) {
    enum class Other { Nothing, BeforeTheCall, AfterTheDriversRead };
    struct Case {
        const char* name;
        bool update;
        Other other;
    };
    auto driver = MakeDriver();
    int round = 0;
    for (const Case& c :
         {Case{"update, unchanged", true, Other::Nothing},
          Case{"update, written before the call", true, Other::BeforeTheCall},
          Case{"update, written during the upload", true, Other::AfterTheDriversRead},
          Case{"delete, unchanged", false, Other::Nothing},
          Case{"delete, written before the call", false, Other::BeforeTheCall},
          Case{"delete, written before the delete", false, Other::AfterTheDriversRead}}) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(++round);
        const std::string uid =
            fake->Control("lumora/create",
                          R"({"name": ")" + name + R"(", "content": "seen"})")["uid"]
                .ToString();
        const std::string seen = driver->GetFileInfo(uid)->GetVersion();
        if (c.other == Other::BeforeTheCall) {
            fake->Control("lumora/edit", R"({"uid": ")" + uid + R"(", "content": "theirs"})");
        }
        if (c.other == Other::AfterTheDriversRead) {
            fake->Control("lumora/touch", R"({"uid": ")" + uid +
                                              R"(", "after": "get_file_metadata", )"
                                              R"("content": "theirs"})");
        }
        fake->ClearRequests();
        const std::string source = dir / ("src_" + name);
        WriteTextFile(source, "mine");
        File_Media media(source, File_Media::Read);
        int code = 0;
        try {
            if (c.update) {
                driver->UpdateFile(media, uid, seen);
            } else {
                driver->Delete(uid, seen);
            }
        } catch (const std::system_error& error) {
            code = error.code().value();
        }
        Json content = fake->Control("lumora/content", R"({"uid": ")" + uid + R"("})");
        Json entry = fake->Control("lumora/entry", R"({"uid": ")" + uid + R"("})");
        if (c.other == Other::Nothing) {
            EXPECT_EQ(code, 0);
            if (c.update) {
                EXPECT_EQ(content["content"].ToString(), "mine");
            }
            if (!c.update) {
                EXPECT_TRUE(entry["deleted"].ToBoolean());
            }
            continue;
        }
        EXPECT_EQ(code, kChangedSinceRead);
        EXPECT_FALSE(entry["deleted"].ToBoolean());
        EXPECT_EQ(content["content"].ToString(), "theirs");
        // Refused before anything is sent when the version was already gone.
        if (c.other == Other::BeforeTheCall) {
            EXPECT_TRUE(Sent("create_upload_session").empty());
            EXPECT_TRUE(Sent("delete").empty());
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/json.h"
#include "driver_test.h"
#include "dropbox/dropbox_api_arg.h"
#include "marked_sparse_file.h"
#include "net/file_media.h"
#include "temp_dir.h"

namespace {

TEST(DropboxApiArgTest, EveryCharacterFromDelOnIsEscaped) {
    struct Case {
        const char* what;
        std::string name;
        std::string escaped;
    };
    const Case cases[] = {
        {"ASCII", "a b-c_d (1).txt~", "a b-c_d (1).txt~"},
        {"DEL", "a\x7f", "a\\u007f"},
        {"Latin-1 range", "caf\xc3\xa9", "caf\\u00e9"},
        {"three bytes", "\xe6\x97\xa5\xe6\x9c\xac", "\\u65e5\\u672c"},
        {"four bytes", "\xf0\x9f\x98\x80.txt", "\\ud83d\\ude00.txt"},
        {"the last character", "\xf4\x8f\xbf\xbf", "\\udbff\\udfff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json arg;
        arg.AddObject("name", Json(c.name));
        const std::string safe = HeaderSafeJson(arg.ToJsonString(false));
        EXPECT_EQ(safe, "{ \"name\": \"" + c.escaped + "\" }");
        for (char byte : safe) EXPECT_LT(static_cast<unsigned char>(byte), 0x7F) << safe;
        // The escapes name the very same text.
        EXPECT_EQ(Json::ParseString(safe).Get("name").ToString(), c.name);
    }
}

TEST(DropboxApiArgTest, TextThatIsNotUtf8IsRefused) {
    for (const std::string& bad : {
             std::string("\x80"),              // a continuation byte alone
             std::string("\xc3"),              // cut short
             std::string("\xe6\x97"),          // cut short
             std::string("\xc0\xaf"),          // overlong "/"
             std::string("\xed\xa0\x80"),      // a surrogate
             std::string("\xf4\x90\x80\x80"),  // above U+10FFFF
             std::string("\xff"),
         }) {
        EXPECT_THROW(HeaderSafeJson("{\"path\": \"/" + bad + "\"}"), std::runtime_error);
    }
}

using NamesTest = DropboxDriverTest;

TEST_F(NamesTest, NonAsciiNamesTravelBothWays) {
    Connect();
    TempDir local;
    const std::string file = WriteMarkedSparseFile(local / "content", 3000);
    for (const std::string name :
         {"caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac", "smile \xf0\x9f\x98\x80"}) {
        SCOPED_TRACE(name);
        fake->ClearRequests();
        std::unique_ptr<FileInfo> folder = upDrive->CreatFolder(name, "/");
        EXPECT_EQ(folder->GetName(), name);
        File_Media source(file, File_Media::Read);
        std::unique_ptr<FileInfo> stored = upDrive->PutFile(source, name, folder->GetID());
        EXPECT_EQ(stored->GetName(), name);
        File_Media target;
        std::unique_ptr<FileInfo> got = upDrive->GetFile(target, stored->GetID());
        EXPECT_EQ(got->GetName(), name);
        EXPECT_EQ(target.TargetSize(), 3000);
        // Raw UTF-8 in the RPC body, escapes in every header.
        const std::vector<std::string> rpc = ApiRequests();
        ASSERT_FALSE(rpc.empty());
        EXPECT_NE(rpc[0].find(name), std::string::npos) << rpc[0];
        const Json log = fake->Requests();
        for (int i = 0; i < log.GetArraySize(); ++i) {
            for (char byte : Header(log[i], "Dropbox-API-Arg")) {
                EXPECT_LT(static_cast<unsigned char>(byte), 0x7F);
            }
        }
    }
}

}  // namespace

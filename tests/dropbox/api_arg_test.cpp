#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/json.h"
#include "dropbox/dropbox_api_arg.h"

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

}  // namespace

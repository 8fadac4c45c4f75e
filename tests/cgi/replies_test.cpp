// The replies for escaped exceptions and error numbers, and the shared checks, in-process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/cgi_error.h"
#include "cgi/checks.h"
#include "cgi/replies.h"
#include "cgi/reply_paths.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/peer_key.h"
#include "platform/cgi.h"
#include "support/temp_dir.h"
#include "yandex/yandex_errors.h"

namespace {

struct Odd {};  // not a std::exception

template <class E>
std::string ReplyFor(const E& error) {
    return Exception_Reply(std::make_exception_ptr(error));
}

std::system_error SystemError(int code, const std::string& message) {
    return std::system_error(code, std::system_category(), message);
}

TEST(Replies, EachExceptionKindHasItsReply) {
    const struct {
        std::string reply;
        std::string expected;
    } cases[] = {
        {ReplyFor(CGI_Error(5008, "Account Exist.")),
         R"({ "success": false, "error_msg": "Account Exist.", "error_code": 5008 })"},
        // The specific kinds come before the general ones they derive from.
        {ReplyFor(YandexAccountTypeError("DiskUnsupportedUserAccountTypeError")),
         R"({ "success": false, "error_msg": "DiskUnsupportedUserAccountTypeError", )"
         R"("error_code": 5016 })"},
        {ReplyFor(PeerKeyChanged()),
         R"({ "success": false, "error_msg": "the other device's key changed", )"
         R"("error_code": 5605 })"},
        {ReplyFor(HttpException(CURLE_COULDNT_CONNECT, "Couldn't connect to server")),
         R"({ "success": false, "error_msg": "Couldn't connect to server", "error_code": 5601 })"},
        {ReplyFor(AuthFailed("invalid_grant")),
         R"({ "success": false, "error_msg": "invalid_grant", "error_code": 5001 })"},
        {ReplyFor(SystemError(ENOENT, "login.oauth")),
         R"({ "success": false, "detail_msg": "login.oauth: No such file or directory", )"
         R"("error_code": 5028, "error_msg": "Authentication file is not found. User is not )"
         R"(login!" })"},
        {ReplyFor(SystemError(-2, "x")),
         R"({ "success": false, "detail_msg": "x: Unknown error -2", "error_code": 5028, )"
         R"("error_msg": "Authentication file is not found. User is not login!" })"},
        {ReplyFor(SystemError(EROFS, "Mkdir failed")),
         R"({ "success": false, "detail_msg": "Mkdir failed: Read-only file system", )"
         R"("error_code": 5026, "error_msg": "It's a read-only file system, file or etc." })"},
        {ReplyFor(SystemError(5000, "session")),
         R"({ "success": false, "detail_msg": "session: Unknown error 5000", )"
         R"("error_code": 5000, "error_msg": "The session timeout." })"},
        {ReplyFor(SystemError(EBADF, "fd")),
         R"({ "success": false, "detail_msg": "fd: Bad file descriptor", "error_code": 5401, )"
         R"("error_msg": "Bad file descriptor" })"},
        // A missing setting names the key, not the system's text for its code.
        {ReplyFor(SystemError(59, "Key not exist 'local_root'.")),
         R"({ "success": false, "detail_msg": "Key not exist 'local_root'.", "error_code": 5401, )"
         R"("error_msg": "Key not exist 'local_root'." })"},
        {ReplyFor(std::runtime_error("json_tokener_parse_verbose error.")),
         R"({ "success": false, "detail_msg": "json_tokener_parse_verbose error.", )"
         R"("error_code": 5401, "error_msg": "Invalid argument" })"},
        {ReplyFor(std::out_of_range("stoi")),
         R"({ "success": false, "detail_msg": "stoi", "error_code": 5401, )"
         R"("error_msg": "Invalid argument" })"},
        {ReplyFor(std::bad_alloc()),
         R"({ "success": false, "detail_msg": "std::bad_alloc", "error_code": 5401, )"
         R"("error_msg": "Invalid argument" })"},
        // An empty text: no "detail_msg".
        {ReplyFor(std::runtime_error("")),
         R"({ "success": false, "error_code": 5401, "error_msg": "Invalid argument" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reply, c.expected);
    EXPECT_THROW(ReplyFor(Odd{}), Odd);
}

// The server's folders are the log's to name: a reply shows a path in the user's home or a
// share as the web client names it, and one in the program's own folders by its file name.
TEST(Replies, ServerFoldersAreShownAsTheWebClientNamesThem) {
    TestAppDir app;
    TempDir dir;
    const std::string home = dir.Path() + "/home";
    const std::string alias = dir.Path() + "/alias";
    const std::string share = dir.Path() + "/public";
    const std::string run = dir.Path() + "/run";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(symlink(home.c_str(), alias.c_str()), 0);
    // The home is named through a link; the paths the program builds name its real folder.
    app.WritePlatformJson(R"({"home": {"users": {"alice": ")" + alias +
                          R"("}}, "shares": [{"name": "Public", "path": ")" + share +
                          R"("}], "run_dir": ")" + run + R"("})");
    const struct {
        std::string text;
        std::string user;
        std::string shown;
    } cases[] = {
        {home + "/.tarnwell/connections/4/control_lock: No such file or directory", "alice",
         "/Home/.tarnwell/connections/4/control_lock: No such file or directory"},
        {"Unsafe sign-in folder " + alias + "/.tarnwell", "alice",
         "Unsafe sign-in folder /Home/.tarnwell"},
        {home + ": Permission denied", "alice", "/Home: Permission denied"},
        {"from " + home + "/a to " + share + "/b", "alice", "from /Home/a to /Public/b"},
        // A folder whose name only begins with the home's name is someone else's.
        {home + "2/x", "alice", home + "2/x"},
        // Without a web user no home is known.
        {home + "/x", "", home + "/x"},
        {"Settings error in " + app.EtcPath() + "/services.json: not a JSON object", "",
         "Settings error in services.json: not a JSON object"},
        {run + "/tarnwell/start.lock: Resource temporarily unavailable", "alice",
         "start.lock: Resource temporarily unavailable"},
        // The paths the web client itself speaks are left as they are.
        {"Local parent not exist /Home/Photos/a.jpg", "alice",
         "Local parent not exist /Home/Photos/a.jpg"},
        {"LocalPath contain '.tarnwell' or '#Recycle'. ", "alice",
         "LocalPath contain '.tarnwell' or '#Recycle'. "},
    };
    for (const auto& c : cases) EXPECT_EQ(Shown_Without_Server_Paths(c.text, c.user), c.shown);

    // The reply keeps its code and the rest of the text.
    EXPECT_EQ(Exception_Reply(std::make_exception_ptr(SystemError(ENOENT, home + "/login.oauth")),
                              "alice"),
              R"({ "success": false, "detail_msg": "\/Home\/login.oauth: No such file or )"
              R"(directory", "error_code": 5028, "error_msg": "Authentication file is not found. )"
              R"(User is not login!" })");
}

TEST(Replies, ErrorNumbersByAbsoluteValue) {
    const std::map<int, std::string> expected = {
        {2,
         R"("error_code": 5028, "error_msg": "Authentication file is not found. User is not login!")"},
        {-126,
         R"("error_code": 5028, "error_msg": "Authentication file is not found. User is not login!")"},
        {12, R"("error_code": 5402, "error_msg": "Out-of-memory!")"},
        {-17, R"("error_code": 5008, "error_msg": "Exists.")"},
        {28, R"("error_code": 5043, "error_msg": "No space left on device.")"},
        {37, R"("error_code": 5022, "error_msg": "Can't lock the configuration file.")"},
        {122, R"("error_code": 5045, "error_msg": "Quota exceeded.")"},
        {129, R"("error_code": 5501, "error_msg": "Get AccessToken Error.")"},
        {152, R"("error_code": 5042, "error_msg": "Server response error data.")"},
        {301,
         R"("error_code": 3201, "error_msg": "Deamon isn't running, please enable Tarnwell of Dropbox.")"},
        {-5000, R"("error_code": 5000, "error_msg": "The session timeout.")"},
        {99999, R"("error_code": 5401, "error_msg": "Unknown error 99999")"},
        {INT_MIN, R"("error_code": 5401, "error_msg": "Unknown error 2147483647")"},
    };
    for (const auto& [code, tail] : expected) {
        EXPECT_EQ(Error_Response_Text(code, ""), R"({ "success": false, )" + tail + " }") << code;
    }
}

TEST(Checks, Sha1IsLowercaseHexOfTheBytes) {
    EXPECT_EQ(GetSHA1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(GetSHA1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(GetSHA1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(GetSHA1(std::string("a\0b", 3)), "4a3dec2d1f8245280855c42db0ee4239f917fdb8");
}

TEST(Checks, TaskRootOutsideSettingsAndRecycleBins) {
    const struct {
        const char* path;
        bool bRefused;
    } cases[] = {
        {"/srv/Public/#Recycle", true},
        {"/srv/Public/#Recycle/old", true},
        {"/srv/Public/#Recycle-2024", true},
        {"/home/alice/.tarnwell", true},
        {"/home/alice/.tarnwell/connections/1", true},
        {"/home/alice/.tarnwellish", true},
        {"/srv/Public/Recycle", false},
        {"/srv/Public/a#Recycle", false},
        {"/home/alice/tarnwell", false},
        {"/home/alice/x.tarnwell", false},
        {"/", false},
    };
    for (const auto& c : cases) {
        TaskConf task;
        task.strLocalRootPath = c.path;
        if (!c.bRefused) {
            EXPECT_NO_THROW(Check_Task_Root_Path(task)) << c.path;
            continue;
        }
        try {
            Check_Task_Root_Path(task);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL);
            EXPECT_EQ(std::string(e.what()),
                      "LocalPath contain '.tarnwell' or '#Recycle'. : Invalid argument");
        }
    }
}

TEST(Checks, ReadOnlyVolumePrintsTheMigratingLine) {
    TestAppDir app;
    app.WritePlatformJson(R"({"volume_readonly": false})");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Is_FileSystems_ReadOnly());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    app.WritePlatformJson(R"({"volume_readonly": true})");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Is_FileSystems_ReadOnly());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is migrating\" "
              "}\n");
}

TEST(Checks, FormDecoding) {
    std::map<std::string, std::string> params;
    Cgi_Decode_Form("a=1&b=x+y%20z&&c&d=%41%4a%zz%4&e=%27%25%5F&a=2&=v&%61%63t=list", params);
    const std::map<std::string, std::string> expected = {
        {"a", "2"},   {"b", "x y z"}, {"c", ""},       {"d", "AJ%zz%4"},
        {"e", "'%_"}, {"", "v"},      {"act", "list"},
    };
    EXPECT_EQ(params, expected);
}

}  // namespace

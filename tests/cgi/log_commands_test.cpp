// "list_log" and "clean_log" through the web server, on a seeded event log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/json.h"
#include "seeded_log.h"
#include "served_program.h"

namespace {

class LogCommands : public ServedProgram {
  protected:
    void SetUp() override {
        ServedProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        strFolder = MakeConnection(strUser);
        strLog = strFolder + "/log.sqlite";
    }

    std::string List(Params params) {
        params.insert(params.begin(), {{"act", "list_log"}, {"connection_id", "1"}});
        return Ask(params);
    }
    std::string Clean(Params params) {
        params.insert(params.begin(), {{"act", "clean_log"}, {"connection_id", "1"}});
        return Ask(params);
    }

    std::string strFolder;
    std::string strLog;
};

constexpr const char* kCleaned = "{ \"success\": true }";

TEST_F(LogCommands, FiltersAndPages) {
    SeedLog(strLog);
    const struct {
        Params params;
        std::string reply;
    } cases[] = {
        {{}, ListReply(6, {6, 5, 4, 3, 2, 1})},
        // The keyword is text: quotes, "%" and "_" match only themselves; letters in any case.
        {{{"keyword", "it's"}}, ListReply(1, {2})},
        {{{"keyword", "'"}}, ListReply(1, {2})},
        {{{"keyword", "%"}}, ListReply(1, {3})},
        {{{"keyword", "a_b"}}, ListReply(1, {4})},
        {{{"keyword", "music"}}, ListReply(1, {6})},
        {{{"keyword", ""}}, ListReply(6, {6, 5, 4, 3, 2, 1})},
        {{{"status", "done"}}, ListReply(4, {5, 4, 3, 1})},
        {{{"status", "Done"}}, ListReply(0, {})},
        {{{"event_type", "download"}}, ListReply(2, {6, 2})},
        {{{"file_type", "folder"}}, ListReply(1, {3})},
        {{{"time_after", "3000"}}, ListReply(4, {6, 5, 4, 3})},
        {{{"time_before", "3000"}}, ListReply(2, {2, 1})},
        {{{"time_after", "2000"}, {"time_before", "5000"}}, ListReply(3, {4, 3, 2})},
        {{{"time_after", "0"}}, ListReply(6, {6, 5, 4, 3, 2, 1})},
        {{{"time_after", "abc"}}, ListReply(6, {6, 5, 4, 3, 2, 1})},
        {{{"status", "done"}, {"event_type", "upload"}, {"keyword", "photos"}},
         ListReply(2, {5, 4})},
        // Pages: "total" counts every matching row.
        {{{"limit", "2"}}, ListReply(6, {6, 5})},
        {{{"limit", "2"}, {"offset", "1"}}, ListReply(6, {5, 4})},
        {{{"status", "done"}, {"limit", "2"}, {"offset", "2"}}, ListReply(4, {3, 1})},
        {{{"offset", "4"}}, ListReply(6, {2, 1})},
        {{{"offset", "6"}}, ListReply(6, {})},
        {{{"limit", "x"}, {"offset", "1.5"}}, ListReply(6, {6, 5, 4, 3, 2, 1})},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.params) shown += name + "=" + value + " ";
        EXPECT_EQ(List(c.params), c.reply) << shown;
    }
}

TEST_F(LogCommands, CleanOneRowOrAllButNeverOnAMalformedId) {
    SeedLog(strLog);
    const std::string refused =
        "{ \"success\": false, \"detail_msg\": \"id: Invalid argument\", \"error_code\": 5401, "
        "\"error_msg\": \"Invalid argument\" }";
    for (const char* id : {"abc", "", " x1", "x1", "1x", "1.5", " 4", "99999999999999999999"}) {
        EXPECT_EQ(Clean({{"id", id}}), refused) << "id \"" << id << "\"";
    }
    EXPECT_EQ(List({}), ListReply(6, {6, 5, 4, 3, 2, 1}));

    EXPECT_EQ(Clean({{"id", "4"}}), kCleaned);
    EXPECT_EQ(Clean({{"id", "42"}}), kCleaned);
    EXPECT_EQ(List({}), ListReply(5, {6, 5, 3, 2, 1}));
    EXPECT_EQ(Clean({{"id", "0"}}), kCleaned);
    EXPECT_EQ(List({}), ListReply(0, {}));

    SeedLog(strLog);
    EXPECT_EQ(Clean({}), kCleaned);
    EXPECT_EQ(List({}), ListReply(0, {}));
}

TEST_F(LogCommands, AMissingLogIsEmptyAndStaysMissing) {
    EXPECT_EQ(List({}), ListReply(0, {}));
    EXPECT_EQ(List({{"keyword", "x"}, {"limit", "3"}}), ListReply(0, {}));
    EXPECT_EQ(Clean({}), kCleaned);
    for (const char* name : {"log.sqlite", "log.sqlite-wal", "log.sqlite-shm"}) {
        EXPECT_NE(access((strFolder + "/" + name).c_str(), F_OK), 0) << name;
    }

    // A connection that does not exist: nothing is opened or made for it.
    const std::string missing =
        "{ \"success\": false, \"detail_msg\": \"No such file or directory\", \"error_code\": "
        "5028, \"error_msg\": \"Authentication file is not found. User is not login!\" }";
    EXPECT_EQ(Ask({{"act", "list_log"}, {"connection_id", "2"}}), missing);
    EXPECT_EQ(Ask({{"act", "clean_log"}, {"connection_id", "2"}}), missing);
    EXPECT_NE(access((strHome + "/.tarnwell/connections/2").c_str(), F_OK), 0);
}

TEST_F(LogCommands, ALogIsReadAndClearedOnlyAsTheWebUser) {
    if (!AsRoot()) GTEST_SKIP() << "needs root to act as another user";
    // Another user's log, in a folder the web user cannot enter.
    const std::string other = dir / "other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    WriteTextFile(other + "/connection.conf", ReadTextFile(strFolder + "/connection.conf"));
    SeedLog(other + "/log.sqlite");
    auto otherRows = [&] {
        return SqliteLog(other + "/log.sqlite").CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr);
    };

    // Put in place of the web user's own connection folder, the link itself is refused.
    const std::string own = dir / "own";
    ASSERT_EQ(rename(strFolder.c_str(), own.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), strFolder.c_str()), 0);
    for (const std::string& reply : {List({}), Clean({})}) {
        const Json parsed = Json::ParseString(reply);
        EXPECT_EQ(parsed.Get("error_code").ToInt(), 5401) << reply;
        EXPECT_EQ(parsed.Get("detail_msg").ToString(),
                  "/Home/.tarnwell/connections/1: Too many levels of symbolic links");
    }
    EXPECT_EQ(otherRows(), 6);

    // A link at the log itself is opened as the web user, who may not enter the folder.
    ASSERT_EQ(unlink(strFolder.c_str()), 0);
    ASSERT_EQ(rename(own.c_str(), strFolder.c_str()), 0);
    for (const char* name : {"log.sqlite", "log.sqlite-wal", "log.sqlite-shm"}) {
        unlink((strFolder + "/" + name).c_str());
    }
    ASSERT_EQ(symlink((other + "/log.sqlite").c_str(), (strFolder + "/log.sqlite").c_str()), 0);
    const std::string denied =
        "{ \"success\": false, \"detail_msg\": \"log.sqlite: Permission denied\", "
        "\"error_code\": 5401, \"error_msg\": \"Permission denied\" }";
    EXPECT_EQ(List({}), denied);
    EXPECT_EQ(Clean({}), denied);
    EXPECT_EQ(otherRows(), 6);

    // Where the web user may look but not write, the log is not cleared either.
    ASSERT_EQ(chmod(other.c_str(), 0755), 0);
    const std::string unopened =
        "{ \"success\": false, \"detail_msg\": \"unable to open database file\", "
        "\"error_code\": 5401, \"error_msg\": \"Invalid argument\" }";
    EXPECT_EQ(Clean({}), unopened);
    EXPECT_EQ(otherRows(), 6);
}

}  // namespace

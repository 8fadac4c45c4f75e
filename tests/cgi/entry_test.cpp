// The checks that run before any command, through the web server.

#include <gtest/gtest.h>

#include "served_program.h"

namespace {

using Entry = ServedProgram;

constexpr const char* kNoSession = "{ \"success\": false, \"error_code\": 5000 }\n";

TEST_F(Entry, WithoutASessionOnlyTheSessionLineIsAnswered) {
    EXPECT_EQ(Ask({}, ""), kNoSession);
    EXPECT_EQ(Ask({{"act", "list_log"}, {"connection_id", "1"}}, ""), kNoSession);
    EXPECT_EQ(Ask({{"act", "no_such_act"}}, ""), kNoSession);
    // Authenticated by the web server but no user of the device.
    EXPECT_EQ(Ask({{"act", "list_log"}}, kWebGhost), kNoSession);
}

TEST_F(Entry, AnUnusableHomeStopsEveryCommand) {
    const std::string home = R"("users": {")" + strUser + R"(": ")" + strHome + R"("})";
    const std::string disabled =
        "{ \"success\": false, \"error_code\": 5050, \"error_msg\": \"Home is disabled.\" }\n";
    const std::string directory =
        "{ \"success\": false, \"error_code\": 5054, \"error_msg\": \"LDAP or AD User Home "
        "isn't supported.\" }\n";

    app.WritePlatformJson(R"({"home": {"enabled": false, )" + home + "}}");
    EXPECT_EQ(Ask({{"act", "list_log"}, {"connection_id", "1"}}), disabled);
    app.WritePlatformJson(R"({"directory_users": [")" + strUser +
                          R"("], "home": {"enabled": false, )" + home + "}}");
    EXPECT_EQ(Ask({{"act", "list_log"}, {"connection_id", "1"}}), directory);

    // A home folder that is not there is as unusable as a disabled one.
    app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + strHome +
                          R"(/gone"}}})");
    EXPECT_EQ(Ask({}), disabled);
    app.WritePlatformJson(R"({"directory_users": ["someone", ")" + strUser +
                          R"("], "home": {"users": {")" + strUser + R"(": ")" + strHome +
                          R"(/gone"}}})");
    EXPECT_EQ(Ask({}), directory);
}

TEST_F(Entry, TheActMustNameACommandExactly) {
    EXPECT_EQ(Ask({}), "{ \"success\": false, \"error_code\": 5301 }\n");
    for (const char* act :
         {"List_log", "LIST_LOG", "list_log ", " list_log", "list_lo", "list_logs", ""}) {
        EXPECT_EQ(Ask({{"act", act}, {"connection_id", "1"}}),
                  "{ \"success\": false, \"error_code\": 3202 }\n")
            << "act \"" << act << "\"";
    }
}

TEST_F(Entry, ParametersComeFromTheQueryAndTheFormBody) {
    const std::string missingId =
        "{ \"success\": false, \"detail_msg\": \"connection_id: Invalid argument\", "
        "\"error_code\": 5401, \"error_msg\": \"Invalid argument\" }";
    EXPECT_EQ(Ask({{"act", "list_log"}}), missingId);
    // Not a whole number reads as missing.
    for (const char* id : {"", "x1", "1x", " 1", "1.0", "99999999999"}) {
        EXPECT_EQ(Ask({{"act", "list_log"}, {"connection_id", id}}), missingId) << id;
    }
    auto posted = server->Post(server->AuthPath(), "act=list%5Flog", strUser);
    EXPECT_EQ(posted.strBody, missingId);
    // A name in both: the body's value.
    posted =
        server->Post(server->AuthPath() + "?act=nothing&connection_id=x", "act=list_log", strUser);
    EXPECT_EQ(posted.strBody, missingId);
    // The connection does not exist: the missing-file reply.
    posted = server->Post(server->AuthPath() + "?act=list_log", "connection_id=7", strUser);
    EXPECT_EQ(posted.strBody,
              "{ \"success\": false, \"detail_msg\": \"No such file or directory\", "
              "\"error_code\": 5028, \"error_msg\": \"Authentication file is not found. User is "
              "not login!\" }");
}

// A value that goes on past a NUL, or a body too long to be read, must never be taken for
// what is left of it. (The web server itself refuses a NUL in the address, so they come in
// the body.)
TEST_F(Entry, ParametersNotTakenWholeRunNoCommand) {
    const std::string unknownAct = "{ \"success\": false, \"error_code\": 3202 }\n";
    const std::string noAct = "{ \"success\": false, \"error_code\": 5301 }\n";
    auto invalid = [](const std::string& name) {
        return "{ \"success\": false, \"detail_msg\": \"" + name +
               ": Invalid argument\", \"error_code\": 5401, \"error_msg\": \"Invalid argument\" }";
    };
    const std::string overBound =
        "{ \"success\": false, \"detail_msg\": \"Request body over 1048576 bytes: Argument list "
        "too long\", \"error_code\": 5401, \"error_msg\": \"Argument list too long\" }";
    const std::string padding = "&pad=" + std::string(1024 * 1024, 'x');
    const struct {
        const char* what;
        std::string query;
        std::string body;
        std::string reply;
    } cases[] = {
        {"act cut at a NUL", "", "act=list_connection_status%00junk", unknownAct},
        {"number cut at a NUL", "", "act=list_log&connection_id=1%00abc", invalid("connection_id")},
        {"text cut at a NUL", "?act=list_connection_status", "note=a%00b", invalid("note")},
        {"NUL alone", "", "act=list_connection_status&note=%00", invalid("note")},
        {"body over the bound", "", "act=list_connection_status" + padding, overBound},
        {"body over the bound, act in the query", "?act=list_connection_status", padding.substr(1),
         overBound},
        {"body over the bound without an act", "", padding.substr(1), overBound},
        {"body at the bound", "?act=list_log",
         "connection_id=x" + padding.substr(0, 1024 * 1024 - 15), invalid("connection_id")},
        {"no act at all", "", "note=a", noAct},
    };
    for (const auto& c : cases) {
        const auto reply = server->Post(server->AuthPath() + c.query, c.body, strUser);
        EXPECT_EQ(reply.iStatus, 200) << c.what;
        EXPECT_EQ(reply.strBody, c.reply) << c.what;
    }
}

}  // namespace

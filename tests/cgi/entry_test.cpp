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

}  // namespace

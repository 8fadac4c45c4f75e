// How the driver judges the service's replies: the errno table, throttling per API, and
// messages that never carry the token.

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "driver_test.h"
#include "log_capture.h"

namespace {

using BaiduRepliesTest = BaiduDriverTest;

TEST_F(BaiduRepliesTest, ListingErrnoTable) {
    SignIn();
    const struct {
        int errnoValue;
        const char* errmsg;
        const char* error;
        bool lowered;
    } cases[] = {
        // A token refused once is renewed, throttling is waited out: both then succeed.
        {-6, "access token invalid", "no error", false},
        {-8, "file already exists", "system_error 17: file already exists", false},
        {-9, "file or directory not exist", "system_error 2: List folder not exist.", false},
        {31066, "file does not exist", "system_error 2: List folder not exist.", false},
        {-7, "file name or path invalid",
         "system_error 84: name not allowed by the service: file name or path invalid", false},
        {31034, "hit frequence limit", "no error", true},
        {42000, "busy", "no error", true},
        {-55, "busy", "no error", true},
        {31023, "too frequence here", "runtime_error: files_list: too frequence here", true},
        {2, "param error", "runtime_error: files_list: param error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errnoValue);
        BaiduOauth oauth(CurrentUser(), strTokenPath);
        BaiduDrive drive(oauth, dir.Path());
        Fault("listall", c.errnoValue, c.errmsg);
        EXPECT_EQ(ErrorOf([&] { drive.files_list("/", ""); }), c.error);
        EXPECT_EQ(oauth.APIQuotas().at("files_list") < 6, c.lowered);
        EXPECT_EQ(oauth.APIQuotas().at("files_search"), 10);
    }
}

TEST_F(BaiduRepliesTest, MalformedListingReplies) {
    Connect();
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {"{\\\"list\\\": []}", "system_error 59: Key not exist 'errno'."},
        {"<html>busy</html>", "runtime_error: files_list: HTTP 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake->AddFault(
            std::string(R"({"path": "/rest/2.0/xpan/multimedia", "status": 200, "body": ")") +
            c.body + "\"}");
        EXPECT_EQ(ErrorOf([&] { upDrive->files_list("/", ""); }), c.error);
    }
}

TEST_F(BaiduRepliesTest, CheckQueriesLimit) {
    Connect();
    const struct {
        const char* reply;
        bool lowered;
    } cases[] = {
        {R"({"errno": 31034})", true},
        {R"({"errno": 0, "errmsg": "hit frequence limit"})", true},
        {R"({"errmsg": "frequence"})", true},
        {R"({"errno": 2, "errmsg": "param error"})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        BaiduOauth oauth(CurrentUser(), strTokenPath);
        BaiduDrive drive(oauth, dir.Path());
        drive.CheckQueriesLimit(Json::ParseString(c.reply), "files_get");
        const auto quotas = oauth.APIQuotas();
        EXPECT_EQ(quotas.count("files_get") == 1 && quotas.at("files_get") < 14, c.lowered);
        EXPECT_EQ(quotas.at("files_list"), 6);
    }
}

TEST_F(BaiduRepliesTest, ErrorMessages) {
    Connect();
    EXPECT_EQ(upDrive->ParseErrorResponse(Json::ParseString(R"({"errno": 5})")),
              "{ \"errno\": 5 }");
    EXPECT_EQ(upDrive->ParseErrorResponse(Json::ParseString(R"({"errno": 5, "errmsg": "m"})")),
              "m");
    EXPECT_EQ(upDrive->ParseErrorResponse(
                  Json::ParseString(R"({"errno": 5, "errmsg": "at /x?access_token=121.a.b"})")),
              "at /x?access_token=***");
    EXPECT_EQ(ErrorOf([&] {
                  upDrive->ParseErrorResponse(Json::ParseString(R"({"errno": -6, "errmsg": "m"})"));
              }),
              "AuthFailed: m");

    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {"not json", "default"},
        {R"({"error": {"message": "m"}})", "m"},
        {R"({"error": {"message": 5}})", "default"},
        {R"({"error": "m"})", "default"},
        {R"({"errno": 31326, "errmsg": "anti hotlinking"})", "default"},
        {"", "default"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BaiduDrive::GetErrorMsgFromResponse(c.body, "default"), c.message) << c.body;
    }
}

TEST_F(BaiduRepliesTest, MetadataRequestNamesOneFileIdAndIsCheckedForThrottling) {
    Connect();
    // The fake's metadata half comes with the download; here every reply is a stand-in.
    fake->AddFault(R"({"path": "/rest/2.0/xpan/multimedia", "query": {"method": "filemetas"},
                       "status": 200, "body": "{\"errno\": 0, \"errmsg\": \"hit frequence limit\", \"list\": []}"})");
    HttpClient reply = upDrive->files_get("123");
    EXPECT_EQ(reply.GetHttpCode(), 200);
    const auto sent = RequestsTo(kMultimedia);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Query(sent[0], "fsids"), "[123]");
    EXPECT_EQ(Query(sent[0], "dlink"), "1");
    EXPECT_EQ(Query(sent[0], "method"), "filemetas");
    EXPECT_LT(upOauth->APIQuotas().at("files_get"), 14);
    // A file id that is no number is refused before anything is sent.
    EXPECT_EQ(ErrorOf([&] { upDrive->files_get("12a"); }),
              "runtime_error: files_get: not a file id: 12a");
    EXPECT_EQ(RequestsTo(kMultimedia).size(), 1u);
}

}  // namespace

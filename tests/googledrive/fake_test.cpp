#include <gtest/gtest.h>

#include <string>

#include "drive_fixture.h"
#include "net/http_client.h"

namespace {

using DriveFakeTest = DriveTest;

// The fake refuses what the service refuses, so that the driver's tests mean something.
TEST_F(DriveFakeTest, RefusesWhatTheServiceRefuses) {
    upOauth = SignIn();
    const std::string token = upOauth->Get_AccessToken();
    struct Case {
        const char* name;
        std::string target;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"no token", "", 401, "Invalid Credentials"},
        {"unknown field", "files?fields=files(id%2Cbogus)", 400,
         "Invalid field selection files/bogus"},
        {"nested field of a plain value", "files?fields=files(name(x))", 400,
         "Invalid field selection files/name"},
        {"unsupported query", "files?q=name%3D%27x%27", 400, "Invalid Value"},
        {"unescaped quote", "files?q=%27a%27b%27%20in%20parents", 400, "Invalid Value"},
        {"page size", "files?pageSize=1001", 400,
         "Invalid value '1001'. Values must be within the range: [1, 1000]"},
        {"unknown file", "files/nope?fields=id", 404, "File not found: nope."},
        {"about without fields", "about", 400,
         "The 'fields' parameter is required for this method."},
        {"unknown page token", "changes?pageToken=999999", 400, "Invalid Value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(fake->Url("/drive/v3/") + (c.target.empty() ? "files" : c.target));
        if (!c.target.empty()) client.AddHeader("Authorization", "Bearer " + token);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), c.status);
        Json error = client.GetJsonResponse().Get("error");
        EXPECT_EQ(error["code"].ToInt(), c.status);
        EXPECT_EQ(error["message"].ToString(), c.message);
        EXPECT_EQ(error["errors"][0]["message"].ToString(), c.message);
    }

    // Content routes.
    const std::string document =
        fake->Control("drive/create", R"({"name": "d", "type": "document"})").Get("id").ToString();
    const std::string plain =
        fake->Control("drive/create", R"({"name": "p", "content": "abc"})").Get("id").ToString();
    const Case content[] = {
        {"media of a document", "files/" + document + "?alt=media", 403,
         "Only files with binary content can be downloaded. Use Export with Docs Editors files."},
        {"export of a plain file", "files/" + plain + "/export?mimeType=text%2Fplain", 403,
         "Export only supports Docs Editors files."},
        {"export to an unknown type", "files/" + document + "/export?mimeType=image%2Fgif", 400,
         "The requested conversion is not supported."},
    };
    for (const auto& c : content) {
        SCOPED_TRACE(c.name);
        HttpClient client(fake->Url("/drive/v3/") + c.target);
        client.AddHeader("Authorization", "Bearer " + token);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), c.status);
        EXPECT_EQ(client.GetJsonResponse()["error"]["message"].ToString(), c.message);
    }
    HttpClient session(fake->Url("/upload/drive/v3/files?uploadType=resumable&upload_id=nope"));
    session.AddHeader("Authorization", "Bearer " + token);
    session.AddHeader("Content-Range", "bytes */10");
    session.SetHttpMethod("PUT");
    session.Perform();
    EXPECT_EQ(session.GetHttpCode(), 404);

    HttpClient escaped(fake->Url("/drive/v3/files?q=") +
                       HttpClient::Encode(R"('a\'b\\c' in parents and trashed = false)") +
                       "&fields=files(id)%2Ckind&extra=1");
    escaped.AddHeader("Authorization", "Bearer " + token);
    escaped.Perform();
    EXPECT_EQ(escaped.GetHttpCode(), 200);
    EXPECT_EQ(escaped.GetStringResponse(), R"({"files": [], "kind": "drive#fileList"})");
    EXPECT_EQ(fake->Control("drive/warnings", R"({"clear": true})").ToJsonString(false),
              R"([ "files.list: unknown parameter extra" ])");
}

}  // namespace

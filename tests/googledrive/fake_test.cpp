#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive_fixture.h"
#include "net/http_client.h"

namespace {

using DriveFakeTest = DriveTest;

constexpr const char* kFolder = "application/vnd.google-apps.folder";

struct RawReply {
    long iStatus = 0;
    std::string strBody;
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One request made with libcurl alone, as a client other than our driver makes it.
RawReply RawCall(const std::string& method, const std::string& url, const std::string& token,
                 const std::vector<std::string>& headers = {}, const std::string& body = "") {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    std::vector<std::string> lines = headers;
    lines.push_back("Authorization: Bearer " + token);
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        if (!list) list.reset(grown);  // later appends keep the head
    }
    RawReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    if (method != "GET") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.strBody);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode result = curl_easy_perform(curl.get());
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.iStatus);
    return reply;
}

// The fake's resource of an item, from its whole tree; null when the item is not there.
Json TreeItem(FakeService& fake, const std::string& id) {
    Json tree = fake.Control("drive/tree");
    for (int i = 0; i < tree.GetArraySize(); ++i) {
        if (tree[i]["id"].ToString() == id) return tree[i];
    }
    return Json(nullptr);
}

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
        HttpClient client(fake->Url("/drive/v3/") + c.target);
        client.AddHeader("Authorization", "Bearer " + token);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), c.status);
        Json error = client.GetJsonResponse().Get("error");
        EXPECT_EQ(error["code"].ToInt(), c.status);
        EXPECT_EQ(error["message"].ToString(), c.message);
        EXPECT_EQ(error["errors"][0]["message"].ToString(), c.message);
    }

    // Without a live token: the service's 401, known by its status, reason and challenge.
    HttpClient anonymous(fake->Url("/drive/v3/files"));
    anonymous.Perform();
    EXPECT_EQ(anonymous.GetHttpCode(), 401);
    Json refused = anonymous.GetJsonResponse().Get("error");
    EXPECT_EQ(refused["code"].ToInt(), 401);
    EXPECT_EQ(refused["status"].ToString(), "UNAUTHENTICATED");
    EXPECT_EQ(refused["errors"][0]["reason"].ToString(), "authError");
    EXPECT_EQ(refused["errors"][0]["location"].ToString(), "Authorization");
    EXPECT_NE(anonymous.mapResponseHeader["WWW-Authenticate"].find(R"(error="invalid_token")"),
              std::string::npos);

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

// A folder, or a file without content, is made by files.create with no media: a JSON body
// to /drive/v3/files.
TEST_F(DriveFakeTest, CreatesWithoutMedia) {
    upOauth = SignIn();
    const std::string token = upOauth->Get_AccessToken();
    const std::string root = RootId();

    RawReply folder =
        RawCall("POST", fake->Url("/drive/v3/files?fields=id%2Cname%2CmimeType%2Cparents"), token,
                {"Content-Type: application/json; charset=UTF-8"},
                R"({"name": "Plain folder", "mimeType": ")" + std::string(kFolder) +
                    R"(", "parents": [")" + root + "\"]}");
    ASSERT_EQ(folder.iStatus, 200) << folder.strBody;
    Json created = Json::ParseString(folder.strBody);
    EXPECT_FALSE(created.Has("kind"));  // only the fields asked for
    EXPECT_EQ(created["name"].ToString(), "Plain folder");
    EXPECT_EQ(created["mimeType"].ToString(), kFolder);
    EXPECT_EQ(created["parents"][0].ToString(), root);
    Json stored = TreeItem(*fake, created["id"].ToString());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored["name"].ToString(), "Plain folder");
    EXPECT_EQ(stored["mimeType"].ToString(), kFolder);

    // Without "fields" the method's default set; without a type, a file with no bytes.
    RawReply file =
        RawCall("POST", fake->Url("/drive/v3/files"), token, {"Content-Type: application/json"},
                R"({"name": "empty.txt", "parents": [")" + created["id"].ToString() + "\"]}");
    ASSERT_EQ(file.iStatus, 200) << file.strBody;
    Json empty = Json::ParseString(file.strBody);
    EXPECT_EQ(empty["kind"].ToString(), "drive#file");
    EXPECT_EQ(empty["mimeType"].ToString(), "application/octet-stream");
    EXPECT_FALSE(empty.Has("parents"));
    Json storedFile = TreeItem(*fake, empty["id"].ToString());
    ASSERT_TRUE(storedFile);
    EXPECT_EQ(storedFile["parents"][0].ToString(), created["id"].ToString());
    EXPECT_EQ(storedFile["size"].ToString(), "0");

    // A body that is no File resource is refused, and nothing is made.
    const int before = fake->Control("drive/tree").GetArraySize();
    RawReply bad = RawCall("POST", fake->Url("/drive/v3/files"), token,
                           {"Content-Type: application/json"}, R"({"name": "x", "color": 1})");
    EXPECT_EQ(bad.iStatus, 400);
    EXPECT_EQ(Json::ParseString(bad.strBody)["error"]["errors"][0]["location"].ToString(), "color");
    EXPECT_EQ(fake->Control("drive/tree").GetArraySize(), before);
}

// A multipart upload is read whether its lines end in CRLF or, as mail libraries write them,
// in a bare LF; a body whose framing is broken is still refused.
TEST_F(DriveFakeTest, ReadsMultipartFramedWithEitherLineBreak) {
    upOauth = SignIn();
    const std::string token = upOauth->Get_AccessToken();
    const std::string boundary = "===============8129393745109476512==";
    const auto frame = [&](const std::string& eol, const std::string& name,
                           const std::string& content, bool closed) {
        const std::string delimiter = "--" + boundary;
        return delimiter + eol + "Content-Type: application/json" + eol + "MIME-Version: 1.0" +
               eol + eol + R"({"name": ")" + name + "\"}" + eol + delimiter + eol +
               "Content-Type: text/plain" + eol + "MIME-Version: 1.0" + eol + eol + content + eol +
               (closed ? delimiter + "--" + eol : "");
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string content;
    };
    const Case cases[] = {
        {"CRLF", frame("\r\n", "crlf.txt", "one\r\ntwo", true), 200, "one\r\ntwo"},
        {"LF", frame("\n", "lf.txt", "one\ntwo", true), 200, "one\ntwo"},
        {"LF, content ending in a line break", frame("\n", "eol.txt", "line\n", true), 200,
         "line\n"},
        {"LF, no closing delimiter", frame("\n", "open.txt", "x", false), 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawReply reply = RawCall(
            "POST", fake->Url("/upload/drive/v3/files?uploadType=multipart&fields=id%2Cname"),
            token, {"Content-Type: multipart/related; boundary=\"" + boundary + "\""}, c.body);
        ASSERT_EQ(reply.iStatus, c.status) << reply.strBody;
        Json value = Json::ParseString(reply.strBody);
        if (c.status != 200) {
            EXPECT_EQ(value["error"]["message"].ToString(), "Malformed multipart body.");
            continue;
        }
        const std::string id = value["id"].ToString();
        ASSERT_TRUE(TreeItem(*fake, id));
        RawReply media = RawCall("GET", fake->Url("/drive/v3/files/" + id + "?alt=media"), token);
        EXPECT_EQ(media.iStatus, 200);
        EXPECT_EQ(media.strBody, c.content);
    }
}

// What the fake does not serve answers as the service answers an unknown request, and the
// request log marks it, so that a test sees the gap rather than a plain not-found.
TEST_F(DriveFakeTest, MarksWhatItDoesNotServe) {
    upOauth = SignIn();
    const std::string token = upOauth->Get_AccessToken();
    fake->ClearRequests();
    RawReply unknown = RawCall("GET", fake->Url("/drive/v3/files/nope?fields=id"), token);
    RawReply copy = RawCall("POST", fake->Url("/drive/v3/files/nope/copy"), token,
                            {"Content-Type: application/json"}, "{}");
    EXPECT_EQ(unknown.iStatus, 404);
    ASSERT_EQ(copy.iStatus, 404);
    Json error = Json::ParseString(copy.strBody)["error"];
    EXPECT_EQ(error["code"].ToInt(), 404);
    EXPECT_EQ(error["message"].ToString(), "Not Found");
    EXPECT_EQ(error["errors"][0]["reason"].ToString(), "notFound");
    EXPECT_EQ(error["errors"][0]["domain"].ToString(), "global");

    // A served route that finds no file is no gap.
    Json log = fake->Requests();
    ASSERT_EQ(log.GetArraySize(), 2);
    EXPECT_EQ(log[0]["path"].ToString(), "/drive/v3/files/nope");
    EXPECT_FALSE(log[0]["unserved"].ToBoolean());
    EXPECT_EQ(log[1]["path"].ToString(), "/drive/v3/files/nope/copy");
    EXPECT_TRUE(log[1]["unserved"].ToBoolean());
}

}  // namespace

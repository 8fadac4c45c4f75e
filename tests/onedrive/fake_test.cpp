#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "net/http_client.h"
#include "onedrive_fixture.h"

namespace {

using OneDriveFakeTest = OneDriveTest;

constexpr const char* kItems = "/v1.0/me/drive/items/";

// One Graph request made without the driver; `token` empty sends no Authorization.
FakeService::Reply Graph(FakeService& fake, const std::string& method, const std::string& target,
                         const std::string& token, const std::string& body = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return fake.Call(method, target, body, headers);
}

Json Body(const FakeService::Reply& reply) {
    return Json::ParseString(reply.strBody);
}

int TreeSize(FakeService& fake) {
    return fake.Control("onedrive/tree").GetArraySize();
}

// The fake refuses what the service refuses, with the service's error resource, and a
// refused request changes nothing.
TEST_F(OneDriveFakeTest, RefusesWhatTheServiceRefuses) {
    const std::string token = AccessToken();
    const std::string docs = CreateFolder("Docs");
    const std::string inner = CreateFolder("Inner", docs);
    CreateFile("note.txt", "x", docs);
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string token;
        std::string body;
        int status;
        std::string code;
    };
    const std::string folder = R"("folder": {})";
    const Case cases[] = {
        {"no token", "GET", "/v1.0/me", "", "", 401, "InvalidAuthenticationToken"},
        {"unknown token", "GET", "/v1.0/me/drive", "at-forged", "", 401,
         "InvalidAuthenticationToken"},
        {"unknown item", "GET", std::string(kItems) + "nope", token, "", 404, "itemNotFound"},
        {"bad conflict behaviour", "POST", std::string(kItems) + "root/children", token,
         R"({"name": "New", )" + folder + R"(, "@microsoft.graph.conflictBehavior": "merge"})", 400,
         "invalidRequest"},
        {"bad conflict behaviour in the query", "POST",
         std::string(kItems) + "root/children?%40microsoft.graph.conflictBehavior=keep", token,
         R"({"name": "New", )" + folder + "}", 400, "invalidRequest"},
        {"name taken in another case", "POST", std::string(kItems) + "root/children", token,
         R"({"name": "DOCS", )" + folder + R"(, "@microsoft.graph.conflictBehavior": "fail"})", 409,
         "nameAlreadyExists"},
        {"taken name without a behaviour", "POST", std::string(kItems) + "root/children", token,
         R"({"name": "docs", )" + folder + "}", 409, "nameAlreadyExists"},
        {"no folder facet", "POST", std::string(kItems) + "root/children", token,
         R"({"name": "plain"})", 400, "invalidRequest"},
        {"name with a colon", "POST", std::string(kItems) + "root/children", token,
         R"({"name": "a:b", )" + folder + "}", 400, "invalidRequest"},
        {"reserved name", "POST", std::string(kItems) + "root/children", token,
         R"({"name": "con", )" + folder + "}", 400, "invalidRequest"},
        {"trailing blank", "POST", std::string(kItems) + "root/children", token,
         R"({"name": "a ", )" + folder + "}", 400, "invalidRequest"},
        {"body not JSON", "POST", std::string(kItems) + "root/children", token, "{name", 400,
         "invalidRequest"},
        {"parent given as root", "PATCH", kItems + inner, token,
         R"({"parentReference": {"id": "root"}})", 400, "invalidRequest"},
        {"move below itself", "PATCH", kItems + docs, token,
         R"({"parentReference": {"id": ")" + inner + R"("}})", 400, "invalidRequest"},
        {"unknown parent", "PATCH", kItems + inner, token, R"({"parentReference": {"id": "nope"}})",
         404, "itemNotFound"},
        {"time not RFC 3339", "PATCH", kItems + inner, token,
         R"({"fileSystemInfo": {"lastModifiedDateTime": "yesterday"}})", 400, "invalidRequest"},
        {"rename onto a sibling", "PATCH", kItems + inner, token, R"({"name": "NOTE.txt"})", 409,
         "nameAlreadyExists"},
        {"delete the root", "DELETE", std::string(kItems) + "root", token, "", 403, "accessDenied"},
        {"unserved route", "POST", std::string(kItems) + "root/copy", token, "{}", 400,
         "BadRequest"},
    };
    const int before = TreeSize(*fake);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService::Reply reply = Graph(*fake, c.method, c.target, c.token, c.body);
        ASSERT_EQ(reply.iStatus, c.status) << reply.strBody;
        Json error = Body(reply).Get("error");
        EXPECT_EQ(error.Get("code").ToString(), c.code);
        EXPECT_FALSE(error.Get("message").ToString().empty());
        EXPECT_FALSE(error.Get("innerError").Get("request-id").ToString().empty());
        EXPECT_FALSE(error.Get("innerError").Get("date").ToString().empty());
    }
    EXPECT_EQ(TreeSize(*fake), before);
    EXPECT_EQ(Item(inner)["name"].ToString(), "Inner");
    EXPECT_EQ(Item(inner)["parentReference"]["id"].ToString(), docs);

    // Only the route the fake lacks is marked as its gap.
    Json log = fake->Requests();
    int unserved = 0;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["unserved"].ToBoolean()) {
            ++unserved;
            EXPECT_EQ(log[i]["path"].ToString(), std::string(kItems) + "root/copy");
        }
    }
    EXPECT_EQ(unserved, 1);
}

// What the service would accept but the fake does not know is reported, in the request
// log and the warning list, rather than passed over.
TEST_F(OneDriveFakeTest, ReportsWhatItDoesNotKnow) {
    const std::string token = AccessToken();
    const std::string id = CreateFolder("Docs");
    fake->ClearRequests();
    FakeService::Reply patched =
        Graph(*fake, "PATCH", kItems + id + "?expand=all", token,
              R"({"name": "Papers", "colour": "red", "size": 5, "fileSystemInfo": )"
              R"({"lastModifiedDateTime": "2021-03-04T05:06:07Z", "zone": 1}})");
    ASSERT_EQ(patched.iStatus, 200) << patched.strBody;
    EXPECT_EQ(Body(patched)["name"].ToString(), "Papers");

    // A JSON body that does not say it is one.
    HttpClient untyped(fake->Url(kItems + id));
    untyped.AddHeader("Authorization", "Bearer " + token);
    untyped.SetHttpMethod("PATCH");
    untyped.SetPostData(R"({"name": "Letters"})");
    untyped.Perform();
    EXPECT_EQ(untyped.GetHttpCode(), 200);

    // The sign-in page: the documented parameters redirect with a code, others are noted.
    const std::string authorize =
        std::string("/common/oauth2/v2.0/authorize?response_type=code") +
        "&client_id=" + kClientId + "&scope=files.readwrite.all%20offline_access%20User.Read" +
        "&redirect_uri=" + kRedirect + "&response_mode=query&prompt=select_account";
    FakeService::Reply signIn = fake->Call("GET", authorize);
    ASSERT_EQ(signIn.iStatus, 302);
    EXPECT_EQ(signIn.mapHeaders["location"].rfind(std::string(kRedirect) + "?code=", 0), 0u);
    EXPECT_EQ(fake->Call("GET", authorize + "&display=popup").iStatus, 302);

    EXPECT_EQ(fake->Control("onedrive/warnings", R"({"clear": true})").ToJsonString(false),
              "[ \"driveItem (update): unknown parameter expand\", "
              "\"driveItem (update): unknown member colour\", "
              "\"driveItem (update): read-only member size\", "
              "\"driveItem (update) fileSystemInfo: unknown member zone\", "
              "\"driveItem (update): body sent as application\\/x-www-form-urlencoded, not "
              "application\\/json\", \"authorize: unknown parameter display\" ]");
    Json log = fake->Requests();
    ASSERT_EQ(log.GetArraySize(), 4);
    EXPECT_EQ(log[0]["warnings"].GetArraySize(), 4);
    EXPECT_EQ(log[1]["warnings"].GetArraySize(), 1);
    EXPECT_FALSE(log[2].Has("warnings"));
    EXPECT_EQ(log[3]["warnings"].GetArraySize(), 1);
}

// The account, the drive and the items' hashes follow the drive type; the hashes are the
// ones our own hash functions give for the same bytes.
TEST_F(OneDriveFakeTest, AnswersAccountDriveAndHashesByDriveType) {
    const std::string token = AccessToken();
    HttpClient me(fake->Url("/v1.0/me"));
    me.AddHeader("Authorization", "Bearer " + token);
    me.Perform();
    ASSERT_EQ(me.GetHttpCode(), 200);
    Json user = me.GetJsonResponse();
    EXPECT_EQ(user["@odata.context"].ToString(), fake->Url("/v1.0/$metadata#users/$entity"));
    EXPECT_EQ(user["userPrincipalName"].ToString(), "owner@example.com");
    EXPECT_EQ(user["displayName"].ToString(), "Drive Owner");
    SetAccount(R"({"displayName": null, "userPrincipalName": "someone@example.org"})");
    user = Body(Graph(*fake, "GET", "/v1.0/me", token));
    EXPECT_FALSE(user.Has("displayName"));
    EXPECT_EQ(user["userPrincipalName"].ToString(), "someone@example.org");

    SetDrive(R"({"total": 1000, "remaining": 400, "used": 600})");
    Json drive = Body(Graph(*fake, "GET", "/v1.0/me/drive", token));
    EXPECT_EQ(drive["driveType"].ToString(), "personal");
    EXPECT_EQ(drive["quota"]["total"].ToInt64(), 1000);
    EXPECT_EQ(drive["quota"]["remaining"].ToInt64(), 400);
    SetDrive(R"({"quota": null, "driveType": "sharedVault"})");
    drive = Body(Graph(*fake, "GET", "/v1.0/me/drive", token));
    EXPECT_FALSE(drive.Has("quota"));
    EXPECT_EQ(drive["driveType"].ToString(), "sharedVault");

    // Several of QuickXorHash's 160-byte rounds, and a length that is no multiple of them.
    std::string content;
    for (int i = 0; i < 700; ++i) content += static_cast<char>('A' + (i * 7) % 53);
    const std::string local = dir / "content.bin";
    WriteTextFile(local, content);
    const std::string file = CreateFile("data.bin", content);
    const std::string empty = CreateFile("empty.bin", "");
    const std::string bare =
        Create(R"({"name": "bare.bin", "content": "x", "hashes": null})").Get("id").ToString();
    const std::string blank =
        Create(R"({"name": "blank.bin", "content": "x", "hashes": {}})").Get("id").ToString();
    struct Case {
        const char* type;
        const char* member;
        std::string value;
        std::string emptyValue;
    };
    const Case cases[] = {
        {"personal", "sha1Hash", Get_File_Sha1_Hash(local),
         "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"business", "quickXorHash", Get_File_QXor_Hash(local), "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"documentLibrary", "quickXorHash", Get_File_QXor_Hash(local),
         "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        SetDriveType(c.type);
        Json item = Body(Graph(*fake, "GET", kItems + file, token));
        EXPECT_EQ(item["size"].ToInt64(), 700);
        Json hashes = item["file"]["hashes"];
        EXPECT_EQ(hashes.Get(c.member).ToString(), c.value);
        // Each drive type gives its own hash and no other.
        EXPECT_NE(hashes.Has("sha1Hash"), hashes.Has("quickXorHash"));
        EXPECT_EQ(Body(Graph(*fake, "GET", kItems + empty, token))["file"]["hashes"]
                      .Get(c.member)
                      .ToString(),
                  c.emptyValue);
        EXPECT_FALSE(Body(Graph(*fake, "GET", kItems + bare, token))["file"].Has("hashes"));
        EXPECT_EQ(
            Body(Graph(*fake, "GET", kItems + blank, token))["file"]["hashes"].ToJsonString(false),
            "{ }");
    }
}

// Folders are made, renamed, moved and deleted through the documented requests, ids of any
// characters travel as one path segment, and the conflict behaviours do what they say.
TEST_F(OneDriveFakeTest, CreatesMovesAndDeletesItems) {
    const std::string token = AccessToken();
    const std::string root = RootId();
    Json rootItem = Body(Graph(*fake, "GET", std::string(kItems) + "root", token));
    EXPECT_EQ(rootItem["id"].ToString(), root);
    EXPECT_TRUE(rootItem.Has("root"));
    EXPECT_FALSE(rootItem["parentReference"].Has("id"));

    const std::string create = std::string(kItems) + "root/children";
    FakeService::Reply made =
        Graph(*fake, "POST", create, token,
              R"({"name": "Docs", "folder": {}, "@microsoft.graph.conflictBehavior": "fail"})");
    ASSERT_EQ(made.iStatus, 201) << made.strBody;
    Json docs = Body(made);
    EXPECT_EQ(docs["parentReference"]["id"].ToString(), root);
    EXPECT_EQ(docs["folder"]["childCount"].ToInt(), 0);
    EXPECT_EQ(docs["fileSystemInfo"]["createdDateTime"].ToString(), "2025-06-15T15:06:40Z");

    FakeService::Reply renamed =
        Graph(*fake, "POST", create, token,
              R"({"name": "docs", "folder": {}, "@microsoft.graph.conflictBehavior": "rename"})");
    ASSERT_EQ(renamed.iStatus, 201);
    EXPECT_EQ(Body(renamed)["name"].ToString(), "docs 1");
    FakeService::Reply kept =
        Graph(*fake, "POST", create, token,
              R"({"name": "Docs", "folder": {}, "@microsoft.graph.conflictBehavior": "replace"})");
    ASSERT_EQ(kept.iStatus, 200);
    EXPECT_EQ(Body(kept)["id"].ToString(), docs["id"].ToString());
    const std::string oldFile = CreateFile("Notes", "text");
    FakeService::Reply replaced =
        Graph(*fake, "POST", create, token,
              R"({"name": "Notes", "folder": {}, "@microsoft.graph.conflictBehavior": "replace"})");
    ASSERT_EQ(replaced.iStatus, 201);
    EXPECT_TRUE(Body(replaced).Has("folder"));
    EXPECT_FALSE(Item(oldFile));

    // An id holding the characters that would change a request, and a personal id's "!".
    const std::string odd = "a/b?c#d%e!f ..";
    Create(R"({"name": "odd.txt", "content": "abc", "id": ")" + odd + "\"}");
    const std::string oddTarget = kItems + HttpClient::Encode(odd);
    Json before = Body(Graph(*fake, "GET", oddTarget, token));
    ASSERT_EQ(before["id"].ToString(), odd);
    FakeService::Reply moved =
        Graph(*fake, "PATCH", oddTarget, token,
              R"({"fileSystemInfo": {"createdDateTime": "2020-01-02T03:04:05Z", )"
              R"("lastModifiedDateTime": "2021-03-04T05:06:07.25Z"}, "parentReference": {"id": ")" +
                  docs["id"].ToString() +
                  R"("}, "name": "odd2.txt", "@microsoft.graph.conflictBehavior": "fail"})");
    ASSERT_EQ(moved.iStatus, 200) << moved.strBody;
    Json after = Body(moved);
    EXPECT_EQ(after["name"].ToString(), "odd2.txt");
    EXPECT_EQ(after["parentReference"]["id"].ToString(), docs["id"].ToString());
    EXPECT_EQ(after["fileSystemInfo"]["createdDateTime"].ToString(), "2020-01-02T03:04:05Z");
    EXPECT_EQ(after["fileSystemInfo"]["lastModifiedDateTime"].ToString(),
              "2021-03-04T05:06:07.250Z");
    EXPECT_NE(after["eTag"].ToString(), before["eTag"].ToString());
    EXPECT_EQ(after["cTag"].ToString(), before["cTag"].ToString());
    EXPECT_EQ(Item(docs["id"].ToString())["folder"]["childCount"].ToInt(), 1);

    // A rename in place, and one whose name only changes case.
    FakeService::Reply cased = Graph(*fake, "PATCH", oddTarget, token, R"({"name": "ODD2.txt"})");
    ASSERT_EQ(cased.iStatus, 200) << cased.strBody;
    EXPECT_EQ(Body(cased)["name"].ToString(), "ODD2.txt");

    // Deleting a folder takes what is below it; a second delete finds nothing.
    const std::string docsTarget = kItems + docs["id"].ToString();
    FakeService::Reply gone = Graph(*fake, "DELETE", docsTarget, token);
    EXPECT_EQ(gone.iStatus, 204);
    EXPECT_TRUE(gone.strBody.empty());
    EXPECT_FALSE(Item(odd));
    FakeService::Reply again = Graph(*fake, "DELETE", docsTarget, token);
    EXPECT_EQ(again.iStatus, 404);
    EXPECT_EQ(Body(again)["error"]["code"].ToString(), "itemNotFound");
}

// Throttled replies carry the service's body and "Retry-After" in seconds or as an HTTP date
// in each form that HTTP allows, taken from the fake's clock.
TEST_F(OneDriveFakeTest, ThrottlesWithRetryAfter) {
    const std::string token = AccessToken();
    struct Case {
        const char* name;
        std::string rule;
        int status;
        std::string code;
        std::string retryAfter;
    };
    const Case cases[] = {
        {"seconds", R"({"retry_after": 30})", 429, "activityLimitReached", "30"},
        {"no header", "{}", 429, "activityLimitReached", ""},
        {"unavailable", R"({"status": 503, "retry_after": 5})", 503, "serviceNotAvailable", "5"},
        {"IMF date", R"({"retry_after_in": 40})", 429, "activityLimitReached",
         "Sun, 15 Jun 2025 15:07:20 GMT"},
        {"RFC 850 date", R"({"retry_after_in": 40, "date_form": "rfc850"})", 429,
         "activityLimitReached", "Sunday, 15-Jun-25 15:07:20 GMT"},
        {"asctime date", R"({"retry_after_date": 1750000040, "date_form": "asctime"})", 429,
         "activityLimitReached", "Sun Jun 15 15:07:20 2025"},
        {"text", R"({"retry_after": "soon"})", 429, "activityLimitReached", "soon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Throttle(c.rule);
        FakeService::Reply reply = Graph(*fake, "GET", "/v1.0/me", token);
        ASSERT_EQ(reply.iStatus, c.status);
        EXPECT_EQ(Body(reply)["error"]["code"].ToString(), c.code);
        EXPECT_EQ(reply.mapHeaders.count("retry-after"), c.retryAfter.empty() ? 0u : 1u);
        if (!c.retryAfter.empty()) {
            EXPECT_EQ(reply.mapHeaders["retry-after"], c.retryAfter);
        }
        EXPECT_EQ(Graph(*fake, "GET", "/v1.0/me", token).iStatus, 200);
    }

    // Matchers and counts come from the core's fault table.
    Throttle(R"({"retry_after": 1, "method": "DELETE", "times": 2})");
    const std::string id = CreateFolder("Doomed");
    EXPECT_EQ(Graph(*fake, "GET", kItems + id, token).iStatus, 200);
    EXPECT_EQ(Graph(*fake, "DELETE", kItems + id, token).iStatus, 429);
    EXPECT_EQ(Graph(*fake, "DELETE", kItems + id, token).iStatus, 429);
    EXPECT_EQ(Graph(*fake, "DELETE", kItems + id, token).iStatus, 204);

    Fault(R"({"code": "UnknownError", "message": "x", "path_prefix": "/v1.0/me/drive"})");
    FakeService::Reply failed = Graph(*fake, "GET", "/v1.0/me/drive", token);
    EXPECT_EQ(failed.iStatus, 500);
    EXPECT_EQ(Body(failed)["error"]["code"].ToString(), "UnknownError");
    EXPECT_EQ(Body(failed)["error"]["message"].ToString(), "x");
}

// Another client's changes show in the next read: new content changes the size, hash, cTag
// and eTag; new times only the eTag; renames, moves and deletions move the item.
TEST_F(OneDriveFakeTest, ChangesTheTreeAsAnotherClient) {
    const std::string token = AccessToken();
    // Items shared from another drive: the remote facet, with or without the local one.
    Json shared = Create(R"({"name": "Shared", "type": "remote"})");
    EXPECT_EQ(shared["remoteItem"]["folder"]["childCount"].ToInt(), 0);
    EXPECT_TRUE(shared.Has("folder"));
    Json link = Create(R"({"name": "Link", "type": "remote", "remote": {"type": "file", )"
                       R"("facet": false, "size": 9}})");
    EXPECT_EQ(link["remoteItem"]["size"].ToInt64(), 9);
    EXPECT_TRUE(link["remoteItem"].Has("file"));
    EXPECT_FALSE(link.Has("file"));

    const std::string folder = CreateFolder("Folder");
    const std::string id = CreateFile("a.txt", "one");
    const auto read = [&] { return Body(Graph(*fake, "GET", kItems + id, token)); };
    Json first = read();

    SetFakeNow(kNow + 100);
    fake->Control("onedrive/edit", R"({"id": ")" + id + R"(", "content": "three"})");
    Json edited = read();
    EXPECT_EQ(edited["size"].ToInt64(), 5);
    EXPECT_NE(edited["file"]["hashes"]["sha1Hash"].ToString(),
              first["file"]["hashes"]["sha1Hash"].ToString());
    EXPECT_NE(edited["cTag"].ToString(), first["cTag"].ToString());
    EXPECT_NE(edited["eTag"].ToString(), first["eTag"].ToString());
    EXPECT_EQ(edited["fileSystemInfo"]["lastModifiedDateTime"].ToString(), "2025-06-15T15:08:20Z");

    fake->Control("onedrive/edit",
                  R"({"id": ")" + id + R"(", "modified": "2001-02-03T04:05:06Z", "created": 0})");
    Json touched = read();
    EXPECT_EQ(touched["fileSystemInfo"]["lastModifiedDateTime"].ToString(), "2001-02-03T04:05:06Z");
    EXPECT_EQ(touched["fileSystemInfo"]["createdDateTime"].ToString(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(touched["cTag"].ToString(), edited["cTag"].ToString());
    EXPECT_NE(touched["eTag"].ToString(), edited["eTag"].ToString());

    fake->Control("onedrive/rename", R"({"id": ")" + id + R"(", "name": "b.txt"})");
    fake->Control("onedrive/move", R"({"id": ")" + id + R"(", "parent": ")" + folder + "\"}");
    Json moved = read();
    EXPECT_EQ(moved["name"].ToString(), "b.txt");
    EXPECT_EQ(moved["parentReference"]["id"].ToString(), folder);
    EXPECT_EQ(moved["parentReference"]["path"].ToString(), "/drive/root:/Folder");

    fake->Control("onedrive/delete", R"({"id": ")" + folder + "\"}");
    EXPECT_EQ(Graph(*fake, "GET", kItems + id, token).iStatus, 404);
}

}  // namespace

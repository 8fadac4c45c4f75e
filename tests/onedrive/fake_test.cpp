#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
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

// The path and query of a link that the fake gave, which names the fake by the Host header
// of the request it answered.
std::string Target(const std::string& link) {
    const size_t host = link.find("//");
    return host == std::string::npos ? link : link.substr(link.find('/', host + 2));
}

// Every page of a listing or of one delta pass, from `target` to the page without
// "@odata.nextLink".
std::vector<Json> Pages(FakeService& fake, const std::string& target, const std::string& token) {
    std::vector<Json> pages;
    std::string next = target;
    while (!next.empty()) {
        FakeService::Reply reply = Graph(fake, "GET", next, token);
        if (reply.iStatus != 200) throw std::runtime_error("page refused: " + reply.strBody);
        pages.push_back(Body(reply));
        next = pages.back().Has("@odata.nextLink")
                   ? Target(pages.back()["@odata.nextLink"].ToString())
                   : "";
    }
    return pages;
}

std::vector<int> PageSizes(const std::vector<Json>& pages) {
    std::vector<int> sizes;
    for (const Json& page : pages) sizes.push_back(page["value"].GetArraySize());
    return sizes;
}

// "name" of each entry of the pages, with "-" before a deleted one.
std::vector<std::string> Names(const std::vector<Json>& pages) {
    std::vector<std::string> names;
    for (const Json& page : pages) {
        for (int i = 0; i < page["value"].GetArraySize(); ++i) {
            Json entry = page["value"][i];
            names.push_back((entry.Has("deleted") ? "-" : "") + entry["name"].ToString());
        }
    }
    return names;
}

// `count` files named f0000, f0001, ... in `parent`; their ids.
std::vector<std::string> CreateFiles(FakeService& fake, const std::string& parent, int count) {
    Json items(Json::Array);
    for (int i = 0; i < count; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%04d", i);
        Json rule;
        rule.AddObject("name", Json(std::string(name)));
        rule.AddObject("content", Json(std::string("x")));
        items.ArrayAdd(rule);
    }
    Json rule;
    rule.AddObject("parent", Json(parent));
    rule.AddObject("items", items);
    Json ids = fake.Control("onedrive/create", rule.ToJsonString(false));
    std::vector<std::string> found;
    for (int i = 0; i < ids.GetArraySize(); ++i) found.push_back(ids[i].ToString());
    return found;
}

// The fake refuses what the service refuses, with the service's error resource, and a
// refused request changes nothing.
TEST_F(OneDriveFakeTest, RefusesWhatTheServiceRefuses) {
    const std::string token = AccessToken();
    const std::string docs = CreateFolder("Docs");
    const std::string inner = CreateFolder("Inner", docs);
    const std::string note = CreateFile("note.txt", "x", docs);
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
        {"path through a file", "GET", "/v1.0/me/drive/root:/Docs/note.txt/x", token, "", 404,
         "itemNotFound"},
        {"path below an unknown item", "GET", std::string(kItems) + "nope:/Docs:/children", token,
         "", 404, "itemNotFound"},
        {"empty path segment", "GET", "/v1.0/me/drive/root:/Docs//note.txt:", token, "", 400,
         "invalidRequest"},
        {"path name not UTF-8", "DELETE", "/v1.0/me/drive/root:/%FF:", token, "", 400,
         "invalidRequest"},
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
        {"children of a file", "GET", kItems + note + "/children", token, "", 400,
         "invalidRequest"},
        {"page of no entries", "GET", kItems + docs + "/children?$top=0", token, "", 400,
         "invalidRequest"},
        {"page size not a number", "GET", kItems + docs + "/children?$top=ten", token, "", 400,
         "invalidRequest"},
        {"skip token never given", "GET", kItems + docs + "/children?$skiptoken=abc", token, "",
         400, "invalidRequest"},
        {"delta of a folder", "GET", kItems + docs + "/delta", token, "", 400, "invalidRequest"},
        {"delta without a token", "GET", "/v1.0/me/drive/root/delta", "", "", 401,
         "InvalidAuthenticationToken"},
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
    // Graph's own text, whatever address the fake was reached at.
    EXPECT_EQ(user["@odata.context"].ToString(),
              "https://graph.microsoft.com/v1.0/$metadata#users/$entity");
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
    const std::string qxor = Get_File_QXor_Hash(local);
    const std::string sha1 = Get_File_Sha1_Hash(local);
    const std::string emptyQxor = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string emptySha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    struct Case {
        const char* type;
        bool sha1Hash;  // what onedrive/drive was told
        std::string hashes;
        std::string emptyHashes;
    };
    auto both = [](const std::string& q, const std::string& s) {
        return "{\"quickXorHash\":\"" + q + "\",\"sha1Hash\":\"" + s + "\"}";
    };
    auto only = [](const std::string& q) { return "{\"quickXorHash\":\"" + q + "\"}"; };
    const Case cases[] = {
        {"personal", true, both(qxor, sha1), both(emptyQxor, emptySha1)},
        // As the service now answers for personal drives.
        {"personal", false, only(qxor), only(emptyQxor)},
        // Business drives never give SHA-1.
        {"business", true, only(qxor), only(emptyQxor)},
        {"documentLibrary", true, only(qxor), only(emptyQxor)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.sha1Hash ? "" : " without SHA-1"));
        SetDriveType(c.type);
        SetDrive(c.sha1Hash ? R"({"sha1Hash": true})" : R"({"sha1Hash": false})");
        Json item = Body(Graph(*fake, "GET", kItems + file, token));
        EXPECT_EQ(item["size"].ToInt64(), 700);
        EXPECT_EQ(item["file"]["hashes"].ToJsonString(false),
                  Json::ParseString(c.hashes).ToJsonString(false));
        EXPECT_EQ(
            Body(Graph(*fake, "GET", kItems + empty, token))["file"]["hashes"].ToJsonString(false),
            Json::ParseString(c.emptyHashes).ToJsonString(false));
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

// Children come in pages of "$top" (a "top" without "$" is not the documented option: it
// gets the default size, without a warning), behind opaque next links; the paging control shrinks
// pages and puts empty pages that still carry a next link at the start, in the middle and at the
// end.
TEST_F(OneDriveFakeTest, PagesChildren) {
    const std::string token = AccessToken();
    const std::string folder = CreateFolder("Big");
    const std::vector<std::string> ids = CreateFiles(*fake, folder, 450);
    const std::string children = kItems + folder + "/children";

    std::vector<Json> pages = Pages(*fake, children + "?$top=200", token);
    EXPECT_EQ(PageSizes(pages), (std::vector<int>{200, 200, 50}));
    const std::string link = pages[0]["@odata.nextLink"].ToString();
    EXPECT_EQ(Target(link).rfind(children + "?$top=200&$skiptoken=", 0), 0u) << link;
    std::vector<std::string> listed;
    for (const Json& page : pages) {
        EXPECT_FALSE(page["value"][0].Has("@odata.context"));
        for (int i = 0; i < page["value"].GetArraySize(); ++i) {
            listed.push_back(page["value"][i]["id"].ToString());
        }
    }
    EXPECT_EQ(listed, ids);

    EXPECT_EQ(PageSizes(Pages(*fake, children + "?top=1000", token)),
              (std::vector<int>{200, 200, 50}));
    EXPECT_EQ(fake->Control("onedrive/warnings").GetArraySize(), 0);

    SetPaging(100, {0, 2, 5});
    EXPECT_EQ(PageSizes(Pages(*fake, children + "?$top=1000", token)),
              (std::vector<int>{0, 100, 100, 0, 100, 100, 50, 0}));
    SetPaging(0);
    pages = Pages(*fake, children, token);
    EXPECT_EQ(PageSizes(pages), (std::vector<int>{200, 200, 50}));
    // A listing of an empty folder is one empty page.
    EXPECT_EQ(PageSizes(Pages(*fake, kItems + CreateFolder("Empty") + "/children", token)),
              (std::vector<int>{0}));
}

// The delta feed: "latest" gives no items and a delta link; the link then gives what changed
// since, each item once as it is now, deleted ones with the deleted facet, and the folders
// whose children changed; a pass ends with a new delta link.
TEST_F(OneDriveFakeTest, FollowsTheDeltaFeed) {
    const std::string token = AccessToken();
    const std::string folder = CreateFolder("Docs");
    const std::vector<std::string> ids = CreateFiles(*fake, folder, 3);
    const std::string root = "/v1.0/me/drive/root/delta";

    // The whole drive, each folder before what it holds.
    EXPECT_EQ(Names(Pages(*fake, root + "?$top=2", token)),
              (std::vector<std::string>{"root", "Docs", "f0000", "f0001", "f0002"}));
    std::vector<Json> pages = Pages(*fake, root + "?token=latest", token);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["value"].GetArraySize(), 0);
    std::string link = Target(pages[0]["@odata.deltaLink"].ToString());
    EXPECT_EQ(link.rfind(root + "?token=", 0), 0u) << link;
    // The items' address form names the same feed.
    EXPECT_EQ(Target(Pages(*fake, std::string(kItems) + "root/delta?token=latest",
                           token)[0]["@odata.deltaLink"]
                         .ToString()),
              link);

    fake->Control("onedrive/edit", R"({"id": ")" + ids[1] + R"(", "content": "changed"})");
    fake->Control("onedrive/delete", R"({"id": ")" + ids[2] + "\"}");
    CreateFile("new.txt", "n");
    pages = Pages(*fake, link + "&$top=2", token);
    EXPECT_EQ(Names(pages),
              (std::vector<std::string>{"f0001", "-f0002", "Docs", "new.txt", "root"}));
    EXPECT_EQ(PageSizes(pages), (std::vector<int>{2, 2, 1}));
    EXPECT_EQ(Target(pages[0]["@odata.nextLink"].ToString()).find("$top=2"), root.size() + 1);
    Json deleted = pages[0]["value"][1];
    EXPECT_EQ(deleted["id"].ToString(), ids[2]);
    EXPECT_EQ(deleted["parentReference"]["id"].ToString(), folder);
    EXPECT_TRUE(pages[0]["value"][0].Has("@microsoft.graph.downloadUrl"));
    for (size_t i = 0; i + 1 < pages.size(); ++i) EXPECT_FALSE(pages[i].Has("@odata.deltaLink"));
    const std::string next = Target(pages.back()["@odata.deltaLink"].ToString());
    std::vector<Json> quiet = Pages(*fake, next, token);
    EXPECT_EQ(PageSizes(quiet), (std::vector<int>{0}));
    EXPECT_EQ(Target(quiet[0]["@odata.deltaLink"].ToString()), next);

    // Empty pages with a next link inside a pass, as for children.
    fake->Control("onedrive/edit", R"({"id": ")" + ids[0] + R"(", "content": "again"})");
    SetPaging(1, {0, 1, 2});
    EXPECT_EQ(PageSizes(Pages(*fake, next, token)), (std::vector<int>{0, 1, 0, 1, 0}));
}

// The feed's refusals: a token it never gave, and every token given before an expiry, which
// answers 410 resyncRequired and names a fresh enumeration; the repeat control answers the
// same items under new addresses.
TEST_F(OneDriveFakeTest, ExpiresAndRepeatsDeltaPages) {
    const std::string token = AccessToken();
    const std::string id = CreateFile("a.txt", "a");
    const std::string root = "/v1.0/me/drive/root/delta";
    const std::string link =
        Target(Pages(*fake, root + "?token=latest", token)[0]["@odata.deltaLink"].ToString());

    fake->Control("onedrive/edit", R"({"id": ")" + id + R"(", "content": "b"})");
    EXPECT_EQ(DeltaControl(R"({"repeat": 6})")["repeat"].ToInt(), 6);
    std::vector<Json> pages = Pages(*fake, link, token);
    ASSERT_EQ(pages.size(), 7u);
    std::set<std::string> addresses;
    for (const Json& page : pages) {
        EXPECT_EQ(page["value"].ToJsonString(false), pages[0]["value"].ToJsonString(false));
        if (page.Has("@odata.nextLink")) addresses.insert(page["@odata.nextLink"].ToString());
    }
    EXPECT_EQ(addresses.size(), 6u);
    EXPECT_EQ(Names(pages).front(), "a.txt");

    const std::string midPass =
        Target(Pages(*fake, root + "?$top=1", token)[0]["@odata.nextLink"].ToString());
    DeltaControl(R"({"expire": true})");
    for (const std::string& stale : {link, midPass}) {
        FakeService::Reply gone = Graph(*fake, "GET", stale, token);
        ASSERT_EQ(gone.iStatus, 410) << gone.strBody;
        EXPECT_EQ(Body(gone)["error"]["code"].ToString(), "resyncRequired");
        EXPECT_EQ(Target(gone.mapHeaders["location"]).rfind(root, 0), 0u);
    }
    FakeService::Reply forged = Graph(*fake, "GET", root + "?token=forged", token);
    EXPECT_EQ(forged.iStatus, 400);
    EXPECT_EQ(Body(forged)["error"]["message"].ToString(), "Bad Argument");
    // A link given after the expiry works.
    EXPECT_EQ(PageSizes(Pages(*fake, root + "?token=latest", token)), (std::vector<int>{0}));
}

// Content comes from the item's download address, which needs no token: whole, or one
// range with 206; the core's faults cut the body, ignore the range or throttle with the
// service's body; an address made for earlier content still serves the present one, while
// one that the fake never gave is refused.
TEST_F(OneDriveFakeTest, ServesContentByItsDownloadAddress) {
    const std::string token = AccessToken();
    Json item = Create(R"({"name": "d.bin", "size": 5000, "seed": 3})");
    const std::string id = item["id"].ToString();
    const std::string url = item["@microsoft.graph.downloadUrl"].ToString();
    EXPECT_EQ(Target(url).rfind("/_download/", 0), 0u) << url;
    FakeService::Reply whole = fake->Call("GET", Target(url));
    ASSERT_EQ(whole.iStatus, 200);
    ASSERT_EQ(whole.strBody.size(), 5000u);
    FakeService::Reply redirect = Graph(*fake, "GET", kItems + id + "/content", token);
    EXPECT_EQ(redirect.iStatus, 302);
    EXPECT_EQ(Target(redirect.mapHeaders["location"]), Target(url));

    struct Case {
        const char* name;
        std::string fault;
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    const std::string dl = R"("path_prefix": "/_download/")";
    const Case cases[] = {
        {"open range", "", "bytes=1000-", 206, whole.strBody.substr(1000), "bytes 1000-4999/5000"},
        {"closed range", "", "bytes=10-19", 206, whole.strBody.substr(10, 10), "bytes 10-19/5000"},
        {"range past the end", "", "bytes=5000-", 416, "", "bytes */5000"},
        {"cut after 1000 bytes", "{" + dl + R"(, "drop_after": 1000})", "", 200,
         whole.strBody.substr(0, 1000), ""},
        {"range ignored", "{" + dl + R"(, "ignore_range": true})", "bytes=1000-", 200,
         whole.strBody, ""},
        {"a same-length wrong body",
         "{" + dl + R"(, "status": 200, "body": ")" + std::string(5000, 'w') + "\"}", "", 200,
         std::string(5000, 'w'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fault.empty()) fake->AddFault(c.fault);
        std::vector<std::string> headers;
        if (!c.range.empty()) headers.push_back("Range: " + c.range);
        FakeService::Reply reply = fake->Call("GET", Target(url), "", headers);
        EXPECT_EQ(reply.iStatus, c.status);
        EXPECT_EQ(reply.strBody, c.body);
        EXPECT_EQ(reply.mapHeaders["content-range"], c.contentRange);
    }

    Throttle("{" + dl + R"(, "retry_after": 3})");
    FakeService::Reply throttled = fake->Call("GET", Target(url), "", {"Range: bytes=1000-"});
    EXPECT_EQ(throttled.iStatus, 429);
    EXPECT_EQ(Body(throttled)["error"]["code"].ToString(), "activityLimitReached");

    // Another client's content: the old address gives the new bytes, a new address is made.
    fake->Control("onedrive/edit", R"({"id": ")" + id + R"(", "content": "new"})");
    EXPECT_EQ(fake->Call("GET", Target(url)).strBody, "new");
    EXPECT_NE(Item(id)["@microsoft.graph.downloadUrl"].ToString(), url);
    std::string forged = Target(url);
    forged.insert(forged.find("tempauth=") + 9, "0");
    EXPECT_EQ(fake->Call("GET", forged).iStatus, 404);
    EXPECT_EQ(Graph(*fake, "GET", kItems + CreateFolder("F") + "/content", token).iStatus, 400);

    // A token sent to the address is noted: it authorises itself.
    EXPECT_EQ(Graph(*fake, "GET", Target(url), token).iStatus, 200);
    EXPECT_EQ(fake->Control("onedrive/warnings", R"({"clear": true})").GetArraySize(), 1);
}

// A session made for `name` in the root; its upload address as a path of the fake.
std::string OpenSession(FakeService& fake, const std::string& token, const std::string& name,
                        const std::string& body = "{}") {
    FakeService::Reply made = Graph(
        fake, "POST", std::string(kItems) + "root:/" + name + ":/createUploadSession", token, body);
    if (made.iStatus != 200) throw std::runtime_error("session refused: " + made.strBody);
    Json session = Body(made);
    if (session["nextExpectedRanges"].ToJsonString(false) != "[ \"0-\" ]") {
        throw std::runtime_error("a new session expects more than the start: " + made.strBody);
    }
    return Target(session["uploadUrl"].ToString());
}

// One fragment of `total` bytes from `start`, of `size` bytes of `fill`, without a token.
FakeService::Reply Fragment(FakeService& fake, const std::string& upload, int64_t start,
                            int64_t size, int64_t total, char fill = 'u') {
    return fake.Call("PUT", upload, std::string(static_cast<size_t>(size), fill),
                     {"Content-Range: bytes " + std::to_string(start) + "-" +
                      std::to_string(start + size - 1) + "/" + std::to_string(total)});
}

// Fragments are refused as the documentation says: a token sent to the upload address, a
// request of 60 MiB or more, a fragment that does not end the file and is no multiple of
// 320 KiB, a range that does not start where the session stands, a header that does not
// match the body or the session's size. The largest fragment that keeps both size rules
// is taken, and a refused fragment stores nothing.
TEST_F(OneDriveFakeTest, RefusesFragmentsAsTheServiceDoes) {
    const std::string token = AccessToken();
    const std::string upload = OpenSession(*fake, token, "big.bin");
    constexpr int64_t kUnit = 327680;
    constexpr int64_t kLargest = 191 * kUnit;  // 62,586,880
    constexpr int64_t kSixty = 60 * 1024 * 1024;
    constexpr int64_t kTotal = kSixty + 1;
    const std::string range =
        "Content-Range: bytes 0-" + std::to_string(kUnit - 1) + "/" + std::to_string(kTotal);
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int64_t size;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {"token sent", {range, "Authorization: Bearer " + token}, kUnit, 401, "unauthenticated"},
        {"no Content-Range", {}, kUnit, 400, "invalidRequest"},
        {"range longer than the body", {range}, kUnit - 1, 400, "invalidRequest"},
        {"sixty MiB",
         {"Content-Range: bytes 0-" + std::to_string(kSixty - 1) + "/" + std::to_string(kTotal)},
         kSixty,
         413,
         "invalidRequest"},
        {"not a multiple of 320 KiB",
         {"Content-Range: bytes 0-" + std::to_string(kUnit) + "/" + std::to_string(kTotal)},
         kUnit + 1,
         400,
         "invalidRequest"},
        {"not at the start",
         {"Content-Range: bytes 327680-655359/" + std::to_string(kTotal)},
         kUnit,
         416,
         "invalidRange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService::Reply reply =
            fake->Call("PUT", upload, std::string(static_cast<size_t>(c.size), 'u'), c.headers);
        ASSERT_EQ(reply.iStatus, c.status) << reply.strBody;
        EXPECT_EQ(Body(reply)["error"]["code"].ToString(), c.code);
    }
    Json state = Body(fake->Call("GET", upload));
    EXPECT_EQ(state["nextExpectedRanges"].ToJsonString(false), "[ \"0-\" ]");

    FakeService::Reply first = Fragment(*fake, upload, 0, kLargest, kTotal);
    ASSERT_EQ(first.iStatus, 202) << first.strBody;
    EXPECT_EQ(Body(first)["nextExpectedRanges"].ToJsonString(false), "[ \"62586880-\" ]");
    EXPECT_FALSE(Body(first)["expirationDateTime"].ToString().empty());
    EXPECT_EQ(Fragment(*fake, upload, 0, kUnit, kTotal).iStatus, 416);
    EXPECT_EQ(Fragment(*fake, upload, kLargest + kUnit, kTotal - kLargest - kUnit, kTotal).iStatus,
              416);
    EXPECT_EQ(Fragment(*fake, upload, kLargest, kTotal - kLargest, kTotal + 1).iStatus, 400);
    EXPECT_EQ(
        Body(fake->Call("GET", upload, "", {"Authorization: Bearer " + token}))["error"]["code"]
            .ToString(),
        "unauthenticated");

    FakeService::Reply last = Fragment(*fake, upload, kLargest, kTotal - kLargest, kTotal, 'v');
    ASSERT_EQ(last.iStatus, 201) << last.strBody.substr(0, 300);
    Json item = Body(last);
    EXPECT_EQ(item["size"].ToInt64(), kTotal);
    Json content = Content(item["id"].ToString());
    EXPECT_EQ(content["size"].ToInt64(), kTotal);
    ContentHash sha1(ContentHash::Kind::SHA1);
    const std::string head(kLargest, 'u');
    const std::string tail(kTotal - kLargest, 'v');
    sha1.Update(head.data(), head.size());
    sha1.Update(tail.data(), tail.size());
    std::string expected = sha1.Text();
    for (char& c : expected) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(content["sha1"].ToString(), expected);
    // Done: the address is gone.
    EXPECT_EQ(fake->Call("GET", upload).iStatus, 404);

    // Fragments are logged with their headers; a large one's body is not kept whole.
    Json log = fake->Requests();
    const int lastIndex = log.GetArraySize() - 2;
    EXPECT_EQ(Header(log[lastIndex], "Content-Range"), "bytes 62586880-62914560/62914561");
    EXPECT_EQ(Header(log[lastIndex], "Authorization"), "");
    EXPECT_EQ(fake->RequestBody(lastIndex), tail);
    int largest = -1;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (Header(log[i], "Content-Range") == "bytes 0-62586879/62914561") largest = i;
    }
    ASSERT_GE(largest, 0);
    EXPECT_EQ(log[largest]["body_size"].ToInt64(), kLargest);
    EXPECT_TRUE(fake->RequestBody(largest).empty());
}

// Small uploads by path and by id with the conflict behaviours; sessions that end with 201
// or 200 as the control says, with the session's times or the fake's, that meet a name
// taken meanwhile at the last byte, and that are cancelled or expire.
TEST_F(OneDriveFakeTest, UploadsWholeOrThroughSessions) {
    const std::string token = AccessToken();
    const std::string put = std::string(kItems) + "root:/small.txt:/content";
    FakeService::Reply made = Graph(*fake, "PUT", put, token, "hello");
    ASSERT_EQ(made.iStatus, 201) << made.strBody;
    const std::string id = Body(made)["id"].ToString();
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {"taken under fail", "PUT", put + "?@microsoft.graph.conflictBehavior=fail", "x", 409,
         "nameAlreadyExists"},
        {"replaced by default", "PUT", put, "", 200, ""},
        {"renamed", "PUT", put + "?@microsoft.graph.conflictBehavior=rename", "r", 201, ""},
        {"by id", "PUT", kItems + id + "/content", "abc", 200, ""},
        {"missing parent", "PUT", std::string(kItems) + "nope:/a.txt:/content", "a", 404,
         "itemNotFound"},
        {"missing item", "PUT", std::string(kItems) + "nope/content", "a", 404, "itemNotFound"},
        {"bad name", "PUT", std::string(kItems) + "root:/a%3Ab:/content", "a", 400,
         "invalidRequest"},
        {"folder as the item", "PUT", kItems + CreateFolder("F") + "/content", "a", 400,
         "invalidRequest"},
        {"session for a taken name", "POST",
         std::string(kItems) + "root:/small.txt:/createUploadSession", "{}", 409,
         "nameAlreadyExists"},
        {"session in a missing folder", "POST",
         std::string(kItems) + "nope:/a.txt:/createUploadSession", "{}", 404, "itemNotFound"},
        {"session over the quota", "POST", std::string(kItems) + "root:/a.txt:/createUploadSession",
         R"({"item": {"fileSize": 5000000000}})", 507, "quotaLimitReached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService::Reply reply = Graph(*fake, c.method, c.target, token, c.body);
        ASSERT_EQ(reply.iStatus, c.status) << reply.strBody;
        if (!c.code.empty()) {
            EXPECT_EQ(Body(reply)["error"]["code"].ToString(), c.code);
        }
    }
    EXPECT_EQ(Item(id)["size"].ToInt64(), 3);
    EXPECT_EQ(Body(Graph(*fake, "GET", std::string(kItems) + "root/children", token))["value"]
                  .GetArraySize(),
              3);

    // New content for an existing file through a session: 200, with the session's times.
    const std::string times =
        R"({"item": {"fileSystemInfo": {"createdDateTime": "2020-01-02T03:04:05Z", )"
        R"("lastModifiedDateTime": "2021-02-03T04:05:06Z"}}})";
    FakeService::Reply opened =
        Graph(*fake, "POST", kItems + id + "/createUploadSession", token, times);
    ASSERT_EQ(opened.iStatus, 200) << opened.strBody;
    FakeService::Reply updated =
        Fragment(*fake, Target(Body(opened)["uploadUrl"].ToString()), 0, 4, 4);
    ASSERT_EQ(updated.iStatus, 200) << updated.strBody;
    EXPECT_EQ(Body(updated)["id"].ToString(), id);
    EXPECT_EQ(Body(updated)["fileSystemInfo"]["lastModifiedDateTime"].ToString(),
              "2021-02-03T04:05:06Z");
    EXPECT_EQ(Body(updated)["fileSystemInfo"]["createdDateTime"].ToString(),
              "2020-01-02T03:04:05Z");

    // The final status and the times as the control says.
    UploadControl(R"({"final_status": 200, "keep_file_system_info": false})");
    FakeService::Reply chosen = Fragment(*fake, OpenSession(*fake, token, "a.bin", times), 0, 1, 1);
    ASSERT_EQ(chosen.iStatus, 200);
    EXPECT_EQ(Body(chosen)["fileSystemInfo"]["lastModifiedDateTime"].ToString(),
              "2025-06-15T15:06:40Z");
    UploadControl(R"({"final_status": null, "keep_file_system_info": true})");

    // A name taken meanwhile: 409 at the last byte, with the code the control names; the
    // fragment is not kept, and the session is there until it is cancelled.
    UploadControl(R"({"conflict_code": "upload_name_conflict"})");
    const std::string upload = OpenSession(*fake, token, "late.bin");
    ASSERT_EQ(Fragment(*fake, upload, 0, 327680, 327681).iStatus, 202);
    CreateFile("LATE.bin", "other");
    FakeService::Reply conflict = Fragment(*fake, upload, 327680, 1, 327681);
    ASSERT_EQ(conflict.iStatus, 409) << conflict.strBody;
    EXPECT_EQ(Body(conflict)["error"]["code"].ToString(), "upload_name_conflict");
    EXPECT_EQ(Body(fake->Call("GET", upload))["nextExpectedRanges"].ToJsonString(false),
              "[ \"327680-\" ]");
    EXPECT_EQ(fake->Call("DELETE", upload).iStatus, 204);
    EXPECT_EQ(fake->Call("DELETE", upload).iStatus, 404);
    EXPECT_EQ(Fragment(*fake, upload, 327680, 1, 327681).iStatus, 404);

    // Expired sessions are gone, as are unknown addresses.
    const std::string expiring = OpenSession(*fake, token, "e.bin");
    EXPECT_EQ(UploadControl()["sessions"].GetArraySize(), 1);
    UploadControl(R"({"expire": true})");
    EXPECT_EQ(UploadControl()["sessions"].GetArraySize(), 0);
    EXPECT_EQ(Fragment(*fake, expiring, 0, 1, 1).iStatus, 404);
    EXPECT_EQ(fake->Call("GET", "/_upload/unknown").iStatus, 404);
    const std::string timed = OpenSession(*fake, token, "t.bin");
    SetFakeNow(kNow + 16 * 60);
    EXPECT_EQ(Fragment(*fake, timed, 0, 1, 1).iStatus, 404);
}

// Versions: one per content change, newest first with the times the item had; a PATCH of
// the times adds one where the control says (business drives by default); a version but
// the current one can be deleted.
TEST_F(OneDriveFakeTest, KeepsVersions) {
    const std::string token = AccessToken();
    const auto versions = [&](const std::string& id) {
        FakeService::Reply reply = Graph(*fake, "GET", kItems + id + "/versions", token);
        if (reply.iStatus != 200) throw std::runtime_error("versions refused: " + reply.strBody);
        std::vector<std::string> found;
        Json value = Body(reply)["value"];
        for (int i = 0; i < value.GetArraySize(); ++i) {
            found.push_back(value[i]["id"].ToString() + " " +
                            value[i]["lastModifiedDateTime"].ToString() + " " +
                            std::to_string(value[i]["size"].ToInt64()));
        }
        return found;
    };
    const std::string patch =
        R"({"fileSystemInfo": {"lastModifiedDateTime": "2001-01-01T00:00:00Z"}})";
    SetDriveType("business");
    const std::string id = CreateFile("v.txt", "one");
    SetFakeNow(kNow + 60);
    ASSERT_EQ(Graph(*fake, "PUT", kItems + id + "/content", token, "second").iStatus, 200);
    ASSERT_EQ(Graph(*fake, "PATCH", kItems + id, token, patch).iStatus, 200);
    EXPECT_EQ(versions(id),
              (std::vector<std::string>{"3.0 2001-01-01T00:00:00Z 6", "2.0 2025-06-15T15:07:40Z 6",
                                        "1.0 2025-06-15T15:06:40Z 3"}));
    VersionsControl(R"({"patch_adds_version": false})");
    ASSERT_EQ(Graph(*fake, "PATCH", kItems + id, token, patch).iStatus, 200);
    EXPECT_EQ(versions(id).size(), 3u);

    struct Case {
        const char* name;
        std::string version;
        int status;
    };
    const Case cases[] = {
        {"the current one", "3.0", 403},
        {"an older one", "2.0", 204},
        {"one deleted before", "2.0", 404},
        {"an unknown one", "9.0", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Graph(*fake, "DELETE", kItems + id + "/versions/" + c.version, token).iStatus,
                  c.status);
    }
    EXPECT_EQ(versions(id), (std::vector<std::string>{"3.0 2001-01-01T00:00:00Z 6",
                                                      "1.0 2025-06-15T15:06:40Z 3"}));

    // Personal drives keep content versions too, under GUID ids, and by default a PATCH
    // adds none there.
    SetDriveType("personal");
    VersionsControl(R"({"patch_adds_version": null})");
    const std::string own = CreateFile("p.txt", "one");
    ASSERT_EQ(Graph(*fake, "PATCH", kItems + own, token, patch).iStatus, 200);
    const std::vector<std::string> personal = versions(own);
    ASSERT_EQ(personal.size(), 1u);
    EXPECT_EQ(personal[0].find(' '), 36u);
    EXPECT_EQ(Graph(*fake, "GET", kItems + CreateFolder("F") + "/versions", token).iStatus, 400);
}

}  // namespace

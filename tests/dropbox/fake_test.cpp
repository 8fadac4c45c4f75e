#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "dropbox_fixture.h"
#include "net/http_client.h"

namespace {

class DropboxFakeTest : public DropboxTest {
  protected:
    std::function<FakeService::Reply(const std::string&)> Continue(const std::string& token) {
        return [this, token](const std::string& body) {
            return Rpc("files/list_folder/continue", body, token);
        };
    }
};

constexpr const char* kPlainType = "text/plain; charset=utf-8";

Json Body(const FakeService::Reply& reply) {
    return Json::ParseString(reply.strBody);
}

std::string Summary(const FakeService::Reply& reply) {
    return Body(reply)["error_summary"].ToString();
}

std::string PathRoot(const std::string& rootJson) {
    return "Dropbox-API-Path-Root: " + rootJson;
}

// POST /oauth2/token with the client's credentials and `fields`.
FakeService::Reply TokenGrant(FakeService& fake,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
    HttpClient client(fake.Url("/oauth2/token"));
    client.AddPostFormString("client_id", DropboxFakeClient::kClientId);
    client.AddPostFormString("client_secret", DropboxFakeClient::kSecret);
    for (const auto& [name, value] : fields) client.AddPostFormString(name, value);
    client.Perform();
    return {client.GetHttpCode(), client.GetStringResponse(), {}};
}

// Every page of a listing from `first` on, following "has_more" through `next`, which
// sends a continue body.
std::vector<Json> Pages(const FakeService::Reply& first,
                        const std::function<FakeService::Reply(const std::string&)>& next) {
    std::vector<Json> pages{Body(first)};
    while (pages.back()["has_more"].ToBoolean()) {
        Json cursor;
        cursor.AddObject("cursor", pages.back()["cursor"]);
        FakeService::Reply reply = next(cursor.ToJsonString(false));
        EXPECT_EQ(reply.iStatus, 200) << reply.strBody;
        if (reply.iStatus != 200) break;
        pages.push_back(Body(reply));
    }
    return pages;
}

std::vector<std::string> Tagged(const Json& entries) {
    std::vector<std::string> found;
    for (int i = 0; i < entries.GetArraySize(); ++i) {
        found.push_back(entries[i][".tag"].ToString() + " " +
                        entries[i]["path_display"].ToString());
    }
    return found;
}

std::string ContinueBody(const Json& page) {
    Json cursor;
    cursor.AddObject("cursor", page["cursor"]);
    return cursor.ToJsonString(false);
}

}  // namespace

// The token replies follow the access the authorisation asked for.
TEST_F(DropboxFakeTest, TokenRepliesFollowTheAccessAsked) {
    struct Case {
        const char* accessType;
        bool longLived;
        bool hasRefresh;
        bool hasExpiry;
    };
    for (const Case& c : {Case{"offline", false, true, true}, Case{"online", false, false, true},
                          Case{"offline", true, false, false}}) {
        SCOPED_TRACE(std::string(c.accessType) + (c.longLived ? " long-lived" : ""));
        IssueLongLivedTokens(c.longLived);
        Json reply = Json::ParseString(DropboxFakeTokenReply(*fake, c.accessType));
        EXPECT_EQ(reply.Has("refresh_token"), c.hasRefresh);
        EXPECT_EQ(reply.Has("expires_in"), c.hasExpiry);
        if (c.hasExpiry) {
            EXPECT_EQ(reply["expires_in"].ToInt(), 14400);
        }
        EXPECT_EQ(reply["token_type"].ToString(), "bearer");
        EXPECT_EQ(reply["account_id"].ToString(), SetAccount("{}")["account_id"].ToString());
    }
}

// The browser's step: the redirect carries a code for the asked access and the state.
TEST_F(DropboxFakeTest, AuthorisationRedirectCarriesCodeAndState) {
    HttpClient client(fake->Url("/oauth2/authorize"));
    client.AddQueryString("response_type", "code");
    client.AddQueryString("client_id", kClientId);
    client.AddQueryString("redirect_uri", kRedirect);
    client.AddQueryString("state", "s1");
    client.AddQueryString("token_access_type", "offline");
    client.Perform();
    ASSERT_EQ(client.GetHttpCode(), 302);
    const std::string location = client.mapResponseHeader["Location"];
    ASSERT_EQ(location.rfind(std::string(kRedirect) + "?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=s1"), std::string::npos);
    const std::string code = location.substr(location.find("code=") + 5,
                                             location.find('&') - location.find("code=") - 5);
    FakeService::Reply reply = TokenGrant(
        *fake, {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirect}});
    ASSERT_EQ(reply.iStatus, 200) << reply.strBody;
    EXPECT_TRUE(Body(reply).Has("refresh_token"));
    // A code is good once.
    reply = TokenGrant(
        *fake, {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirect}});
    EXPECT_EQ(reply.iStatus, 400);
    EXPECT_EQ(Body(reply)["error"].ToString(), "invalid_grant");
}

// Short-lived tokens expire on the fake's clock; the refresh grant gives a new one; a
// revoked token takes its refresh token with it.
TEST_F(DropboxFakeTest, TokensExpireRefreshAndRevoke) {
    SetTokenLifetime(10);
    Json tokens = Json::ParseString(DropboxFakeTokenReply(*fake));
    const std::string access = tokens["access_token"].ToString();
    EXPECT_EQ(Rpc("users/get_space_usage", "", access).iStatus, 200);
    Advance(std::chrono::seconds(10));
    FakeService::Reply expired = Rpc("users/get_space_usage", "", access);
    EXPECT_EQ(expired.iStatus, 401);
    EXPECT_EQ(Summary(expired), "expired_access_token/...");

    FakeService::Reply refreshed = TokenGrant(
        *fake,
        {{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"].ToString()}});
    ASSERT_EQ(refreshed.iStatus, 200) << refreshed.strBody;
    EXPECT_FALSE(Body(refreshed).Has("refresh_token"));
    EXPECT_EQ(Body(refreshed)["expires_in"].ToInt(), 10);
    EXPECT_EQ(Refreshes(), 1);
    const std::string fresh = Body(refreshed)["access_token"].ToString();
    EXPECT_EQ(Rpc("users/get_space_usage", "", fresh).iStatus, 200);

    EXPECT_EQ(Rpc("auth/token/revoke", "", fresh).strBody, "null");
    FakeService::Reply revoked = Rpc("users/get_space_usage", "", fresh);
    EXPECT_EQ(revoked.iStatus, 401);
    EXPECT_EQ(Summary(revoked), "invalid_access_token/...");
    refreshed = TokenGrant(*fake, {{"grant_type", "refresh_token"},
                                   {"refresh_token", tokens["refresh_token"].ToString()}});
    EXPECT_EQ(refreshed.iStatus, 400);
    EXPECT_EQ(Body(refreshed)["error"].ToString(), "invalid_grant");

    // The older kind never expires.
    IssueLongLivedTokens();
    const std::string lasting = DropboxFakeAccessToken(*fake);
    Advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(Rpc("users/get_space_usage", "", lasting).iStatus, 200);
}

// What the service refuses before it runs an endpoint, with its plain-text replies.
TEST_F(DropboxFakeTest, RefusesMalformedRequestsInPlainText) {
    const std::string token = AccessToken();
    struct Case {
        const char* route;
        const char* body;
        const char* contentType;
        const char* reason;
    };
    const Case cases[] = {
        {"users/get_current_account", "null", "text/plain",
         "Bad HTTP \"Content-Type\" header: \"text/plain\".  Expecting one of "
         "\"application/json\", \"application/json; charset=utf-8\", "
         "\"text/plain; charset=dropbox-cors-hack\"."},
        {"files/list_folder", "{\"path\": \"\"", "application/json",
         "request body: could not decode input as JSON"},
        {"files/list_folder", "{\"path\": \"\", \"deep\": true}", "application/json",
         "request body: unknown field 'deep'"},
        {"files/list_folder", "{\"path\": \"/\"}", "application/json",
         "request body: path: Specify the root folder as an empty string rather than as "
         "\"/\"."},
        {"files/list_folder", "{\"recursive\": true}", "application/json",
         "request body: missing required field 'path'"},
        {"files/list_folder", "{\"path\": \"\", \"limit\": 2001}", "application/json",
         "request body: limit: 2001 is not within range [1, 2000]"},
        {"users/get_space_usage", "{}", "application/json",
         "request body: expected null, got value"},
        {"files/list_folder/continue", "{\"cursor\": \"AAFforged\"}", "application/json",
         "Invalid \"cursor\" parameter: 'AAFforged'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FakeService::Reply reply = Rpc(c.route, c.body, token, c.contentType);
        EXPECT_EQ(reply.iStatus, 400);
        EXPECT_EQ(reply.mapHeaders["content-type"], kPlainType);
        EXPECT_EQ(reply.strBody,
                  std::string("Error in call to API function \"") + c.route + "\": " + c.reason);
    }
    // The cross-origin form and a JSON charset are accepted.
    EXPECT_EQ(Rpc("users/get_space_usage", "null", token, "text/plain; charset=dropbox-cors-hack")
                  .iStatus,
              200);
    EXPECT_EQ(Rpc("files/list_folder", "{\"path\": \"\"}", token, "application/json; charset=utf-8")
                  .iStatus,
              200);
    FakeService::Reply anonymous = Rpc("users/get_space_usage", "", "");
    EXPECT_EQ(anonymous.iStatus, 400);
    EXPECT_NE(anonymous.strBody.find("Must provide HTTP header \"Authorization\""),
              std::string::npos);
    EXPECT_EQ(Summary(Rpc("users/get_space_usage", "", "sl.unknown")), "invalid_access_token/...");
}

// A team account whose root differs from its home: the home serves the home folder, the
// root namespace the team tree; another root is refused with the account's present root.
TEST_F(DropboxFakeTest, PathRootSelectsTheTeamTree) {
    const std::string token = AccessToken();
    Json account = SetTeam("7", "3", "/Owner Home");
    EXPECT_EQ(account["root_info"].ToJsonString(false),
              Json::ParseString("{\".tag\": \"team\", \"root_namespace_id\": \"7\", "
                                "\"home_namespace_id\": \"3\", \"home_path\": \"/Owner Home\"}")
                  .ToJsonString(false));
    CreateFile("/Owner Home/Mine.txt", "m");
    CreateFile("/Shared/Team.txt", "t");
    const std::string root = "{\".tag\": \"root\", \"root\": \"7\"}";
    EXPECT_EQ(Tagged(Body(Rpc("files/list_folder", "{\"path\": \"\"}", token))["entries"]),
              std::vector<std::string>{"file /Mine.txt"});
    EXPECT_EQ(Tagged(Body(Rpc("files/list_folder", "{\"path\": \"\"}", token, "application/json",
                              {PathRoot(root)}))["entries"]),
              (std::vector<std::string>{"folder /Owner Home", "folder /Shared"}));
    EXPECT_EQ(Tagged(Body(Rpc(
                  "files/list_folder", "{\"path\": \"/owner home\"}", token, "application/json",
                  {PathRoot("{\".tag\": \"namespace_id\", \"namespace_id\": \"7\"}")}))["entries"]),
              std::vector<std::string>{"file /Owner Home/Mine.txt"});

    FakeService::Reply refused = Rpc("users/get_current_account", "", token, "application/json",
                                     {PathRoot("{\".tag\": \"root\", \"root\": \"8\"}")});
    EXPECT_EQ(refused.iStatus, 422);
    EXPECT_EQ(Summary(refused), "invalid_root/...");
    EXPECT_EQ(Body(refused)["error"]["invalid_root"]["root_namespace_id"].ToString(), "7");
    refused = Rpc("files/list_folder", "{\"path\": \"\"}", token, "application/json",
                  {PathRoot("{\".tag\": \"namespace_id\", \"namespace_id\": \"99\"}")});
    EXPECT_EQ(refused.iStatus, 422);
    EXPECT_EQ(Summary(refused), "no_permission/...");
    refused = Rpc("users/get_space_usage", "", token, "application/json", {PathRoot("7")});
    EXPECT_EQ(refused.iStatus, 400);
}

TEST_F(DropboxFakeTest, AccountAndSpaceAsTheControlsSetThem) {
    const std::string token = AccessToken();
    SetAccount("{\"email\": \"a@example.com\", \"display_name\": \"Ann Lee\"}");
    Json account = Body(Rpc("users/get_current_account", "", token));
    EXPECT_EQ(account["email"].ToString(), "a@example.com");
    EXPECT_EQ(account["name"]["display_name"].ToString(), "Ann Lee");
    EXPECT_EQ(account["root_info"][".tag"].ToString(), "user");
    EXPECT_EQ(account["root_info"]["root_namespace_id"].ToString(),
              account["root_info"]["home_namespace_id"].ToString());

    SetSpace("{\"used\": 5, \"allocation\": \"team\", \"allocated\": 9}");
    Json space = Body(Rpc("users/get_space_usage", "", token));
    EXPECT_EQ(space["used"].ToInt(), 5);
    EXPECT_EQ(space["allocation"][".tag"].ToString(), "team");
    EXPECT_EQ(space["allocation"]["allocated"].ToInt(), 9);
}

// Pages of at most the page size, empty pages that still carry "has_more" where asked,
// entries in path order with the documented members.
TEST_F(DropboxFakeTest, ListingComesInPagesWithEmptyOnes) {
    const std::string token = AccessToken();
    CreateFiles("/Many/f", 20);
    SetPaging(7, {0, 2});
    std::vector<Json> pages = Pages(
        Rpc("files/list_folder", "{\"path\": \"/many\", \"limit\": 2000}", token), Continue(token));
    std::vector<int> sizes;
    std::vector<std::string> names;
    for (const Json& page : pages) {
        sizes.push_back(page["entries"].GetArraySize());
        for (int i = 0; i < page["entries"].GetArraySize(); ++i) {
            names.push_back(page["entries"][i]["name"].ToString());
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{0, 7, 7, 0, 6}));
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "f00000");
    EXPECT_EQ(names.back(), "f00019");

    SetPaging(0);
    FakeService::Reply limited =
        Rpc("files/list_folder", "{\"path\": \"/Many\", \"limit\": 3}", token);
    EXPECT_EQ(Body(limited)["entries"].GetArraySize(), 3);
    EXPECT_TRUE(Body(limited)["has_more"].ToBoolean());

    for (const char* missing : {"/Nowhere", "/Many/f00001"}) {
        FakeService::Reply reply =
            Rpc("files/list_folder", std::string("{\"path\": \"") + missing + "\"}", token);
        EXPECT_EQ(reply.iStatus, 409);
        EXPECT_EQ(Summary(reply), missing == std::string("/Nowhere") ? "path/not_found/..."
                                                                     : "path/not_folder/...");
    }
}

// A file's members, with "content_hash" as the product computes it over several blocks.
TEST_F(DropboxFakeTest, FileEntryCarriesTheDocumentedMembers) {
    const std::string token = AccessToken();
    const std::string content(5 * 1024 * 1024 + 17, 'x');
    Json rule;
    rule.AddObject("path", Json("/Docs/Big.BIN"));
    rule.AddObject("content", Json(content));
    rule.AddObject("client_modified", Json("2024-02-03T04:05:06Z"));
    fake->Control("dropbox/create", rule.ToJsonString(false));
    Json entry = Body(Rpc("files/list_folder", "{\"path\": \"/docs\"}", token))["entries"][0];
    EXPECT_EQ(entry[".tag"].ToString(), "file");
    EXPECT_EQ(entry["name"].ToString(), "Big.BIN");
    EXPECT_EQ(entry["path_lower"].ToString(), "/docs/big.bin");
    EXPECT_EQ(entry["path_display"].ToString(), "/Docs/Big.BIN");
    EXPECT_EQ(entry["id"].ToString().rfind("id:", 0), 0u);
    EXPECT_GE(entry["rev"].ToString().size(), 9u);
    EXPECT_EQ(entry["size"].ToInt64(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(entry["client_modified"].ToString(), "2024-02-03T04:05:06Z");
    EXPECT_EQ(entry["server_modified"].ToString(), "2025-06-15T15:06:40Z");
    const std::string local = dir / "big.bin";
    WriteTextFile(local, content);
    // The service writes the hex digits in lower case, the product's hash in upper case.
    std::string expected = Get_Dropbox_Hash(local);
    for (char& c : expected) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(entry["content_hash"].ToString(), expected);
}

// A cursor carries the change sequence: continue on a stored cursor returns what another
// client changed since, once, in the order of the changes.
TEST_F(DropboxFakeTest, ContinueOnAStoredCursorReturnsTheChanges) {
    const std::string token = AccessToken();
    CreateFile("/A/one.txt", "1");
    CreateFile("/A/two.txt", "2");
    const std::string latest = Body(Rpc(
        "files/list_folder/get_latest_cursor",
        "{\"path\": \"\", \"recursive\": true, \"include_deleted\": true}", token))["cursor"]
                                   .ToString();
    Edit("/a/one.txt", "one");
    Delete("/A/two.txt");
    Move("/A", "/B");
    Json stored;
    stored.AddObject("cursor", Json(latest));
    std::vector<Json> pages = Pages(
        Rpc("files/list_folder/continue", stored.ToJsonString(false), token), Continue(token));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(Tagged(pages[0]["entries"]),
              (std::vector<std::string>{"deleted /A/two.txt", "deleted /A/one.txt", "deleted /A",
                                        "folder /B", "file /B/one.txt"}));
    EXPECT_EQ(pages[0]["entries"][4]["content_hash"].ToString().size(), 64u);
    // Nothing since.
    Json after = Body(Rpc("files/list_folder/continue", ContinueBody(pages[0]), token));
    EXPECT_EQ(after["entries"].GetArraySize(), 0);
    EXPECT_FALSE(after["has_more"].ToBoolean());
}

TEST_F(DropboxFakeTest, LockedPathsAndResetCursorsAnswer409) {
    const std::string token = AccessToken();
    CreateFile("/Locked/in.txt", "i");
    Json feed = Body(
        Rpc("files/list_folder/get_latest_cursor", "{\"path\": \"\", \"recursive\": true}", token));
    Lock("/locked");
    FakeService::Reply listing = Rpc("files/list_folder", "{\"path\": \"/Locked\"}", token);
    EXPECT_EQ(listing.iStatus, 409);
    EXPECT_EQ(Summary(listing), "path/locked/...");
    EXPECT_EQ(Summary(Rpc("files/list_folder/continue", ContinueBody(feed), token)),
              "path/locked/...");
    // A listing of the folder above that does not go into it is not held up.
    EXPECT_EQ(Rpc("files/list_folder", "{\"path\": \"\"}", token).iStatus, 200);
    Lock("/locked", false);
    ResetCursors();
    FakeService::Reply reset = Rpc("files/list_folder/continue", ContinueBody(feed), token);
    EXPECT_EQ(reset.iStatus, 409);
    EXPECT_EQ(Summary(reset), "reset/...");
}

TEST_F(DropboxFakeTest, ThrottledRepliesCarryRetryAfter) {
    const std::string token = AccessToken();
    Throttle(
        "{\"reason\": \"too_many_write_operations\", \"retry_after\": 4, "
        "\"path\": \"/2/users/get_space_usage\"}");
    FakeService::Reply reply = Rpc("users/get_space_usage", "", token);
    EXPECT_EQ(reply.iStatus, 429);
    EXPECT_EQ(reply.mapHeaders["retry-after"], "4");
    EXPECT_EQ(Summary(reply), "too_many_write_operations/...");
    EXPECT_EQ(Body(reply)["error"]["retry_after"].ToInt(), 4);
    EXPECT_EQ(Rpc("users/get_space_usage", "", token).iStatus, 200);
}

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

// The tags of a reply's "error", its machine-readable part, joined by "/"
// ("path/conflict/file"): from each union's tag into its member of that name, or into
// "reason" where a struct holds the union (UploadWriteFailed, RateLimitError). The
// "error_summary" is text for people whose ending varies: nothing here reads it.
std::string ErrorTags(const FakeService::Reply& reply) {
    Json value = Body(reply)["error"];
    std::string tags;
    while (value && value.GetType() == Json::Object) {
        const std::string tag = value.Has(".tag") ? value[".tag"].ToString() : "";
        if (!tag.empty()) tags += (tags.empty() ? "" : "/") + tag;
        if (!tag.empty() && value.Has(tag)) {
            value = value[tag];
        } else if (value.Has("reason")) {
            value = value["reason"];
        } else {
            break;
        }
    }
    return tags;
}

std::string PathRoot(const std::string& rootJson) {
    return "Dropbox-API-Path-Root: " + rootJson;
}

// POST /oauth2/token with the client's id, its secret unless `secret` is empty, and
// `fields`.
FakeService::Reply TokenGrant(FakeService& fake,
                              const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::string& secret = DropboxFakeClient::kSecret) {
    HttpClient client(fake.Url("/oauth2/token"));
    client.AddPostFormString("client_id", DropboxFakeClient::kClientId);
    if (!secret.empty()) client.AddPostFormString("client_secret", secret);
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

// GET /oauth2/authorize as the user's browser sends it: the client, response_type=code and
// `params`.
HttpClient Authorize(FakeService& fake,
                     const std::vector<std::pair<std::string, std::string>>& params) {
    HttpClient client(fake.Url("/oauth2/authorize"));
    client.AddQueryString("response_type", "code");
    client.AddQueryString("client_id", DropboxFakeClient::kClientId);
    for (const auto& [name, value] : params) client.AddQueryString(name, value);
    client.Perform();
    return client;
}

// The value of `name` in the query of a redirect's Location ("" when absent).
std::string QueryValue(const std::string& location, const std::string& name) {
    const size_t at = location.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 1;
    return location.substr(from, location.find('&', from) - from);
}

// The code the page without a redirect shows.
std::string ShownCode(HttpClient& page) {
    const std::string& text = page.GetStringResponse();
    const std::string marker = "class=\"auth-code\" readonly value=\"";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    const size_t from = at + marker.size();
    return text.substr(from, text.find('"', from) - from);
}

// Without a redirect_uri the page shows the code, and the exchange names no redirect_uri
// either.
TEST_F(DropboxFakeTest, AuthorisationWithoutRedirectShowsTheCode) {
    HttpClient page = Authorize(*fake, {{"token_access_type", "offline"}});
    ASSERT_EQ(page.GetHttpCode(), 200);
    const std::string code = ShownCode(page);
    ASSERT_FALSE(code.empty()) << page.GetStringResponse();
    FakeService::Reply reply =
        TokenGrant(*fake, {{"grant_type", "authorization_code"}, {"code", code}});
    ASSERT_EQ(reply.iStatus, 200) << reply.strBody;
    EXPECT_TRUE(Body(reply).Has("refresh_token"));

    page = Authorize(*fake, {});
    reply = TokenGrant(*fake, {{"grant_type", "authorization_code"},
                               {"code", ShownCode(page)},
                               {"redirect_uri", kRedirect}});
    EXPECT_EQ(reply.iStatus, 400);
    EXPECT_EQ(Body(reply)["error"].ToString(), "invalid_grant");
    EXPECT_EQ(Authorize(*fake, {{"response_type", "token"}}).GetHttpCode(), 400);
}

// PKCE: a code bound to a challenge is exchanged with its verifier and the client's id, no
// secret, and so are the refreshes of its grant (RFC 7636's own verifier and challenge).
TEST_F(DropboxFakeTest, PkceCodesNeedTheirVerifierAndNoSecret) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    auto issue = [&](const std::string& method, const std::string& value) {
        HttpClient page = Authorize(*fake, {{"redirect_uri", kRedirect},
                                            {"token_access_type", "offline"},
                                            {"code_challenge", value},
                                            {"code_challenge_method", method}});
        EXPECT_EQ(page.GetHttpCode(), 302);
        return page.mapResponseHeader["Location"];
    };
    struct Case {
        const char* label;
        const char* method;
        std::string verifier;  // empty: none sent
        std::string secret;    // empty: none sent
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"S256", "S256", verifier, "", 200, ""},
        {"plain", "plain", verifier, "", 200, ""},
        {"S256 with the secret too", "S256", verifier, kSecret, 200, ""},
        {"another verifier", "S256", verifier.substr(0, 42) + "Y", "", 400, "invalid_grant"},
        {"no verifier", "S256", "", kSecret, 400, "invalid_grant"},
        {"a wrong secret", "S256", verifier, "h8Jp2nQe5rTw0yM", 401, "invalid_client"},
    };
    std::string refreshToken;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string location =
            issue(c.method, std::string(c.method) == "plain" ? verifier : challenge);
        std::vector<std::pair<std::string, std::string>> fields = {
            {"grant_type", "authorization_code"},
            {"code", QueryValue(location, "code")},
            {"redirect_uri", kRedirect}};
        if (!c.verifier.empty()) fields.emplace_back("code_verifier", c.verifier);
        FakeService::Reply reply = TokenGrant(*fake, fields, c.secret);
        EXPECT_EQ(reply.iStatus, c.status) << reply.strBody;
        if (c.status == 200) {
            refreshToken = Body(reply)["refresh_token"].ToString();
        } else {
            EXPECT_EQ(Body(reply)["error"].ToString(), c.error);
        }
    }
    FakeService::Reply refreshed =
        TokenGrant(*fake, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}}, "");
    EXPECT_EQ(refreshed.iStatus, 200) << refreshed.strBody;
    // A grant made with the secret is refreshed with it.
    const std::string secretGrant =
        Json::ParseString(DropboxFakeTokenReply(*fake))["refresh_token"].ToString();
    refreshed =
        TokenGrant(*fake, {{"grant_type", "refresh_token"}, {"refresh_token", secretGrant}}, "");
    EXPECT_EQ(refreshed.iStatus, 401);
    EXPECT_EQ(Body(refreshed)["error"].ToString(), "invalid_client");

    // A challenge that is not one: an error on the redirect, or a page without one.
    EXPECT_EQ(QueryValue(issue("S256", "short"), "error"), "invalid_request");
    EXPECT_EQ(QueryValue(issue("S512", challenge), "error"), "invalid_request");
    EXPECT_EQ(Authorize(*fake, {{"code_challenge", "short"}}).GetHttpCode(), 400);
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
    EXPECT_EQ(ErrorTags(expired), "expired_access_token");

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
    EXPECT_EQ(ErrorTags(revoked), "invalid_access_token");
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
    EXPECT_EQ(ErrorTags(Rpc("users/get_space_usage", "", "sl.unknown")), "invalid_access_token");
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
    EXPECT_EQ(ErrorTags(refused), "invalid_root/team");
    EXPECT_EQ(Body(refused)["error"]["invalid_root"]["root_namespace_id"].ToString(), "7");
    refused = Rpc("files/list_folder", "{\"path\": \"\"}", token, "application/json",
                  {PathRoot("{\".tag\": \"namespace_id\", \"namespace_id\": \"99\"}")});
    EXPECT_EQ(refused.iStatus, 422);
    EXPECT_EQ(ErrorTags(refused), "no_permission");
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
        EXPECT_EQ(ErrorTags(reply),
                  missing == std::string("/Nowhere") ? "path/not_found" : "path/not_folder");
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
    EXPECT_EQ(ErrorTags(listing), "path/locked");
    EXPECT_EQ(ErrorTags(Rpc("files/list_folder/continue", ContinueBody(feed), token)),
              "path/locked");
    // A listing of the folder above that does not go into it is not held up.
    EXPECT_EQ(Rpc("files/list_folder", "{\"path\": \"\"}", token).iStatus, 200);
    Lock("/locked", false);
    ResetCursors();
    FakeService::Reply reset = Rpc("files/list_folder/continue", ContinueBody(feed), token);
    EXPECT_EQ(reset.iStatus, 409);
    EXPECT_EQ(ErrorTags(reset), "reset");
}

TEST_F(DropboxFakeTest, ThrottledRepliesCarryRetryAfter) {
    const std::string token = AccessToken();
    Throttle(
        "{\"reason\": \"too_many_write_operations\", \"retry_after\": 4, "
        "\"path\": \"/2/users/get_space_usage\"}");
    FakeService::Reply reply = Rpc("users/get_space_usage", "", token);
    EXPECT_EQ(reply.iStatus, 429);
    EXPECT_EQ(reply.mapHeaders["retry-after"], "4");
    EXPECT_EQ(ErrorTags(reply), "too_many_write_operations");
    EXPECT_EQ(Body(reply)["error"]["retry_after"].ToInt(), 4);
    EXPECT_EQ(Rpc("users/get_space_usage", "", token).iStatus, 200);

    // As a date, counted from the reply on the fake's clock; the body still says seconds.
    CreateFile("/t.txt", "t");
    Throttle(
        "{\"retry_after\": 30, \"retry_after_form\": \"date\", "
        "\"path\": \"/content/2/files/download\"}");
    Advance(std::chrono::seconds(60));
    reply = Content("files/download", "{\"path\": \"/t.txt\"}", "", token);
    EXPECT_EQ(reply.iStatus, 429);
    EXPECT_EQ(reply.mapHeaders["retry-after"], "Sun, 15 Jun 2025 15:08:10 GMT");
    EXPECT_EQ(ErrorTags(reply), "too_many_requests");
    EXPECT_EQ(Body(reply)["error"]["retry_after"].ToInt(), 30);
}

// The service's "token not valid" replies on demand, while the refresh token stays good.
TEST_F(DropboxFakeTest, RefusedTokensAnswerTheServiceReplyUntilRefreshed) {
    for (const char* tag : {"expired_access_token", "invalid_access_token"}) {
        SCOPED_TRACE(tag);
        Json tokens = Json::ParseString(DropboxFakeTokenReply(*fake));
        fake->Control("dropbox/refuse_token", std::string("{\"reply\": \"") + tag + "\"}");
        FakeService::Reply refused =
            Rpc("users/get_space_usage", "", tokens["access_token"].ToString());
        EXPECT_EQ(refused.iStatus, 401);
        EXPECT_EQ(ErrorTags(refused), tag);
        FakeService::Reply refreshed =
            TokenGrant(*fake, {{"grant_type", "refresh_token"},
                               {"refresh_token", tokens["refresh_token"].ToString()}});
        ASSERT_EQ(refreshed.iStatus, 200) << refreshed.strBody;
        EXPECT_EQ(
            Rpc("users/get_space_usage", "", Body(refreshed)["access_token"].ToString()).iStatus,
            200);
    }
}

// A lookup tells a path that held an entry (deleted, or moved away) from one that never
// did; the writes answer with the error union each endpoint documents.
TEST_F(DropboxFakeTest, ItemOperationsAnswerTheDocumentedErrors) {
    const std::string token = AccessToken();
    CreateFile("/A/gone.txt", "g");
    CreateFile("/A/moved.txt", "m");
    CreateFile("/A/taken.txt", "t");
    CreateFile("/A/Sub/deep.txt", "d");
    Delete("/A/gone.txt");
    ASSERT_EQ(
        Rpc("files/move_v2", "{\"from_path\": \"/a/moved.txt\", \"to_path\": \"/B/m.txt\"}", token)
            .iStatus,
        200);

    struct Case {
        const char* route;
        const char* body;
        int status;
        const char* tags;  // of the error, or the ".tag" of a success
    };
    const Case cases[] = {
        {"files/get_metadata", "{\"path\": \"/a/TAKEN.txt\"}", 200, "file"},
        {"files/get_metadata", "{\"path\": \"/a/gone.txt\", \"include_deleted\": true}", 200,
         "deleted"},
        {"files/get_metadata", "{\"path\": \"/a/moved.txt\", \"include_deleted\": true}", 200,
         "deleted"},
        {"files/get_metadata", "{\"path\": \"/a/gone.txt\"}", 409, "path/not_found"},
        {"files/get_metadata", "{\"path\": \"/a/never.txt\", \"include_deleted\": true}", 409,
         "path/not_found"},
        {"files/create_folder_v2", "{\"path\": \"/A/sub\", \"autorename\": false}", 409,
         "path/conflict/folder"},
        {"files/create_folder_v2", "{\"path\": \"/A/taken.txt\", \"autorename\": false}", 409,
         "path/conflict/file"},
        {"files/create_folder_v2", "{\"path\": \"/A/taken.txt/x\", \"autorename\": false}", 409,
         "path/conflict/file_ancestor"},
        {"files/move_v2", "{\"from_path\": \"/A/nothing\", \"to_path\": \"/A/x\"}", 409,
         "from_lookup/not_found"},
        {"files/move_v2", "{\"from_path\": \"/A/Sub/deep.txt\", \"to_path\": \"/a/Taken.TXT\"}",
         409, "to/conflict/file"},
        {"files/move_v2", "{\"from_path\": \"/A/taken.txt\", \"to_path\": \"/A/sub\"}", 409,
         "to/conflict/folder"},
        {"files/move_v2", "{\"from_path\": \"/A\", \"to_path\": \"/A/Sub/A\"}", 409,
         "cant_move_folder_into_itself"},
        {"files/move_v2", "{\"from_path\": \"/A/taken.txt\", \"to_path\": \"/A/taken.txt\"}", 409,
         "duplicated_or_nested_paths"},
        {"files/delete_v2", "{\"path\": \"/A/gone.txt\"}", 409, "path_lookup/not_found"},
        {"files/get_metadata", "{\"path\": \"\"}", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body);
        FakeService::Reply reply = Rpc(c.route, c.body, token);
        ASSERT_EQ(reply.iStatus, c.status) << reply.strBody;
        if (c.status == 200) {
            EXPECT_EQ(Body(reply)[".tag"].ToString(), c.tags);
        } else if (c.status == 409) {
            EXPECT_EQ(ErrorTags(reply), c.tags);
        }
    }
    // A refused move changes nothing.
    EXPECT_EQ(Entry("/A/Sub/deep.txt")["name"].ToString(), "deep.txt");
    EXPECT_EQ(
        Body(Rpc("files/get_metadata", "{\"path\": \"/A/taken.txt\"}", token))["size"].ToInt(), 1);
}

// The success replies: where a result declares one kind of entry it carries no ".tag";
// writes make missing parents; a folder moves with everything below it.
TEST_F(DropboxFakeTest, WritesReturnTheirEntriesAndMakeMissingParents) {
    const std::string token = AccessToken();
    FakeService::Reply made = Rpc("files/create_folder_v2",
                                  "{\"path\": \"/New/Deep/Dir\", \"autorename\": false}", token);
    ASSERT_EQ(made.iStatus, 200) << made.strBody;
    EXPECT_FALSE(Body(made)["metadata"].Has(".tag"));
    EXPECT_EQ(Body(made)["metadata"]["path_display"].ToString(), "/New/Deep/Dir");
    EXPECT_EQ(Entry("/new/deep")[".tag"].ToString(), "folder");
    made =
        Rpc("files/create_folder_v2", "{\"path\": \"/new/deep/dir\", \"autorename\": true}", token);
    EXPECT_EQ(Body(made)["metadata"]["path_display"].ToString(), "/New/Deep/dir (1)");

    CreateFile("/New/Deep/Dir/f.txt", "f");
    FakeService::Reply moved =
        Rpc("files/move_v2", "{\"from_path\": \"/new/deep\", \"to_path\": \"/Else/Deep2\"}", token);
    ASSERT_EQ(moved.iStatus, 200) << moved.strBody;
    EXPECT_EQ(Body(moved)["metadata"][".tag"].ToString(), "folder");
    EXPECT_EQ(Body(moved)["metadata"]["path_display"].ToString(), "/Else/Deep2");
    EXPECT_EQ(Entry("/else/deep2/dir/f.txt")["path_display"].ToString(), "/Else/Deep2/Dir/f.txt");
    EXPECT_FALSE(Entry("/New/Deep/Dir/f.txt"));
    // A change of case only is not made (move_v2's page: "we do not currently support
    // case-only renaming"); the reply shows the entry as it stays.
    moved = Rpc("files/move_v2", "{\"from_path\": \"/else\", \"to_path\": \"/ELSE\"}", token);
    ASSERT_EQ(moved.iStatus, 200) << moved.strBody;
    EXPECT_EQ(Body(moved)["metadata"]["path_display"].ToString(), "/Else");
    EXPECT_EQ(Entry("/else/deep2/dir/f.txt")["path_display"].ToString(), "/Else/Deep2/Dir/f.txt");

    FakeService::Reply deleted =
        Rpc("files/delete_v2", "{\"path\": \"/ELSE/Deep2/Dir/f.txt\"}", token);
    ASSERT_EQ(deleted.iStatus, 200) << deleted.strBody;
    EXPECT_EQ(Body(deleted)["metadata"][".tag"].ToString(), "file");
    EXPECT_EQ(Body(deleted)["metadata"]["name"].ToString(), "f.txt");
    EXPECT_EQ(
        Body(Rpc("files/get_metadata",
                 "{\"path\": \"/else/deep2/dir/f.txt\", \"include_deleted\": true}", token))[".tag"]
            .ToString(),
        "deleted");
}

// Names are kept composed (NFC) and compare by the lower case of that form, whatever form
// and case a request uses.
TEST_F(DropboxFakeTest, NamesAreComposedAndCompareWithoutCase) {
    const std::string token = AccessToken();
    const std::string decomposed = "Cafe\xCC\x81";  // "Cafe" + COMBINING ACUTE ACCENT
    const std::string composed = "Caf\xC3\xA9";
    const std::string upper = "CAF\xC3\x89";
    Json arg;
    arg.AddObject("path", Json("/" + decomposed));
    FakeService::Reply made = Rpc("files/create_folder_v2", arg.ToJsonString(false), token);
    ASSERT_EQ(made.iStatus, 200) << made.strBody;
    Json folder = Body(made)["metadata"];
    EXPECT_EQ(folder["name"].ToString(), composed);
    EXPECT_EQ(folder["path_display"].ToString(), "/" + composed);
    EXPECT_EQ(folder["path_lower"].ToString(), "/caf\xC3\xA9");

    for (const std::string& spelling :
         {"/" + upper, "/" + composed, std::string("/cafe\xCC\x81")}) {
        SCOPED_TRACE(spelling);
        Json lookup;
        lookup.AddObject("path", Json(spelling));
        FakeService::Reply found = Rpc("files/get_metadata", lookup.ToJsonString(false), token);
        ASSERT_EQ(found.iStatus, 200) << found.strBody;
        EXPECT_EQ(Body(found)["id"].ToString(), folder["id"].ToString());
        FakeService::Reply again = Rpc("files/create_folder_v2", lookup.ToJsonString(false), token);
        EXPECT_EQ(ErrorTags(again), "path/conflict/folder");
    }
    // A file below it, by another spelling, lands in the same folder.
    FakeService::Reply stored = Content(
        "files/upload", "{\"path\": \"/CAFE\\u0301/x.txt\", \"mode\": \"add\"}", "x", token);
    ASSERT_EQ(stored.iStatus, 200) << stored.strBody;
    EXPECT_EQ(Body(stored)["path_display"].ToString(), "/" + composed + "/x.txt");
}

// "Dropbox-API-Arg" must be HTTP-header-safe: raw bytes of 0x7F and above are refused in
// plain text, escapes decode (a surrogate pair to one character above U+FFFF).
TEST_F(DropboxFakeTest, ContentArgumentMustBeHeaderSafe) {
    const std::string token = AccessToken();
    const std::string refused =
        "Error in call to API function \"files/upload\": HTTP header \"Dropbox-API-Arg\": could "
        "not decode input as JSON";
    struct Case {
        const char* label;
        std::string arg;
        std::string name;  // empty: refused
    };
    const Case cases[] = {
        {"ascii", "{\"path\": \"/plain.txt\"}", "plain.txt"},
        {"escaped latin-1", "{\"path\": \"/caf\\u00e9.txt\"}", "caf\xC3\xA9.txt"},
        {"escaped three bytes", "{\"path\": \"/\\u65e5\\u672c.txt\"}",
         "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {"surrogate pair", "{\"path\": \"/\\ud83d\\ude00.txt\"}", "\xF0\x9F\x98\x80.txt"},
        {"escaped DEL", "{\"path\": \"/del\\u007f.txt\"}", "del\x7F.txt"},
        {"raw UTF-8", "{\"path\": \"/caf\xC3\xA9.txt\"}", ""},
        {"raw DEL", "{\"path\": \"/del\x7F.txt\"}", ""},
        {"lone surrogate", "{\"path\": \"/\\ud83d.txt\"}", ""},
        {"not JSON", "{\"path\": ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeService::Reply reply = Content("files/upload", c.arg, "data", token);
        if (c.name.empty()) {
            EXPECT_EQ(reply.iStatus, 400);
            EXPECT_EQ(reply.mapHeaders["content-type"], kPlainType);
            EXPECT_EQ(reply.strBody, refused);
        } else {
            ASSERT_EQ(reply.iStatus, 200) << reply.strBody;
            EXPECT_EQ(Body(reply)["name"].ToString(), c.name);
        }
    }
    // An argument whose members are all optional is still an object.
    FakeService::Reply null = Content("files/upload_session/start", "null", "", token);
    EXPECT_EQ(null.iStatus, 400);
    EXPECT_EQ(null.strBody,
              "Error in call to API function \"files/upload_session/start\": HTTP header "
              "\"Dropbox-API-Arg\": expected object, got null");
    EXPECT_EQ(Content("files/upload_session/start", "{}", "", token).iStatus, 200);
}

// The download: content with the metadata in "Dropbox-API-Result" (header-safe, no ".tag"),
// ranges, and 409 JSON for what cannot be read; content routes only on the content base.
TEST_F(DropboxFakeTest, DownloadServesContentRangesAndErrors) {
    const std::string token = AccessToken();
    CreateFile("/D/\xE6\x97\xA5.txt", "0123456789");
    CreateFolder("/D/Folder");
    const std::string arg = "{\"path\": \"/d/\\u65e5.txt\"}";
    FakeService::Reply whole = Content("files/download", arg, "", token);
    ASSERT_EQ(whole.iStatus, 200) << whole.strBody;
    EXPECT_EQ(whole.strBody, "0123456789");
    const std::string result = whole.mapHeaders["dropbox-api-result"];
    for (char c : result) EXPECT_LT(static_cast<unsigned char>(c), 0x7F) << result;
    Json metadata = Json::ParseString(result);
    EXPECT_FALSE(metadata.Has(".tag"));
    EXPECT_EQ(metadata["name"].ToString(), "\xE6\x97\xA5.txt");
    EXPECT_EQ(metadata["content_hash"].ToString(),
              ContentOf("/D/\xE6\x97\xA5.txt")["content_hash"].ToString());

    FakeService::Reply tail = Content("files/download", arg, "", token, {"Range: bytes=4-"});
    EXPECT_EQ(tail.iStatus, 206);
    EXPECT_EQ(tail.strBody, "456789");
    EXPECT_EQ(tail.mapHeaders["content-range"], "bytes 4-9/10");
    EXPECT_EQ(Content("files/download", arg, "", token, {"Range: bytes=10-"}).iStatus, 416);

    struct Case {
        const char* arg;
        const char* tags;
    };
    for (const Case& c :
         {Case{"{\"path\": \"/D/none.txt\"}", "path/not_found"},
          Case{"{\"path\": \"/D/Folder\"}", "path/not_file"},
          Case{"{\"path\": \"/d/\\u65e5.txt\", \"rev\": \"0123456789\"}", "path/not_found"}}) {
        SCOPED_TRACE(c.arg);
        FakeService::Reply reply = Content("files/download", c.arg, "", token);
        EXPECT_EQ(reply.iStatus, 409);
        EXPECT_EQ(ErrorTags(reply), c.tags);
    }
    // Each base serves its own routes only.
    EXPECT_EQ(Rpc("files/download", "", token).iStatus, 404);
    HttpClient rpcOnContent(fake->Url("/content/2/files/get_metadata"));
    rpcOnContent.SetPostData("{\"path\": \"/D\"}");
    rpcOnContent.AddHeader("Authorization", "Bearer " + token);
    rpcOnContent.AddHeader("Content-Type", "application/json");
    rpcOnContent.Perform();
    EXPECT_EQ(rpcOnContent.GetHttpCode(), 404);
}

// "add" refuses a name taken by another file (unless it holds the same content and the
// conflict is not strict), "overwrite" replaces it; a folder is in the way of both.
TEST_F(DropboxFakeTest, UploadModesAndConflicts) {
    const std::string token = AccessToken();
    CreateFile("/U/taken.txt", "old");
    CreateFolder("/U/dir");
    const std::string rev = Entry("/U/taken.txt")["rev"].ToString();
    auto upload = [&](const std::string& path, const std::string& mode, bool strict,
                      const std::string& body) {
        return Content(
            "files/upload",
            "{\"path\": \"" + path + "\", \"mode\": \"" + mode +
                "\", \"autorename\": false, \"strict_conflict\": " + (strict ? "true" : "false") +
                ", \"client_modified\": \"2021-03-04T05:06:07Z\"}",
            body, token);
    };
    FakeService::Reply taken = upload("/u/TAKEN.txt", "add", true, "new");
    ASSERT_EQ(taken.iStatus, 409) << taken.strBody;
    EXPECT_EQ(ErrorTags(taken), "path/conflict/file");
    EXPECT_EQ(Body(taken)["error"]["reason"]["conflict"][".tag"].ToString(), "file");
    EXPECT_FALSE(Body(taken)["error"]["upload_session_id"].ToString().empty());
    EXPECT_EQ(ErrorTags(upload("/u/taken.txt", "add", true, "old")), "path/conflict/file");
    FakeService::Reply same = upload("/u/taken.txt", "add", false, "old");
    ASSERT_EQ(same.iStatus, 200) << same.strBody;
    EXPECT_EQ(Body(same)["rev"].ToString(), rev);
    EXPECT_EQ(ErrorTags(upload("/u/dir", "overwrite", true, "x")), "path/conflict/folder");

    FakeService::Reply replaced = upload("/u/taken.txt", "overwrite", true, "new");
    ASSERT_EQ(replaced.iStatus, 200) << replaced.strBody;
    EXPECT_FALSE(Body(replaced).Has(".tag"));
    EXPECT_NE(Body(replaced)["rev"].ToString(), rev);
    EXPECT_EQ(Body(replaced)["client_modified"].ToString(), "2021-03-04T05:06:07Z");
    EXPECT_EQ(Body(replaced)["path_display"].ToString(), "/U/taken.txt");
    EXPECT_EQ(ContentOf("/U/taken.txt")["size"].ToInt(), 3);
    FakeService::Reply fresh = upload("/U/New/empty.txt", "add", true, "");
    ASSERT_EQ(fresh.iStatus, 200) << fresh.strBody;
    EXPECT_EQ(Body(fresh)["size"].ToInt(), 0);
}

// "update" writes only over the rev it names, "parent_rev" deletes only that rev; what
// changed since is a conflict (a file whose content is the same is none, unless strict).
TEST_F(DropboxFakeTest, WritesThatNameARev) {
    const std::string token = AccessToken();
    CreateFolder("/V/dir");
    struct Case {
        const char* label;
        const char* name;
        bool made;        // a file made as "old", then edited to "new"
        const char* rev;  // "stale", "current" or the rev as sent
        const char* extra;
        const char* body;
        int status;
        const char* result;  // the error's tags, or the stored name
    };
    const Case cases[] = {
        {"stale", "a.txt", true, "stale", "", "mine", 409, "path/conflict/file"},
        {"current", "b.txt", true, "current", "", "mine", 200, "b.txt"},
        {"stale, same content", "c.txt", true, "stale", "", "new", 200, "c.txt"},
        {"stale, same content, strict", "d.txt", true, "stale", ", \"strict_conflict\": true",
         "new", 409, "path/conflict/file"},
        {"stale, autorename", "e.txt", true, "stale", ", \"autorename\": true", "mine", 200,
         "e (conflicted copy).txt"},
        {"gone", "f.txt", false, "0123456789", "", "mine", 200, "f.txt"},
        {"gone, strict", "g.txt", false, "0123456789", ", \"strict_conflict\": true", "mine", 409,
         "path/conflict/file"},
        {"a folder", "dir", false, "0123456789", "", "mine", 409, "path/conflict/folder"},
        {"not a rev", "h.txt", true, "01234567Z", "", "mine", 400, ""},
        {"a short rev", "i.txt", true, "01234567", "", "mine", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = std::string("/V/") + c.name;
        std::string stale, current;
        if (c.made) {
            stale = CreateFile(path, "old")["rev"].ToString();
            current = Edit(path, "new")["rev"].ToString();
        }
        const std::string rev = std::string(c.rev) == "stale"     ? stale
                                : std::string(c.rev) == "current" ? current
                                                                  : c.rev;
        FakeService::Reply reply =
            Content("files/upload",
                    "{\"path\": \"" + path + "\", \"mode\": {\".tag\": \"update\", \"update\": \"" +
                        rev + "\"}" + c.extra + "}",
                    c.body, token);
        ASSERT_EQ(reply.iStatus, c.status) << reply.strBody;
        if (c.status == 409) {
            EXPECT_EQ(ErrorTags(reply), c.result);
        } else if (c.status == 200) {
            EXPECT_EQ(Body(reply)["name"].ToString(), c.result);
        }
        if (!current.empty() && c.status != 200) {
            EXPECT_EQ(Entry(path)["rev"].ToString(), current);
        }
    }
    // "update" has no shorthand.
    EXPECT_EQ(Content("files/upload", "{\"path\": \"/V/j.txt\", \"mode\": \"update\"}", "x", token)
                  .iStatus,
              400);
    // The commit of a session meets the same conflict, under the finish's own error.
    const std::string id =
        Body(Content("files/upload_session/start", "{}", "abc", token))["session_id"].ToString();
    const std::string stale = Entry("/V/a.txt")["rev"].ToString();
    Edit("/V/a.txt", "newer");
    FakeService::Reply finish =
        Content("files/upload_session/finish",
                "{\"cursor\": {\"session_id\": \"" + id +
                    "\", \"offset\": 3}, \"commit\": {\"path\": \"/V/a.txt\", \"mode\": {\".tag\": "
                    "\"update\", \"update\": \"" +
                    stale + "\"}}}",
                "", token);
    EXPECT_EQ(ErrorTags(finish), "path/conflict/file");

    auto remove = [&](const std::string& path, const std::string& parentRev) {
        return Rpc("files/delete_v2",
                   "{\"path\": \"" + path + "\", \"parent_rev\": \"" + parentRev + "\"}", token);
    };
    FakeService::Reply refused = remove("/V/a.txt", stale);
    EXPECT_EQ(refused.iStatus, 409);
    EXPECT_EQ(ErrorTags(refused), "path_write/conflict/file");
    EXPECT_EQ(ErrorTags(remove("/V/dir", stale)), "path_lookup/not_file");
    EXPECT_EQ(ErrorTags(remove("/V/none.txt", stale)), "path_lookup/not_found");
    EXPECT_EQ(remove("/V/a.txt", "xyz").iStatus, 400);
    EXPECT_TRUE(Entry("/V/a.txt"));
    FakeService::Reply removed = remove("/V/a.txt", Entry("/V/a.txt")["rev"].ToString());
    ASSERT_EQ(removed.iStatus, 200) << removed.strBody;
    EXPECT_FALSE(Entry("/V/a.txt"));
}

// A session keeps its pieces in order: an offset that is not where it stands is refused
// with the offset it holds; closed and committed sessions take nothing more; unknown or
// expired ones are not found; a refused commit leaves the session open.
TEST_F(DropboxFakeTest, UploadSessionRefusals) {
    const std::string token = AccessToken();
    FakeService::Reply started = Content("files/upload_session/start", "{}", "abc", token);
    ASSERT_EQ(started.iStatus, 200) << started.strBody;
    const std::string id = Body(started)["session_id"].ToString();
    auto cursor = [&](const std::string& session, long offset) {
        return "{\"session_id\": \"" + session + "\", \"offset\": " + std::to_string(offset) + "}";
    };
    auto append = [&](long offset, const std::string& body, const std::string& extra = "") {
        return Content("files/upload_session/append_v2",
                       "{\"cursor\": " + cursor(id, offset) + extra + "}", body, token);
    };
    auto finish = [&](long offset, const std::string& body, const std::string& path) {
        return Content("files/upload_session/finish",
                       "{\"cursor\": " + cursor(id, offset) + ", \"commit\": {\"path\": \"" + path +
                           "\", \"mode\": \"add\", \"autorename\": false, \"strict_conflict\": "
                           "true}}",
                       body, token);
    };

    ASSERT_EQ(append(3, "def").strBody, "null");
    for (long wrong : {3L, 2L, 9L}) {
        FakeService::Reply reply = append(wrong, "xyz");
        EXPECT_EQ(reply.iStatus, 409);
        EXPECT_EQ(ErrorTags(reply), "incorrect_offset");
        EXPECT_EQ(Body(reply)["error"]["correct_offset"].ToInt(), 6);
    }
    FakeService::Reply late = finish(5, "g", "/S/f.bin");
    EXPECT_EQ(ErrorTags(late), "lookup_failed/incorrect_offset");
    EXPECT_EQ(Body(late)["error"]["lookup_failed"]["correct_offset"].ToInt(), 6);

    CreateFile("/S/f.bin", "occupied");
    EXPECT_EQ(ErrorTags(finish(6, "g", "/S/f.bin")), "path/conflict/file");
    Delete("/S/f.bin");
    FakeService::Reply done = finish(6, "g", "/S/f.bin");
    ASSERT_EQ(done.iStatus, 200) << done.strBody;
    EXPECT_EQ(Body(done)["size"].ToInt(), 7);
    EXPECT_EQ(Content("files/download", "{\"path\": \"/S/f.bin\"}", "", token).strBody, "abcdefg");
    EXPECT_EQ(ErrorTags(append(7, "h")), "closed");
    EXPECT_EQ(ErrorTags(finish(7, "", "/S/g.bin")), "lookup_failed/closed");

    // Closed by the client: no more appends, but it may be finished.
    const std::string closing =
        Body(Content("files/upload_session/start", "{\"close\": true}", "xy", token))["session_id"]
            .ToString();
    FakeService::Reply closed = Content("files/upload_session/append_v2",
                                        "{\"cursor\": " + cursor(closing, 2) + "}", "z", token);
    EXPECT_EQ(ErrorTags(closed), "closed");

    FakeService::Reply unknown =
        Content("files/upload_session/append_v2", "{\"cursor\": " + cursor("AAAAunknown", 0) + "}",
                "", token);
    EXPECT_EQ(ErrorTags(unknown), "not_found");
    Sessions(true);
    FakeService::Reply expired = Content("files/upload_session/append_v2",
                                         "{\"cursor\": " + cursor(closing, 2) + "}", "", token);
    EXPECT_EQ(ErrorTags(expired), "not_found");
}

// A body above the request limit is refused on every content-upload route and nothing of
// it is kept.
TEST_F(DropboxFakeTest, OversizeRequestsAreRefused) {
    const std::string token = AccessToken();
    SetRequestLimit(1000);
    const std::string fits(1000, 'a');
    const std::string over(1001, 'b');
    EXPECT_EQ(Content("files/upload", "{\"path\": \"/fits.bin\"}", fits, token).iStatus, 200);
    FakeService::Reply refused = Content("files/upload", "{\"path\": \"/over.bin\"}", over, token);
    EXPECT_EQ(refused.iStatus, 409);
    EXPECT_EQ(ErrorTags(refused), "payload_too_large");
    EXPECT_FALSE(Entry("/over.bin"));
    EXPECT_EQ(ErrorTags(Content("files/upload_session/start", "{}", over, token)),
              "payload_too_large");
    const std::string id =
        Body(Content("files/upload_session/start", "{}", fits, token))["session_id"].ToString();
    FakeService::Reply append =
        Content("files/upload_session/append_v2",
                "{\"cursor\": {\"session_id\": \"" + id + "\", \"offset\": 1000}}", over, token);
    EXPECT_EQ(ErrorTags(append), "payload_too_large");
    EXPECT_EQ(Sessions()[0]["offset"].ToInt(), 1000);

    // The log keeps the length of a large body, not the body.
    SetRequestLimit(0);
    fake->ClearRequests();
    const std::string large(1024 * 1024 + 1, 'c');
    ASSERT_EQ(Content("files/upload", "{\"path\": \"/large.bin\"}", large, token).iStatus, 200);
    EXPECT_EQ(fake->Requests()[0]["body_size"].ToInt(), 1024 * 1024 + 1);
    EXPECT_EQ(fake->RequestBody(0), "");
}

// The dropped reply: the piece is kept though the client sees a transport failure, and the
// retry at the same offset learns where the session stands.
TEST_F(DropboxFakeTest, DroppedAppendReplyKeepsThePiece) {
    const std::string token = AccessToken();
    const std::string id =
        Body(Content("files/upload_session/start", "{}", "abc", token))["session_id"].ToString();
    const std::string arg = "{\"cursor\": {\"session_id\": \"" + id + "\", \"offset\": 3}}";
    DropReply();
    EXPECT_THROW(Content("files/upload_session/append_v2", arg, "def", token), HttpException);
    EXPECT_EQ(Sessions()[0]["offset"].ToInt(), 6);
    FakeService::Reply retry = Content("files/upload_session/append_v2", arg, "def", token);
    EXPECT_EQ(ErrorTags(retry), "incorrect_offset");
    EXPECT_EQ(Body(retry)["error"]["correct_offset"].ToInt(), 6);
}

// Content requests name paths under the root that "Dropbox-API-Path-Root" selects, as RPC
// requests do.
TEST_F(DropboxFakeTest, ContentFollowsThePathRoot) {
    const std::string token = AccessToken();
    SetTeam("7", "3", "/Owner Home");
    const std::string root = PathRoot("{\".tag\": \"root\", \"root\": \"7\"}");
    ASSERT_EQ(Content("files/upload", "{\"path\": \"/mine.txt\"}", "home", token).iStatus, 200);
    FakeService::Reply team =
        Content("files/upload", "{\"path\": \"/Shared/team.txt\"}", "team", token, {root});
    ASSERT_EQ(team.iStatus, 200) << team.strBody;
    EXPECT_EQ(Body(team)["path_display"].ToString(), "/Shared/team.txt");
    EXPECT_EQ(ContentOf("/Owner Home/mine.txt")["size"].ToInt(), 4);
    EXPECT_EQ(Content("files/download", "{\"path\": \"/owner home/mine.txt\"}", "", token, {root})
                  .strBody,
              "home");
    FakeService::Reply fromHome =
        Content("files/download", "{\"path\": \"/Shared/team.txt\"}", "", token);
    EXPECT_EQ(ErrorTags(fromHome), "path/not_found");
    FakeService::Reply otherRoot = Content("files/download", "{\"path\": \"/mine.txt\"}", "", token,
                                           {PathRoot("{\".tag\": \"root\", \"root\": \"8\"}")});
    EXPECT_EQ(otherRoot.iStatus, 422);
}

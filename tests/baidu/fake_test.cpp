#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "baidu_fixture.h"
#include "base/hashes.h"
#include "net/http_client.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

std::string Md5(const std::string& bytes) {
    ContentHash hash(ContentHash::Kind::MD5);
    hash.Update(bytes.data(), bytes.size());
    std::string text = hash.Text();
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

int Errno(const Json& reply) {
    return static_cast<int>(reply.Get("errno").ToInt());
}

class BaiduFakeTest : public BaiduTest {
  protected:
    // The token endpoint with the client's credentials and `fields`, as a form or, with
    // `inQuery`, in the query of a GET as the documentation shows it too.
    FakeService::Reply TokenGrant(const Params& fields, bool inQuery = false,
                                  const std::string& secret = kSecret) {
        HttpClient client(fake->Url(kToken));
        Params all{{"client_id", kClientId}, {"client_secret", secret}};
        all.insert(all.end(), fields.begin(), fields.end());
        for (const auto& [name, value] : all) {
            if (inQuery) {
                client.AddQueryString(name, value);
            } else {
                client.AddPostFormString(name, value);
            }
        }
        client.Perform();
        return {client.GetHttpCode(), client.GetStringResponse(), {}};
    }

    Json Listall(const Params& params, const std::string& token) {
        Params all{{"method", "listall"}};
        all.insert(all.end(), params.begin(), params.end());
        FakeService::Reply reply = Get(kMultimedia, all, token);
        EXPECT_EQ(reply.iStatus, 200) << reply.strBody;
        return Json::ParseString(reply.strBody);
    }

    // A POST as the documentation gives them: "method", "access_token" and `query` in the
    // query, `form` in the url-encoded body.
    Json Post(const std::string& method, const Params& query, const Params& form,
              const std::string& token) {
        HttpClient client(fake->Url(kFile));
        client.AddQueryString("method", method);
        client.AddQueryString("access_token", token);
        for (const auto& [name, value] : query) client.AddQueryString(name, value);
        for (const auto& [name, value] : form) client.AddPostFormString(name, value);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), 200) << client.GetStringResponse();
        return Json::ParseString(client.GetStringResponse());
    }

    Json Search(const Params& params, const std::string& token) {
        Params all{{"method", "search"}};
        all.insert(all.end(), params.begin(), params.end());
        return Json::ParseString(Get(kFile, all, token).strBody);
    }

    Json Filemanager(const std::string& opera, const std::string& filelist,
                     const std::string& token) {
        return Post("filemanager", {{"opera", opera}}, {{"async", "0"}, {"filelist", filelist}},
                    token);
    }

    // Opens an upload of `blocks` at `path`; answers its upload id.
    std::string Precreate(const std::string& path, const std::vector<std::string>& blocks,
                          const std::string& token) {
        size_t size = 0;
        for (const std::string& block : blocks) size += block.size();
        Json reply = Post("precreate", {},
                          {{"path", path},
                           {"size", std::to_string(size)},
                           {"isdir", "0"},
                           {"autoinit", "1"},
                           {"rtype", "0"},
                           {"block_list", BlockList(blocks)}},
                          token);
        EXPECT_EQ(Errno(reply), 0) << reply.ToJsonString(false);
        EXPECT_EQ(reply.Get("return_type").ToInt(), 1);
        EXPECT_EQ(reply.Get("block_list").GetArraySize(), static_cast<int>(blocks.size()));
        return reply.Get("uploadid").ToString();
    }

    static std::string BlockList(const std::vector<std::string>& blocks) {
        Json list(Json::Array);
        for (const std::string& block : blocks) list.ArrayAdd(Json(Md5(block)));
        return list.ToJsonString(false);
    }

    // One part as the upload host takes it: the bytes in the multipart part `field`.
    FakeService::Reply Part(const std::string& path, const std::string& uploadId, int partseq,
                            const std::string& bytes, const std::string& token,
                            const std::string& field = "file") {
        HttpClient client(fake->Url(kSuperfile));
        const Params query{{"method", "upload"},   {"access_token", token},
                           {"type", "tmpfile"},    {"path", path},
                           {"uploadid", uploadId}, {"partseq", std::to_string(partseq)}};
        for (const auto& [name, value] : query) client.AddQueryString(name, value);
        client.AddHeader("Content-Type", "multipart/form-data; boundary=part-b0undary");
        client.SetPostData("--part-b0undary\r\nContent-Disposition: form-data; name=\"" + field +
                           "\"; filename=\"upload_file\"\r\nContent-Type: "
                           "application/octet-stream\r\n\r\n" +
                           bytes + "\r\n--part-b0undary--\r\n");
        client.Perform();
        return {client.GetHttpCode(), client.GetStringResponse(), {}};
    }

    Json CreateFrom(const std::string& path, const std::string& uploadId, size_t size,
                    const std::string& blockList, const std::string& rtype,
                    const std::string& token) {
        return Post("create", {},
                    {{"path", path},
                     {"size", std::to_string(size)},
                     {"isdir", "0"},
                     {"rtype", rtype},
                     {"uploadid", uploadId},
                     {"local_mtime", "1600000000"},
                     {"local_ctime", "1500000000"},
                     {"block_list", blockList}},
                    token);
    }

    Json Uinfo(const std::string& token) {
        return Json::ParseString(Get(kNas, {{"method", "uinfo"}}, token).strBody);
    }
};

std::vector<std::string> Paths(const Json& reply) {
    std::vector<std::string> found;
    Json list = reply.Get("list");
    for (int i = 0; i < list.GetArraySize(); ++i) found.push_back(list[i]["path"].ToString());
    return found;
}

TEST_F(BaiduFakeTest, CodeAndRefreshGrantsHandOutANewRefreshTokenEachTime) {
    FakeService::Reply first = TokenGrant(
        {{"grant_type", "authorization_code"}, {"code", IssueCode()}, {"redirect_uri", kRedirect}},
        true);
    ASSERT_EQ(first.iStatus, 200) << first.strBody;
    Json tokens = Json::ParseString(first.strBody);
    EXPECT_EQ(tokens.Get("expires_in").ToInt(), 2592000);
    EXPECT_EQ(tokens.Get("scope").ToString(), "basic netdisk");
    const std::string refresh = tokens.Get("refresh_token").ToString();

    FakeService::Reply renewed =
        TokenGrant({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
    ASSERT_EQ(renewed.iStatus, 200) << renewed.strBody;
    Json next = Json::ParseString(renewed.strBody);
    EXPECT_NE(next.Get("refresh_token").ToString(), refresh);
    EXPECT_NE(next.Get("access_token").ToString(), tokens.Get("access_token").ToString());
    EXPECT_EQ(Refreshes(), 1);

    // A refresh token is good for one refresh, and the code for one exchange.
    FakeService::Reply again =
        TokenGrant({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
    EXPECT_EQ(again.iStatus, 400);
    EXPECT_EQ(Json::ParseString(again.strBody).Get("error").ToString(), "invalid_grant");
    const std::string code = IssueCode();
    const Params exchange{
        {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", kRedirect}};
    EXPECT_EQ(TokenGrant(exchange).iStatus, 200);
    EXPECT_EQ(TokenGrant(exchange).iStatus, 400);
    EXPECT_EQ(TokenGrant({{"grant_type", "authorization_code"},
                          {"code", IssueCode()},
                          {"redirect_uri", "https://elsewhere.example/"}})
                  .iStatus,
              400);
    FakeService::Reply wrongSecret = TokenGrant(
        {{"grant_type", "refresh_token"}, {"refresh_token", next.Get("refresh_token").ToString()}},
        false, "not-the-secret");
    EXPECT_EQ(wrongSecret.iStatus, 401);
    EXPECT_EQ(Json::ParseString(wrongSecret.strBody).Get("error").ToString(), "invalid_client");
}

TEST_F(BaiduFakeTest, RefusesRequestsWithoutAGoodTokenWithErrnoMinus6) {
    const std::string good = AccessToken();
    const std::string soonDead = AccessToken();
    ExpireTokens();
    const std::string fresh = AccessToken();
    ASSERT_EQ(Errno(Uinfo(fresh)), 0);

    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"none", ""}, {"unknown", "121.not-a-token"}, {"expired", good}, {"expired too", soonDead}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* path : {kNas, kQuota, kMultimedia}) {
            SCOPED_TRACE(path);
            const std::string method = path == std::string(kNas) ? "uinfo" : "listall";
            FakeService::Reply reply = Get(path, {{"method", method}, {"path", "/"}}, c.token);
            EXPECT_EQ(reply.iStatus, 200);
            Json body = Json::ParseString(reply.strBody);
            EXPECT_EQ(Errno(body), -6);
            EXPECT_TRUE(body.Has("errmsg"));
        }
    }
    // The token goes in the query only: a header does not count.
    HttpClient client(fake->Url(kQuota));
    client.AddHeader("Authorization", "Bearer " + fresh);
    client.Perform();
    EXPECT_EQ(Errno(client.GetJsonResponse()), -6);
    EXPECT_EQ(Calls("quota"), 0);

    // The open platform tells a token past its life (111) from one refused otherwise (110).
    auto revokeCode = [&](const std::string& token) {
        return Json::ParseString(Get(kRevoke, {}, token).strBody).Get("error_code").ToInt();
    };
    EXPECT_EQ(revokeCode(good), 111);
    // A token refused before its life ends: -6 like the others, while its refresh token
    // still gives a good one.
    Json tokens = Json::ParseString(BaiduFakeTokenReply(*fake));
    fake->Control("baidu/refuse_token", "{}");
    EXPECT_EQ(Errno(Uinfo(tokens.Get("access_token").ToString())), -6);
    EXPECT_EQ(revokeCode(tokens.Get("access_token").ToString()), 110);
    EXPECT_EQ(Tokens().Get("access_tokens").ToInt(), 0);
    Json renewed =
        Json::ParseString(TokenGrant({{"grant_type", "refresh_token"},
                                      {"refresh_token", tokens.Get("refresh_token").ToString()}})
                              .strBody);
    EXPECT_EQ(Errno(Uinfo(renewed.Get("access_token").ToString())), 0);
}

TEST_F(BaiduFakeTest, AnswersAccountAndQuota) {
    const std::string token = AccessToken();
    SetAccount(R"({"baidu_name": "owner", "uk": 4398046511104, "vip_type": 2})");
    SetQuota(100, 30);

    Json user = Uinfo(token);
    EXPECT_EQ(Errno(user), 0);
    EXPECT_EQ(user.Get("baidu_name").ToString(), "owner");
    EXPECT_EQ(user.Get("uk").GetType(), Json::Int);
    EXPECT_EQ(user.Get("uk").ToInt64(), 4398046511104LL);
    EXPECT_EQ(user.Get("vip_type").ToInt(), 2);
    EXPECT_TRUE(user.Has("netdisk_name"));

    Json quota = Json::ParseString(Get(kQuota, {{"checkfree", "1"}}, token).strBody);
    EXPECT_EQ(Errno(quota), 0);
    EXPECT_EQ(quota.Get("total").ToInt(), 100);
    EXPECT_EQ(quota.Get("used").ToInt(), 30);
    EXPECT_EQ(quota.Get("free").ToInt(), 70);
}

TEST_F(BaiduFakeTest, RefusesWhatTheServiceRefuses) {
    const std::string token = AccessToken();
    CreateFile("/docs/a.txt", "a");
    struct Case {
        const char* path;
        Params params;
        int errnoValue;
    } cases[] = {
        {kNas, {{"method", "nosuch"}}, 2},
        {kNas, {}, 2},
        {kMultimedia, {{"method", "uinfo"}, {"path", "/docs"}}, 2},
        {kMultimedia, {{"method", "listall"}}, 2},
        {kMultimedia, {{"method", "listall"}, {"path", "/docs"}, {"limit", "10001"}}, 2},
        {kMultimedia, {{"method", "listall"}, {"path", "/docs"}, {"limit", "0"}}, 2},
        {kMultimedia, {{"method", "listall"}, {"path", "/docs"}, {"start", "-1"}}, 2},
        {kMultimedia, {{"method", "listall"}, {"path", "/docs"}, {"start", "x"}}, 2},
        {kMultimedia, {{"method", "listall"}, {"path", "docs"}}, -7},
        {kMultimedia, {{"method", "listall"}, {"path", "/Docs"}}, 31066},
        {kMultimedia, {{"method", "listall"}, {"path", "/docs/a.txt"}}, -9},
        {kMultimedia, {{"method", "listall"}, {"path", "/docs"}, {"limit", "10000"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.errnoValue));
        FakeService::Reply reply = Get(c.path, c.params, token);
        EXPECT_EQ(reply.iStatus, 200);
        EXPECT_EQ(Errno(Json::ParseString(reply.strBody)), c.errnoValue) << reply.strBody;
    }
    // Only GET is served.
    EXPECT_EQ(fake->Call("POST", std::string(kQuota) + "?access_token=" + token).iStatus, 404);
}

TEST_F(BaiduFakeTest, ListsEntriesAsDocumentedWithCaseSensitivePaths) {
    const std::string token = AccessToken();
    CreateFile("/a/b.txt", "hello", 200, 100);
    CreateFile("/a/B.txt", "other");
    CreateFile("/a/c/x.mp4", "");

    Json flat = Listall({{"path", "/a"}}, token);
    EXPECT_EQ(Paths(flat), (std::vector<std::string>{"/a/B.txt", "/a/b.txt", "/a/c"}));
    EXPECT_EQ(flat.Get("has_more").ToInt(), 0);
    EXPECT_EQ(Paths(Listall({{"path", "/a/"}, {"recursion", "1"}}, token)),
              (std::vector<std::string>{"/a/B.txt", "/a/b.txt", "/a/c", "/a/c/x.mp4"}));

    Json file = flat.Get("list")[1];
    EXPECT_EQ(file.Get("server_filename").ToString(), "b.txt");
    EXPECT_EQ(file.Get("isdir").ToInt(), 0);
    EXPECT_EQ(file.Get("size").ToInt(), 5);
    EXPECT_EQ(file.Get("fs_id").GetType(), Json::Int);
    EXPECT_GT(file.Get("fs_id").ToInt64(), int64_t{1} << 32);
    EXPECT_EQ(file.Get("local_mtime").ToInt(), 200);
    EXPECT_EQ(file.Get("local_ctime").ToInt(), 100);
    EXPECT_EQ(file.Get("server_mtime").ToInt(), kNow);
    EXPECT_EQ(file.Get("md5").ToString().size(), 32u);
    // Nothing promises that "md5" is the content's MD5, and the fake makes sure it is not.
    EXPECT_NE(file.Get("md5").ToString(), "5d41402abc4b2a76b9719d911017c592");
    Json folder = flat.Get("list")[2];
    EXPECT_EQ(folder.Get("isdir").ToInt(), 1);
    EXPECT_EQ(folder.Get("size").ToInt(), 0);
    EXPECT_FALSE(folder.Has("md5"));
    EXPECT_EQ(Entry("/a/b.txt").Get("fs_id").ToInt64(), file.Get("fs_id").ToInt64());

    Delete("/a/c");
    EXPECT_EQ(Paths(Listall({{"path", "/a"}, {"recursion", "1"}}, token)),
              (std::vector<std::string>{"/a/B.txt", "/a/b.txt"}));
    EXPECT_EQ(Entry("/a/c/x.mp4").GetType(), Json::Null);
}

TEST_F(BaiduFakeTest, PagesByOffsetUpToTenThousandEntries) {
    const std::string token = AccessToken();
    CreateFiles("/big/f", 10001);

    Json first = Listall({{"path", "/big"}, {"limit", "10000"}}, token);
    EXPECT_EQ(first.Get("list").GetArraySize(), 10000);
    EXPECT_EQ(first.Get("has_more").ToInt(), 1);
    EXPECT_EQ(first.Get("cursor").ToInt(), 10000);
    Json second = Listall({{"path", "/big"}, {"limit", "10000"}, {"start", "10000"}}, token);
    EXPECT_EQ(Paths(second), std::vector<std::string>{"/big/f10000"});
    EXPECT_EQ(second.Get("has_more").ToInt(), 0);
    EXPECT_EQ(second.Get("cursor").ToInt(), 10001);
    // Without "limit" a page holds 1000.
    EXPECT_EQ(Listall({{"path", "/big"}}, token).Get("list").GetArraySize(), 1000);
}

TEST_F(BaiduFakeTest, ServesEmptyPagesThatStillCarryHasMore) {
    const std::string token = AccessToken();
    CreateFiles("/p/f", 5);
    SetPaging(2, {0, 2});

    auto page = [&](const std::string& start) {
        return Listall({{"path", "/p"}, {"start", start}}, token);
    };
    std::vector<std::string> replies;
    for (const char* start : {"0", "0", "2", "4", "4", "4"}) {
        Json reply = page(start);
        replies.push_back(std::to_string(reply.Get("list").GetArraySize()) + "/" +
                          std::to_string(reply.Get("has_more").ToInt()) + "/" +
                          std::to_string(reply.Get("cursor").ToInt()));
    }
    EXPECT_EQ(replies,
              (std::vector<std::string>{"0/1/0", "2/1/2", "2/1/4", "0/1/4", "1/0/5", "1/0/5"}));

    SetPaging(2, {1}, true);
    EXPECT_EQ(page("0").Get("list").GetArraySize(), 2);
    for (int i = 0; i < 3; ++i) {
        Json stuck = page("2");
        EXPECT_EQ(stuck.Get("list").GetArraySize(), 0);
        EXPECT_EQ(stuck.Get("has_more").ToInt(), 1);
        EXPECT_EQ(stuck.Get("cursor").ToInt(), 2);
    }
}

TEST_F(BaiduFakeTest, ThrottlesOneApiAtATime) {
    const std::string token = AccessToken();
    CreateFolder("/d");
    for (int errnoValue : {31034, 42000, -55}) {
        Throttle("listall", errnoValue);
        Json refused = Listall({{"path", "/d"}}, token);
        EXPECT_EQ(Errno(refused), errnoValue);
        EXPECT_NE(refused.Get("errmsg").ToString().find("frequence"), std::string::npos);
        EXPECT_EQ(Errno(Uinfo(token)), 0);
        EXPECT_EQ(Errno(Listall({{"path", "/d"}}, token)), 0);
    }
    // A success that still says it was throttled.
    Throttle("listall", 0);
    Json warned = Listall({{"path", "/d"}}, token);
    EXPECT_EQ(Errno(warned), 0);
    EXPECT_TRUE(warned.Has("list"));
    EXPECT_NE(warned.Get("errmsg").ToString().find("frequence"), std::string::npos);

    // A rate counted on the fake's clock; refused calls do not count against it.
    SetRate("listall", 2, 60);
    EXPECT_EQ(Errno(Listall({{"path", "/d"}}, token)), 0);
    Advance(std::chrono::seconds(30));
    EXPECT_EQ(Errno(Listall({{"path", "/d"}}, token)), 0);
    EXPECT_EQ(Errno(Listall({{"path", "/d"}}, token)), 31034);
    EXPECT_EQ(Errno(Json::ParseString(Get(kQuota, {}, token).strBody)), 0);
    // The driver's waits on the test's clock move the fake's on too.
    FollowClock();
    clock.SleepFor(std::chrono::seconds(31));
    EXPECT_EQ(Errno(Listall({{"path", "/d"}}, token)), 0);
    EXPECT_EQ(Errno(Listall({{"path", "/d"}}, token)), 31034);
    EXPECT_EQ(Calls("listall"), 12);

    Fault("uinfo", -55, "", 1, 500);
    FakeService::Reply faulted = Get(kNas, {{"method", "uinfo"}}, token);
    EXPECT_EQ(faulted.iStatus, 500);
    EXPECT_FALSE(Json::ParseString(faulted.strBody).Has("errmsg"));
}

TEST_F(BaiduFakeTest, RevocationEndsTheWholeSignIn) {
    Json tokens = Json::ParseString(BaiduFakeTokenReply(*fake));
    const std::string access = tokens.Get("access_token").ToString();
    const std::string other = AccessToken();

    SetRevokeResult(Json(0));
    Json kept = Json::ParseString(Get(kRevoke, {}, access).strBody);
    EXPECT_EQ(kept.Get("result").ToInt(), 0);
    EXPECT_EQ(Errno(Uinfo(access)), 0);

    SetRevokeResult(Json(1));
    EXPECT_EQ(Json::ParseString(Get(kRevoke, {}, access).strBody).Get("result").ToInt(), 1);
    EXPECT_EQ(Errno(Uinfo(access)), -6);
    EXPECT_EQ(TokenGrant({{"grant_type", "refresh_token"},
                          {"refresh_token", tokens.Get("refresh_token").ToString()}})
                  .iStatus,
              400);
    EXPECT_EQ(Errno(Uinfo(other)), 0);
    EXPECT_EQ(Json::ParseString(Get(kRevoke, {}, access).strBody).Get("error_code").ToInt(), 110);
    EXPECT_EQ(Tokens().Get("revocations").ToInt(), 1);
}

TEST_F(BaiduFakeTest, SearchMatchesNamesWithoutCaseAndLagsBehindTheTree) {
    const std::string token = AccessToken();
    CreateFile("/d/old.txt", "o");
    CreateFile("/d/Gone.TXT", "g");
    CreateFile("/d/sub/deep.txt", "d");
    auto found = [&](const Params& extra = {}) {
        Params params{{"dir", "/d"}, {"key", "txt"}};
        params.insert(params.end(), extra.begin(), extra.end());
        return Paths(Search(params, token));
    };
    EXPECT_EQ(found(), (std::vector<std::string>{"/d/Gone.TXT", "/d/old.txt"}));
    EXPECT_EQ(found({{"recursion", "1"}}),
              (std::vector<std::string>{"/d/Gone.TXT", "/d/old.txt", "/d/sub/deep.txt"}));
    Json second = Search({{"dir", "/d"}, {"key", "TXT"}, {"num", "1"}, {"page", "2"}}, token);
    EXPECT_EQ(Paths(second), std::vector<std::string>{"/d/old.txt"});
    EXPECT_EQ(second.Get("has_more").ToInt(), 0);
    EXPECT_EQ(Search({{"dir", "/d"}, {"key", "txt"}, {"num", "1"}}, token).Get("has_more").ToInt(),
              1);
    for (const Params& bad : {Params{{"dir", "/d"}}, Params{{"key", "x"}, {"page", "0"}},
                              Params{{"key", "x"}, {"num", "1001"}}}) {
        EXPECT_EQ(Errno(Search(bad, token)), 2);
    }

    // Two searches pass before the index learns of a new, a moved and a removed entry;
    // listall reads the tree all along.
    SetSearchLag(2);
    CreateFile("/d/new.txt", "n");
    EXPECT_EQ(Errno(Filemanager("move", R"([{"path":"/d/old.txt","dest":"/e"}])", token)), 0);
    Delete("/d/Gone.TXT");
    const std::vector<std::string> before{"/d/Gone.TXT", "/d/old.txt"};
    EXPECT_EQ(found(), before);
    EXPECT_EQ(Paths(Listall({{"path", "/d"}}, token)),
              (std::vector<std::string>{"/d/new.txt", "/d/sub"}));
    EXPECT_EQ(found(), before);
    EXPECT_EQ(found(), std::vector<std::string>{"/d/new.txt"});
    EXPECT_EQ(Paths(Search({{"dir", "/e"}, {"key", "old"}}, token)),
              std::vector<std::string>{"/e/old.txt"});

    // A lag in seconds on the fake's clock.
    SetSearchLag(0, 10);
    CreateFile("/d/late.txt", "l");
    EXPECT_EQ(found(), std::vector<std::string>{"/d/new.txt"});
    Advance(std::chrono::seconds(10));
    EXPECT_EQ(found(), (std::vector<std::string>{"/d/late.txt", "/d/new.txt"}));
}

TEST_F(BaiduFakeTest, FilemanagerAnswersATakenNameAsOndupSays) {
    const std::string token = AccessToken();
    struct Case {
        const char* ondup;
        int topErrno;
        int entryErrno;
        bool sourceStays;
        const char* targetFrom;  // whose content /b/t.txt holds afterwards
    } cases[] = {
        {"fail", 12, -8, true, "target"},
        {"skip", 0, 0, true, "target"},
        {"overwrite", 0, 0, false, "source"},
        {"newcopy", 0, 0, false, "target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ondup);
        const std::string from = std::string("/") + c.ondup;
        const std::string to = from + "/b";
        CreateFile(from + "/s.txt", "source");
        CreateFile(to + "/t.txt", "target");
        const std::string source = Content(from + "/s.txt").Get("md5").ToString();
        const std::string target = Content(to + "/t.txt").Get("md5").ToString();
        Json reply = Filemanager("move",
                                 R"([{"path":")" + from + R"(/s.txt","dest":")" + to +
                                     R"(","newname":"t.txt","ondup":")" + c.ondup + R"("}])",
                                 token);
        EXPECT_EQ(Errno(reply), c.topErrno) << reply.ToJsonString(false);
        ASSERT_EQ(reply.Get("info").GetArraySize(), 1);
        EXPECT_EQ(reply.Get("info")[0]["errno"].ToInt(), c.entryErrno);
        EXPECT_EQ(reply.Get("info")[0]["path"].ToString(), from + "/s.txt");
        EXPECT_EQ(Content(from + "/s.txt").GetType() != Json::Null, c.sourceStays);
        EXPECT_EQ(Content(to + "/t.txt").Get("md5").ToString(),
                  std::string(c.targetFrom) == "source" ? source : target);
        EXPECT_EQ(Paths(Listall({{"path", to}}, token)).size(),
                  std::string(c.ondup) == "newcopy" ? 2u : 1u);
    }

    // Without "ondup" the service fails on a taken name; a rename keeps the folder.
    CreateFile("/b/t.txt", "t");
    CreateFile("/b/u.txt", "u");
    EXPECT_EQ(Errno(Filemanager("rename", R"([{"path":"/b/t.txt","newname":"u.txt"}])", token)),
              12);
    EXPECT_EQ(Errno(Filemanager("rename", R"([{"path":"/b/t.txt","newname":"v.txt"}])", token)), 0);
    EXPECT_EQ(Entry("/b/v.txt").Get("path").ToString(), "/b/v.txt");
    // Each element answers for itself; the batch fails when one does.
    Json deleted = Filemanager("delete", R"(["/b/v.txt","/b/none"])", token);
    EXPECT_EQ(Errno(deleted), 12);
    EXPECT_EQ(deleted.Get("info")[0]["errno"].ToInt(), 0);
    EXPECT_EQ(deleted.Get("info")[1]["errno"].ToInt(), -9);
    EXPECT_EQ(Entry("/b/v.txt").GetType(), Json::Null);
    Json badName = Filemanager("rename", R"([{"path":"/b/u.txt","newname":"a:b"}])", token);
    EXPECT_EQ(Errno(badName), 12);
    EXPECT_EQ(badName.Get("info")[0]["errno"].ToInt(), -7);
    EXPECT_EQ(Errno(Filemanager("copy", R"(["/b/u.txt"])", token)), 2);
    EXPECT_EQ(Errno(Filemanager("rename", R"({"path":"/b/u.txt"})", token)), 2);
}

TEST_F(BaiduFakeTest, CreateMakesFoldersAndRefusesATakenPath) {
    const std::string token = AccessToken();
    Json made = Post("create", {},
                     {{"path", "/x/y"}, {"size", "0"}, {"isdir", "1"}, {"rtype", "0"}}, token);
    EXPECT_EQ(Errno(made), 0) << made.ToJsonString(false);
    EXPECT_EQ(made.Get("path").ToString(), "/x/y");
    EXPECT_EQ(made.Get("isdir").ToInt(), 1);
    EXPECT_EQ(made.Get("fs_id").ToInt64(), Entry("/x/y").Get("fs_id").ToInt64());
    EXPECT_EQ(Entry("/x").Get("isdir").ToInt(), 1);

    const Params again{{"path", "/x/y"}, {"size", "0"}, {"isdir", "1"}, {"rtype", "0"}};
    EXPECT_EQ(Errno(Post("create", {}, again, token)), -8);
    EXPECT_EQ(Errno(Post("create", {}, {{"path", "/x/a?b"}, {"isdir", "1"}}, token)), -7);
    EXPECT_EQ(Errno(Post("create", {}, {{"path", "/x/z"}}, token)), 2);
    // The fields are read from the body only.
    EXPECT_EQ(Errno(Post("create", {{"path", "/x/q"}, {"isdir", "1"}}, {}, token)), 2);
}

TEST_F(BaiduFakeTest, DownloadLinkNeedsTheTokenAndTheDocumentedUserAgent) {
    const std::string token = AccessToken();
    std::string content;
    for (int i = 0; i < 500; ++i) content += static_cast<char>('a' + i % 26);
    CreateFile("/f/a.bin", content);
    CreateFolder("/f/sub");
    const long long fsId = Entry("/f/a.bin").Get("fs_id").ToInt64();
    const long long folderId = Entry("/f/sub").Get("fs_id").ToInt64();

    Json metas = Json::ParseString(
        Get(kMultimedia,
            {{"method", "filemetas"},
             {"fsids", "[" + std::to_string(fsId) + ",1," + std::to_string(folderId) + "]"},
             {"dlink", "1"}},
            token)
            .strBody);
    ASSERT_EQ(Errno(metas), 0) << metas.ToJsonString(false);
    ASSERT_EQ(metas.Get("list").GetArraySize(), 2);  // the unknown fs id is left out
    Json file = metas.Get("list")[0];
    EXPECT_EQ(file.Get("path").ToString(), "/f/a.bin");
    EXPECT_EQ(file.Get("filename").ToString(), "a.bin");
    EXPECT_EQ(file.Get("size").ToInt(), 500);
    EXPECT_FALSE(metas.Get("list")[1].Has("dlink"));
    const std::string dlink = file.Get("dlink").ToString();
    ASSERT_EQ(dlink.rfind(fake->Url("/file/"), 0), 0u) << dlink;
    for (const char* bad : {"", "[]", "[\"1\"]", "{}", "1"}) {
        EXPECT_EQ(Errno(Json::ParseString(
                      Get(kMultimedia, {{"method", "filemetas"}, {"fsids", bad}}, token).strBody)),
                  2)
            << bad;
    }

    struct Case {
        bool withToken;
        const char* agent;  // empty: the client's own
        const char* range;
        int status;
        size_t from;  // where the body starts in the content
    } cases[] = {
        {true, "", "", 403, 0},
        {true, "pan.baidu.com/1.0", "", 403, 0},
        {false, "pan.baidu.com", "", 403, 0},
        {true, "pan.baidu.com", "", 200, 0},
        {true, "pan.baidu.com", "bytes=100-", 206, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + " " + c.range + (c.withToken ? " token" : ""));
        HttpClient client(dlink + (c.withToken ? "&access_token=" + token : std::string()));
        if (*c.agent) client.AddHeader("User-Agent", c.agent);
        if (*c.range) client.AddHeader("Range", c.range);
        client.SetFollowLocation(true);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), c.status);
        if (c.status < 300) {
            EXPECT_EQ(client.GetStringResponse(), content.substr(c.from));
        } else {
            EXPECT_GT(Json::ParseString(client.GetStringResponse()).Get("error_code").ToInt(), 0);
        }
    }

    // The link sends the client on; it lives eight hours.
    HttpClient hop(dlink + "&access_token=" + token);
    hop.AddHeader("User-Agent", "pan.baidu.com");
    hop.Perform();
    EXPECT_EQ(hop.GetHttpCode(), 302);
    EXPECT_NE(hop.mapResponseHeader["Location"].find("/content/"), std::string::npos);
    Advance(std::chrono::hours(8));
    HttpClient late(dlink + "&access_token=" + AccessToken());
    late.AddHeader("User-Agent", "pan.baidu.com");
    late.Perform();
    EXPECT_EQ(late.GetHttpCode(), 403);
    EXPECT_GE(Calls("download"), 7);
}

TEST_F(BaiduFakeTest, CreateAssemblesThePartsAndRefusesABlockListThatDoesNotMatch) {
    const std::string token = AccessToken();
    const std::string first(4 * 1024 * 1024, 'x');
    const std::string second = "end";
    const std::vector<std::string> blocks{first, second};
    const std::string path = "/up/big.bin";
    const std::string uploadId = Precreate(path, blocks, token);
    for (int partseq : {0, 1}) {
        FakeService::Reply part = Part(path, uploadId, partseq, blocks[partseq], token);
        ASSERT_EQ(part.iStatus, 200) << part.strBody;
        EXPECT_EQ(Json::ParseString(part.strBody).Get("md5").ToString(), Md5(blocks[partseq]));
    }

    const size_t size = first.size() + second.size();
    struct Case {
        const char* what;
        std::string blockList;
        size_t size;
    } refused[] = {
        {"parts out of order", BlockList({second, first}), size},
        {"a part left out", BlockList({first}), first.size()},
        {"a part that was never sent", BlockList({first, second, second}), size + 3},
        {"a size that is not the parts'", BlockList(blocks), size + 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Errno(CreateFrom(path, uploadId, c.size, c.blockList, "0", token)), 31363);
        EXPECT_EQ(Entry(path).GetType(), Json::Null);
    }

    Json made = CreateFrom(path, uploadId, size, BlockList(blocks), "0", token);
    ASSERT_EQ(Errno(made), 0) << made.ToJsonString(false);
    EXPECT_EQ(made.Get("path").ToString(), path);
    EXPECT_EQ(made.Get("size").ToInt64(), static_cast<int64_t>(size));
    EXPECT_EQ(made.Get("isdir").ToInt(), 0);
    EXPECT_EQ(made.Get("fs_id").ToInt64(), Entry(path).Get("fs_id").ToInt64());
    EXPECT_EQ(made.Get("md5").ToString(), Entry(path).Get("md5").ToString());
    EXPECT_EQ(Content(path).Get("md5").ToString(), Md5(first + second));
    EXPECT_EQ(Entry(path).Get("local_mtime").ToInt(), 1600000000);
    EXPECT_EQ(Entry(path).Get("local_ctime").ToInt(), 1500000000);
    // An upload is completed once.
    EXPECT_EQ(Errno(CreateFrom(path, uploadId, size, BlockList(blocks), "3", token)), 31363);

    // A taken path: "0" refuses it and leaves the file, "3" replaces it.
    const std::string again = Precreate(path, {"new"}, token);
    ASSERT_EQ(Part(path, again, 0, "new", token).iStatus, 200);
    EXPECT_EQ(Errno(CreateFrom(path, again, 3, BlockList({"new"}), "0", token)), -8);
    EXPECT_EQ(Content(path).Get("md5").ToString(), Md5(first + second));
    EXPECT_EQ(Errno(CreateFrom(path, again, 3, BlockList({"new"}), "3", token)), 0);
    EXPECT_EQ(Content(path).Get("md5").ToString(), Md5("new"));
}

TEST_F(BaiduFakeTest, UploadHostRefusesInItsOwnForm) {
    const std::string token = AccessToken();
    const std::string uploadId = Precreate("/up/a.txt", {"abc"}, token);
    struct Case {
        const char* what;
        std::string path;
        std::string uploadId;
        std::string field;
        std::string token;
        int status;
        int code;
    } cases[] = {
        {"bad token", "/up/a.txt", uploadId, "file", "121.nope", 401, 110},
        {"unknown upload", "/up/a.txt", "N1-nope", "file", token, 400, 31363},
        {"another path", "/up/b.txt", uploadId, "file", token, 400, 31023},
        {"no part named file", "/up/a.txt", uploadId, "data", token, 400, 31023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService::Reply reply = Part(c.path, c.uploadId, 0, "abc", c.token, c.field);
        EXPECT_EQ(reply.iStatus, c.status);
        EXPECT_EQ(Json::ParseString(reply.strBody).Get("error_code").ToInt(), c.code);
    }
    const std::string tooBig(4 * 1024 * 1024 + 1, 'x');
    EXPECT_EQ(Json::ParseString(Part("/up/a.txt", uploadId, 0, tooBig, token).strBody)
                  .Get("error_code")
                  .ToInt(),
              31364);
    EXPECT_EQ(Errno(Post("precreate", {},
                         {{"path", "/up/a.txt"},
                          {"size", "3"},
                          {"isdir", "0"},
                          {"block_list", BlockList({"abc"})}},
                         token)),
              2);  // without "autoinit"
    EXPECT_EQ(Errno(Post("precreate", {},
                         {{"path", "/up/a.txt"},
                          {"size", "3"},
                          {"isdir", "0"},
                          {"autoinit", "1"},
                          {"block_list", R"(["not a digest"])"}},
                         token)),
              2);
}

TEST_F(BaiduFakeTest, ThrottlesTheOperationsAndTheUploadHostByName) {
    const std::string token = AccessToken();
    CreateFile("/t/a.txt", "a");
    Throttle("filemanager");
    EXPECT_EQ(Errno(Filemanager("delete", R"(["/t/a.txt"])", token)), 31034);
    EXPECT_EQ(Errno(Search({{"dir", "/t"}, {"key", "a"}}, token)), 0);
    EXPECT_EQ(Errno(Filemanager("delete", R"(["/t/a.txt"])", token)), 0);

    const std::string uploadId = Precreate("/t/b.txt", {"b"}, token);
    Throttle("superfile2");
    FakeService::Reply throttled = Part("/t/b.txt", uploadId, 0, "b", token);
    EXPECT_EQ(Json::ParseString(throttled.strBody).Get("error_code").ToInt(), 31034);
    EXPECT_FALSE(Json::ParseString(throttled.strBody).Has("md5"));
    EXPECT_EQ(
        Json::ParseString(Part("/t/b.txt", uploadId, 0, "b", token).strBody).Get("md5").ToString(),
        Md5("b"));
    // Pushed back with a status of the test's choice, still in the upload host's form; a
    // rule names its API or matches the request as the fault table does.
    fake->Control("baidu/throttle", R"({"path": "/rest/2.0/pcs/superfile2", "retry_after": 5})");
    FakeService::Reply pushed = Part("/t/b.txt", uploadId, 0, "b", token);
    EXPECT_EQ(pushed.iStatus, 429);
    EXPECT_EQ(Json::ParseString(pushed.strBody).Get("error_code").ToInt(), 31034);
    EXPECT_EQ(Calls("superfile2"), 3);
    EXPECT_THROW(fake->Control("baidu/throttle", R"({"api": "nonesuch"})"), std::exception);
    EXPECT_THROW(fake->Control("baidu/throttle", R"({"retry_after": 5})"), std::exception);
}

}  // namespace

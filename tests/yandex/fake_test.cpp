// The Yandex fake refusing what the service refuses: sign-in and revocation, the OAuth
// header, the documented 409 names, "fields" against each route's reply, paging bounds,
// uploads answered 202, operations, downloads with Range, the Trash and its restores, the
// 429 of the fault table and of yandex/throttle, and tokens refused early.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "net/http_client.h"
#include "yandex_sign_in.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

std::string Query(const Params& params) {
    std::string text;
    for (const auto& [name, value] : params) {
        text += (text.empty() ? "?" : "&") + name + "=" + HttpClient::Encode(value);
    }
    return text;
}

Json Body(const FakeService::Reply& reply) {
    return Json::ParseString(reply.strBody);
}

std::string ErrorName(const FakeService::Reply& reply) {
    return Body(reply).Get("error").ToString();
}

class YandexFakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = StartYandexFake();
        token = YandexFakeAccessToken(*fake);
    }

    std::string Auth() const { return "Authorization: OAuth " + token; }

    FakeService::Reply Disk(const std::string& method, const std::string& path,
                            const Params& params = {}) {
        return fake->Call(method, "/v1/disk" + path + Query(params), "", {Auth()});
    }

    // The path part of one of the fake's own absolute addresses. The fake builds them from
    // the request's Host header, which a plain Call sends without the port.
    static std::string Local(const std::string& address) {
        const std::string host = "http://127.0.0.1";
        EXPECT_EQ(address.rfind(host, 0), 0u) << address;
        size_t path = address.find('/', host.size());
        return path == std::string::npos ? "/" : address.substr(path);
    }

    FakeService::Reply Upload(const std::string& path, const std::string& content,
                              bool overwrite = false) {
        FakeService::Reply link =
            Disk("GET", "/resources/upload",
                 {{"path", path}, {"overwrite", overwrite ? "true" : "false"}});
        if (link.iStatus != 200) return link;
        EXPECT_EQ(Body(link).Get("method").ToString(), "PUT");
        return fake->Call("PUT", Local(Body(link).Get("href").ToString()), content);
    }

    FakeService::Reply RevokeForm(const std::string& secret, const std::string& accessToken) {
        return fake->Call("POST", "/revoke_token",
                          "access_token=" + HttpClient::Encode(accessToken) +
                              "&client_id=" + YandexFakeClient::kClientId +
                              "&client_secret=" + HttpClient::Encode(secret),
                          {"Content-Type: application/x-www-form-urlencoded"});
    }

    std::unique_ptr<FakeService> fake;
    std::string token;
};

TEST_F(YandexFakeTest, InfoNeedsTheOAuthSchemeAndRevocationTakesOnlyAPostForm) {
    YandexFakeLogin(*fake, "anna.k");
    FakeService::Reply info = fake->Call("GET", "/info?format=json", "", {Auth()});
    ASSERT_EQ(info.iStatus, 200) << info.strBody;
    EXPECT_EQ(Body(info).Get("login").ToString(), "anna.k");
    for (const std::string& header : {std::string(), "Authorization: Bearer " + token,
                                      std::string("Authorization: OAuth wrong")}) {
        std::vector<std::string> headers;
        if (!header.empty()) headers.push_back(header);
        EXPECT_EQ(fake->Call("GET", "/info", "", headers).iStatus, 401) << header;
    }

    // The documented revocation is a POST with a form: a GET carrying the same fields in its
    // address is refused, and wrong client credentials are refused too.
    EXPECT_EQ(
        fake->Call("GET", "/revoke_token" + Query({{"access_token", token},
                                                   {"client_id", YandexFakeClient::kClientId},
                                                   {"client_secret", YandexFakeClient::kSecret}}))
            .iStatus,
        405);
    FakeService::Reply wrong = RevokeForm("not-the-secret", token);
    EXPECT_EQ(wrong.iStatus, 401);
    EXPECT_EQ(Body(wrong).Get("error").ToString(), "invalid_client");

    YandexFakeRevokeAnswer(*fake, "unsupported_token_type");
    FakeService::Reply refused = RevokeForm(YandexFakeClient::kSecret, token);
    EXPECT_EQ(refused.iStatus, 400);
    EXPECT_EQ(Body(refused).Get("error").ToString(), "unsupported_token_type");
    EXPECT_EQ(Disk("GET", "/").iStatus, 200) << "a refused revocation leaves the token good";

    YandexFakeRevokeAnswer(*fake, "ok");
    FakeService::Reply revoked = RevokeForm(YandexFakeClient::kSecret, token);
    ASSERT_EQ(revoked.iStatus, 200) << revoked.strBody;
    EXPECT_EQ(Body(revoked).Get("status").ToString(), "ok");
    EXPECT_EQ(ErrorName(Disk("GET", "/")), "UnauthorizedError");
    EXPECT_EQ(fake->Call("GET", "/info", "", {Auth()}).iStatus, 401);
}

TEST_F(YandexFakeTest, TheTokenEndpointReadsNoRedirectAndTakesBasicCredentials) {
    const std::string pair =
        std::string(YandexFakeClient::kClientId) + ":" + YandexFakeClient::kSecret;
    const std::string basic =
        "Authorization: Basic " +
        Base64Encode(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const std::string code = YandexFakeCode(*fake);
    FakeService::Reply reply =
        fake->Call("POST", "/token", "grant_type=authorization_code&code=" + code, {form, basic});
    ASSERT_EQ(reply.iStatus, 200) << reply.strBody;
    EXPECT_TRUE(Body(reply).Has("refresh_token"));
    FakeService::Reply again =
        fake->Call("POST", "/token", "grant_type=authorization_code&code=" + code, {form, basic});
    EXPECT_EQ(again.iStatus, 400);
    EXPECT_EQ(Body(again).Get("error").ToString(), "invalid_grant");
    FakeService::Reply refreshed = fake->Call(
        "POST", "/token",
        "grant_type=refresh_token&refresh_token=" + Body(reply).Get("refresh_token").ToString(),
        {form, basic});
    ASSERT_EQ(refreshed.iStatus, 200) << refreshed.strBody;
    EXPECT_EQ(Body(refreshed).Get("refresh_token").ToString(),
              Body(reply).Get("refresh_token").ToString());
}

TEST_F(YandexFakeTest, DiskApiRefusesRequestsWithoutAGoodOAuthHeader) {
    const std::vector<std::vector<std::string>> cases = {{},
                                                         {"Authorization: OAuth"},
                                                         {"Authorization: OAuth unknown"},
                                                         {"Authorization: Bearer " + token},
                                                         {"Authorization: oauth " + token}};
    for (const auto& headers : cases) {
        FakeService::Reply reply = fake->Call("GET", "/v1/disk/resources?path=%2F", "", headers);
        EXPECT_EQ(reply.iStatus, 401) << (headers.empty() ? "none" : headers[0]);
        Json error = Body(reply);
        EXPECT_EQ(error.Get("error").ToString(), "UnauthorizedError");
        EXPECT_TRUE(error.Has("message"));
        EXPECT_TRUE(error.Has("description"));
    }
}

TEST_F(YandexFakeTest, DiskInformationAndARefusedAccountType) {
    YandexFakeSpace(*fake, 1000, 400, 53687091200);
    Json disk = Body(Disk("GET", "/"));
    EXPECT_EQ(disk.Get("total_space").ToInt64(), 1000);
    EXPECT_EQ(disk.Get("used_space").ToInt64(), 400);
    EXPECT_EQ(disk.Get("max_file_size").ToInt64(), 53687091200);

    YandexFakeSpace(*fake, 1000, 400, std::nullopt);
    EXPECT_FALSE(Body(Disk("GET", "/")).Has("max_file_size"));

    YandexFakeRefuseAccount(*fake);
    for (const char* path : {"/", "/resources?path=%2F"}) {
        FakeService::Reply reply = fake->Call("GET", std::string("/v1/disk") + path, "", {Auth()});
        EXPECT_EQ(reply.iStatus, 403) << path;
        EXPECT_EQ(ErrorName(reply), "DiskUnsupportedUserAccountTypeError");
    }
    YandexFakeRefuseAccount(*fake, false);
    EXPECT_EQ(Disk("GET", "/").iStatus, 200);
}

TEST_F(YandexFakeTest, FolderCreationAnswersTheDocumentedConflicts) {
    YandexFakeCreateFolder(*fake, "/Docs");
    YandexFakeCreateFile(*fake, "/Docs/note.txt", "n");
    struct Case {
        std::string path;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/Docs/New", 201, ""},
        {"disk:/Docs", 409, "DiskPathPointsToExistentDirectoryError"},
        {"/Docs/note.txt", 409, "DiskResourceAlreadyExistsError"},
        {"/Missing/New", 409, "DiskPathDoesntExistsError"},
        {"/Docs/note.txt/inner", 409, "DiskPathDoesntExistsError"},
        {"app:/Docs", 400, "FieldValidationError"},
    };
    for (const Case& c : cases) {
        FakeService::Reply reply = Disk("PUT", "/resources", {{"path", c.path}});
        EXPECT_EQ(reply.iStatus, c.status) << c.path << " " << reply.strBody;
        if (!c.error.empty()) {
            EXPECT_EQ(ErrorName(reply), c.error) << c.path;
        }
    }
    Json created = YandexFakeEntry(*fake, "/Docs/New");
    EXPECT_EQ(created.Get("type").ToString(), "dir");
    EXPECT_EQ(created.Get("path").ToString(), "disk:/Docs/New");
}

TEST_F(YandexFakeTest, ResourcesAnswerInTheDiskFormAndPathsAreCaseSensitive) {
    YandexFakeCreateFile(*fake, "/Photos/a.jpg", "abc");
    YandexFakeCreateFile(*fake, "/photos/a.jpg", "other");
    Json root = Body(Disk("GET", "/resources", {{"path", "/"}}));
    EXPECT_EQ(root.Get("path").ToString(), "disk:/");
    EXPECT_EQ(root.Get("type").ToString(), "dir");
    EXPECT_EQ(root.Get("_embedded").Get("total").ToInt(), 2);

    Json file = Body(Disk("GET", "/resources", {{"path", "disk:/Photos/a.jpg"}}));
    EXPECT_EQ(file.Get("path").ToString(), "disk:/Photos/a.jpg");
    EXPECT_EQ(file.Get("name").ToString(), "a.jpg");
    EXPECT_EQ(file.Get("type").ToString(), "file");
    EXPECT_EQ(file.Get("size").ToInt(), 3);
    EXPECT_EQ(file.Get("md5").ToString(), "900150983cd24fb0d6963f7d28e17f72");
    for (const char* member :
         {"sha256", "revision", "created", "modified", "resource_id", "file"}) {
        EXPECT_TRUE(file.Has(member)) << member;
    }
    EXPECT_NE(Body(Disk("GET", "/resources", {{"path", "/photos/a.jpg"}})).Get("md5").ToString(),
              file.Get("md5").ToString());

    FakeService::Reply missing = Disk("GET", "/resources", {{"path", "/PHOTOS/a.jpg"}});
    EXPECT_EQ(missing.iStatus, 404);
    EXPECT_EQ(ErrorName(missing), "DiskNotFoundError");
}

TEST_F(YandexFakeTest, FieldsAndPagingBounds) {
    YandexFakeCreateMany(*fake, "/Big/f", 25);
    const std::string fields =
        "_embedded.total,_embedded.items.name,_embedded.items.type,_embedded.items.md5";
    Json first =
        Body(Disk("GET", "/resources", {{"path", "/Big"}, {"fields", fields}, {"limit", "10"}}));
    EXPECT_FALSE(first.Has("name"));
    Json embedded = first.Get("_embedded");
    EXPECT_EQ(embedded.Get("total").ToInt(), 25);
    ASSERT_EQ(embedded.Get("items").GetArraySize(), 10);
    Json item = embedded.Get("items")[0];
    EXPECT_EQ(item.Get("name").ToString(), "f00000");
    EXPECT_TRUE(item.Has("md5"));
    EXPECT_FALSE(item.Has("size"));

    Json last =
        Body(Disk("GET", "/resources", {{"path", "/Big"}, {"offset", "20"}, {"limit", "10"}}));
    ASSERT_EQ(last.Get("_embedded").Get("items").GetArraySize(), 5);
    EXPECT_EQ(last.Get("_embedded").Get("items")[0].Get("name").ToString(), "f00020");
    EXPECT_EQ(last.Get("_embedded").Get("offset").ToInt(), 20);
    EXPECT_EQ(
        Body(Disk("GET", "/resources", {{"path", "/Big"}})).Get("_embedded").Get("limit").ToInt(),
        20);
    EXPECT_EQ(Body(Disk("GET", "/resources", {{"path", "/Big"}, {"offset", "25"}}))
                  .Get("_embedded")
                  .Get("items")
                  .GetArraySize(),
              0);

    const std::vector<Params> refused = {
        {{"fields", "name,bogus"}}, {{"fields", "_embedded.items.nope"}},
        {{"fields", "name.inner"}}, {{"limit", "0"}},
        {{"limit", "10001"}},       {{"limit", "ten"}},
        {{"offset", "-1"}},         {{"sort", "colour"}},
    };
    for (const Params& extra : refused) {
        Params params{{"path", "/Big"}};
        params.insert(params.end(), extra.begin(), extra.end());
        FakeService::Reply reply = Disk("GET", "/resources", params);
        EXPECT_EQ(reply.iStatus, 400) << extra[0].first << "=" << extra[0].second;
        EXPECT_EQ(ErrorName(reply), "FieldValidationError");
    }
    EXPECT_EQ(Body(Disk("GET", "/resources", {{"path", "/Big"}, {"limit", "10000"}}))
                  .Get("_embedded")
                  .Get("items")
                  .GetArraySize(),
              25);

    // Parameters the route does not define are served but kept as warnings.
    EXPECT_EQ(Disk("GET", "/resources", {{"path", "/Big"}, {"cursor", "1"}}).iStatus, 200);
    Json warnings = fake->Control("yandex/warnings", R"({"clear": true})");
    ASSERT_EQ(warnings.GetArraySize(), 1);
    EXPECT_NE(warnings[0].ToString().find("cursor"), std::string::npos);
}

TEST_F(YandexFakeTest, FieldsAreCheckedAgainstTheObjectEachRouteAnswers) {
    YandexFakeCreateFile(*fake, "/f.txt", "f");
    struct Case {
        std::string route;
        Params params;
        std::string fields;
        std::vector<std::string> kept;
    };
    const std::vector<Case> accepted = {
        {"/", {}, "total_space,user.login", {"total_space", "user"}},
        {"/resources/upload", {{"path", "/g.txt"}}, "href,operation_id", {"href", "operation_id"}},
        {"/resources/download", {{"path", "/f.txt"}}, "href", {"href"}},
    };
    for (const Case& c : accepted) {
        Params params = c.params;
        params.emplace_back("fields", c.fields);
        FakeService::Reply reply = Disk("GET", c.route, params);
        ASSERT_EQ(reply.iStatus, 200) << c.route << " " << reply.strBody;
        Json body = Body(reply);
        EXPECT_EQ(body.GetObjectSize(), static_cast<int>(c.kept.size())) << reply.strBody;
        for (const std::string& member : c.kept) EXPECT_TRUE(body.Has(member)) << member;
    }
    // A member of another route's object is not one of this route's.
    const std::vector<Case> refused = {
        {"/", {}, "name", {}},
        {"/resources/upload", {{"path", "/g.txt"}}, "name", {}},
        {"/resources/download", {{"path", "/f.txt"}}, "operation_id", {}},
        {"/resources", {{"path", "/f.txt"}}, "href", {}},
    };
    for (const Case& c : refused) {
        Params params = c.params;
        params.emplace_back("fields", c.fields);
        FakeService::Reply reply = Disk("GET", c.route, params);
        EXPECT_EQ(reply.iStatus, 400) << c.route << " " << c.fields;
        EXPECT_EQ(ErrorName(reply), "FieldValidationError") << c.route;
    }
}

TEST_F(YandexFakeTest, UploadLinksAnswerTheDocumentedConflicts) {
    YandexFakeCreateFolder(*fake, "/Docs/Sub");
    YandexFakeCreateFile(*fake, "/Docs/a.txt", "old");
    struct Case {
        std::string path;
        bool overwrite;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/Docs/a.txt", false, "DiskResourceAlreadyExistsError"},
        {"/Missing/a.txt", false, "DiskPathDoesntExistsError"},
        {"/Docs/Sub", true, "DiskPathPointsToExistentDirectoryError"},
    };
    for (const Case& c : cases) {
        FakeService::Reply reply = Upload(c.path, "new", c.overwrite);
        EXPECT_EQ(reply.iStatus, 409) << c.path;
        EXPECT_EQ(ErrorName(reply), c.error) << c.path;
    }
    EXPECT_EQ(YandexFakeContent(*fake, "/Docs/a.txt"), "old");

    int64_t before = YandexFakeEntry(*fake, "/Docs/a.txt").Get("revision").ToInt64();
    EXPECT_EQ(Upload("/Docs/a.txt", "new", true).iStatus, 201);
    EXPECT_EQ(YandexFakeContent(*fake, "/Docs/a.txt"), "new");
    EXPECT_NE(YandexFakeEntry(*fake, "/Docs/a.txt").Get("revision").ToInt64(), before);

    // An upload address is good for one upload.
    Json link = Body(Disk("GET", "/resources/upload", {{"path", "/Docs/b.txt"}}));
    std::string href = Local(link.Get("href").ToString());
    EXPECT_EQ(fake->Call("PUT", href, "b").iStatus, 201);
    EXPECT_EQ(fake->Call("PUT", href, "b").iStatus, 404);
}

TEST_F(YandexFakeTest, AnAcceptedUploadAppearsAfterTheLookupsTheControlNames) {
    YandexFakeUploadDelay(*fake, 1, 2);
    EXPECT_EQ(Upload("/late.txt", "late").iStatus, 202);
    EXPECT_EQ(Disk("GET", "/resources", {{"path", "/late.txt"}}).iStatus, 404);
    EXPECT_EQ(Disk("GET", "/resources", {{"path", "/late.txt"}}).iStatus, 404);
    FakeService::Reply found = Disk("GET", "/resources", {{"path", "/late.txt"}});
    ASSERT_EQ(found.iStatus, 200);
    EXPECT_EQ(Body(found).Get("size").ToInt(), 4);
    EXPECT_EQ(Upload("/next.txt", "next").iStatus, 201) << "only the asked number is accepted";
}

TEST_F(YandexFakeTest, TheFileLinkRedirectsToContentThatHonoursRange) {
    YandexFakeCreateFile(*fake, "/d.bin", "0123456789");
    std::string link =
        Local(Body(Disk("GET", "/resources", {{"path", "/d.bin"}})).Get("file").ToString());
    FakeService::Reply redirect = fake->Call("GET", link);
    ASSERT_EQ(redirect.iStatus, 302);
    std::string content = Local(redirect.mapHeaders["location"]);
    FakeService::Reply whole = fake->Call("GET", content);
    EXPECT_EQ(whole.iStatus, 200);
    EXPECT_EQ(whole.strBody, "0123456789");
    FakeService::Reply tail = fake->Call("GET", content, "", {"Range: bytes=4-"});
    EXPECT_EQ(tail.iStatus, 206);
    EXPECT_EQ(tail.strBody, "456789");
    EXPECT_EQ(tail.mapHeaders["content-range"], "bytes 4-9/10");

    std::string forged = content.substr(0, content.find("ticket=") + 7) + "forged";
    EXPECT_EQ(fake->Call("GET", forged).iStatus, 404);
    YandexFakeDelete(*fake, "/d.bin");
    EXPECT_EQ(fake->Call("GET", link).iStatus, 404);
}

TEST_F(YandexFakeTest, DeletesGoToTheTrashUnlessPermanentAndFoldersRunAsOperations) {
    YandexFakeCreateFile(*fake, "/a.txt", "a");
    YandexFakeCreateFile(*fake, "/b.txt", "b");
    YandexFakeCreateFile(*fake, "/Full/x.txt", "x");
    EXPECT_EQ(Disk("DELETE", "/resources", {{"path", "/a.txt"}}).iStatus, 204);
    EXPECT_EQ(Disk("DELETE", "/resources", {{"path", "/b.txt"}, {"permanently", "true"}}).iStatus,
              204);
    Json trash = YandexFakeTrash(*fake);
    ASSERT_EQ(trash.GetArraySize(), 1);
    EXPECT_EQ(trash[0].Get("origin_path").ToString(), "disk:/a.txt");
    FakeService::Reply gone = Disk("DELETE", "/resources", {{"path", "/a.txt"}});
    EXPECT_EQ(gone.iStatus, 404);
    EXPECT_EQ(ErrorName(gone), "DiskNotFoundError");

    FakeService::Reply started = Disk("DELETE", "/resources", {{"path", "/Full"}});
    ASSERT_EQ(started.iStatus, 202);
    Json link = Body(started);
    EXPECT_EQ(link.Get("method").ToString(), "GET");
    EXPECT_EQ(Body(fake->Call("GET", Local(link.Get("href").ToString()), "", {Auth()}))
                  .Get("status")
                  .ToString(),
              "success");
    EXPECT_FALSE(YandexFakeExists(*fake, "/Full/x.txt"));
    EXPECT_EQ(fake->Call("GET", "/v1/disk/operations/00ff").iStatus, 401);
    EXPECT_EQ(ErrorName(Disk("GET", "/operations/00ff")), "DiskOperationNotFoundError");
}

TEST_F(YandexFakeTest, OperationsAnswerInProgressForTheSetPollsThenTheirOutcome) {
    for (const std::string outcome : {"success", "failed"}) {
        YandexFakeCreateFile(*fake, "/f.txt", "f");
        YandexFakeOperations(*fake, true, true, 2, outcome);
        FakeService::Reply started = Disk("DELETE", "/resources", {{"path", "/f.txt"}});
        ASSERT_EQ(started.iStatus, 202) << outcome;
        std::string status = Local(Body(started).Get("href").ToString());
        for (const char* expected : {"in-progress", "in-progress"}) {
            EXPECT_EQ(Body(fake->Call("GET", status, "", {Auth()})).Get("status").ToString(),
                      expected);
            EXPECT_TRUE(YandexFakeExists(*fake, "/f.txt")) << "nothing changes before the end";
        }
        EXPECT_EQ(Body(fake->Call("GET", status, "", {Auth()})).Get("status").ToString(), outcome);
        EXPECT_EQ(YandexFakeExists(*fake, "/f.txt"), outcome == "failed");
        if (YandexFakeExists(*fake, "/f.txt")) YandexFakeDelete(*fake, "/f.txt");
    }
}

TEST_F(YandexFakeTest, MovesRefuseAnOccupiedTargetUnlessOverwriteIsAsked) {
    YandexFakeCreateFile(*fake, "/a.txt", "a");
    YandexFakeCreateFile(*fake, "/b.txt", "b");
    FakeService::Reply occupied =
        Disk("POST", "/resources/move", {{"from", "/a.txt"}, {"path", "/b.txt"}});
    EXPECT_EQ(occupied.iStatus, 409);
    EXPECT_EQ(ErrorName(occupied), "DiskResourceAlreadyExistsError");
    EXPECT_EQ(YandexFakeContent(*fake, "/a.txt"), "a");
    EXPECT_EQ(YandexFakeContent(*fake, "/b.txt"), "b");

    struct Case {
        Params params;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"from", "/nothing"}, {"path", "/c.txt"}}, 404, "DiskNotFoundError"},
        {{{"from", "/a.txt"}, {"path", "/No/c.txt"}}, 409, "DiskPathDoesntExistsError"},
        {{{"from", "/a.txt"}, {"path", "/b.txt"}, {"overwrite", "true"}}, 201, ""},
    };
    for (const Case& c : cases) {
        FakeService::Reply reply = Disk("POST", "/resources/move", c.params);
        EXPECT_EQ(reply.iStatus, c.status) << c.params[1].second;
        if (!c.error.empty()) {
            EXPECT_EQ(ErrorName(reply), c.error);
        }
    }
    EXPECT_FALSE(YandexFakeExists(*fake, "/a.txt"));
    EXPECT_EQ(YandexFakeContent(*fake, "/b.txt"), "a");

    YandexFakeCreateFile(*fake, "/Dir/in.txt", "i");
    FakeService::Reply folder =
        Disk("POST", "/resources/move", {{"from", "/Dir"}, {"path", "/Moved"}});
    ASSERT_EQ(folder.iStatus, 202);
    fake->Call("GET", Local(Body(folder).Get("href").ToString()), "", {Auth()});
    EXPECT_EQ(YandexFakeContent(*fake, "/Moved/in.txt"), "i");
}

TEST_F(YandexFakeTest, TheTrashListsRestoresAndEmptiesWhatDeletesPutThere) {
    YandexFakeCreateFile(*fake, "/Docs/a.txt", "a");
    YandexFakeCreateFile(*fake, "/Docs/Sub/b.txt", "bb");
    YandexFakeCreateFile(*fake, "/c.txt", "c");
    EXPECT_EQ(Disk("DELETE", "/resources", {{"path", "/Docs/a.txt"}}).iStatus, 204);
    fake->Call(
        "GET",
        Local(Body(Disk("DELETE", "/resources", {{"path", "/Docs/Sub"}})).Get("href").ToString()),
        "", {Auth()});
    EXPECT_EQ(Body(Disk("GET", "/")).Get("trash_size").ToInt(), 3);

    // A folder in the Trash lists what it held, in the Trash's own paths.
    Json sub = Body(Disk("GET", "/trash/resources", {{"path", "trash:/Sub"}}));
    EXPECT_EQ(sub.Get("origin_path").ToString(), "disk:/Docs/Sub");
    ASSERT_EQ(sub.Get("_embedded").Get("total").ToInt(), 1);
    Json inner = sub.Get("_embedded").Get("items")[0];
    EXPECT_EQ(inner.Get("path").ToString(), "trash:/Sub/b.txt");
    EXPECT_FALSE(inner.Has("file")) << "what is in the Trash has no download address";

    // A restore is refused where a file holds one of its folders, and comes back to its
    // origin once that is gone, folders made again.
    YandexFakeDelete(*fake, "/Docs");
    YandexFakeCreateFile(*fake, "/Docs", "a file");
    FakeService::Reply blocked = Disk("PUT", "/trash/resources/restore", {{"path", "/a.txt"}});
    EXPECT_EQ(blocked.iStatus, 409);
    EXPECT_EQ(ErrorName(blocked), "DiskPathDoesntExistsError");
    YandexFakeDelete(*fake, "/Docs");
    for (const Params& params : {Params{{"path", "/a.txt"}, {"name", "x/y"}}, Params{}}) {
        FakeService::Reply refused = Disk("PUT", "/trash/resources/restore", params);
        EXPECT_EQ(refused.iStatus, 400) << refused.strBody;
        EXPECT_EQ(ErrorName(refused), "FieldValidationError");
    }
    EXPECT_EQ(Disk("PUT", "/trash/resources/restore", {{"path", "/a.txt"}}).iStatus, 201);
    EXPECT_EQ(YandexFakeContent(*fake, "/Docs/a.txt"), "a");

    // Emptying the Trash runs as an operation, which changes nothing before it ends.
    YandexFakeOperations(*fake, false, false, 1);
    FakeService::Reply emptying = Disk("DELETE", "/trash/resources");
    ASSERT_EQ(emptying.iStatus, 202);
    const std::string status = Local(Body(emptying).Get("href").ToString());
    EXPECT_EQ(Body(fake->Call("GET", status, "", {Auth()})).Get("status").ToString(),
              "in-progress");
    EXPECT_EQ(YandexFakeTrash(*fake).GetArraySize(), 1);
    EXPECT_EQ(Body(fake->Call("GET", status, "", {Auth()})).Get("status").ToString(), "success");
    EXPECT_EQ(YandexFakeTrash(*fake).GetArraySize(), 0);
    EXPECT_EQ(Disk("DELETE", "/trash/resources").iStatus, 204) << "an empty Trash";
    EXPECT_EQ(ErrorName(Disk("GET", "/trash/resources", {{"path", "/Sub"}})), "DiskNotFoundError");
}

TEST_F(YandexFakeTest, ThrottleAnswersEitherRetryAfterFormAndRefusedTokensRefresh) {
    fake->Control("yandex/throttle",
                  R"({"path_prefix": "/v1/disk/", "times": 2, "retry_after": 5})");
    for (int i = 0; i < 2; ++i) {
        FakeService::Reply throttled = Disk("GET", "/");
        EXPECT_EQ(throttled.iStatus, 429);
        EXPECT_EQ(throttled.mapHeaders["retry-after"], "5");
        EXPECT_EQ(ErrorName(throttled), "TooManyRequestsError");
    }
    EXPECT_EQ(Disk("GET", "/").iStatus, 200);

    // The date form counts from the fake's clock.
    fake->Control("yandex/clock", R"({"now": 1700000000})");
    fake->Control("yandex/throttle",
                  R"({"method": "PUT", "retry_after": 60, "retry_after_form": "date"})");
    FakeService::Reply dated = Disk("PUT", "/resources", {{"path", "/New"}});
    EXPECT_EQ(dated.iStatus, 429);
    EXPECT_EQ(dated.mapHeaders["retry-after"], "Tue, 14 Nov 2023 22:14:20 GMT");
    EXPECT_FALSE(YandexFakeExists(*fake, "/New"));

    const std::string refresh =
        Json::ParseString(YandexFakeTokenReply(*fake)).Get("refresh_token").ToString();
    fake->Control("yandex/refuse_token", "{}");
    FakeService::Reply refused = Disk("GET", "/");
    EXPECT_EQ(refused.iStatus, 401);
    EXPECT_EQ(ErrorName(refused), "UnauthorizedError");
    FakeService::Reply renewed = fake->Call("POST", "/token",
                                            "grant_type=refresh_token&refresh_token=" + refresh +
                                                "&client_id=" + YandexFakeClient::kClientId +
                                                "&client_secret=" + YandexFakeClient::kSecret,
                                            {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(renewed.iStatus, 200) << renewed.strBody;
    token = Body(renewed).Get("access_token").ToString();
    EXPECT_EQ(Disk("GET", "/").iStatus, 200);
}

TEST_F(YandexFakeTest, TheFaultTableAnswersInTheServiceErrorShape) {
    YandexFakeThrottle(*fake, "GET", "/v1/disk/resources", 7);
    FakeService::Reply throttled = Disk("GET", "/resources", {{"path", "/"}});
    EXPECT_EQ(throttled.iStatus, 429);
    EXPECT_EQ(throttled.mapHeaders["retry-after"], "7");
    EXPECT_EQ(ErrorName(throttled), "TooManyRequestsError");
    EXPECT_EQ(Disk("GET", "/resources", {{"path", "/"}}).iStatus, 200);

    YandexFakeError(*fake, "GET", "/v1/disk/", 503, "DiskServiceUnavailableError", "busy");
    FakeService::Reply busy = Disk("GET", "/");
    EXPECT_EQ(busy.iStatus, 503);
    EXPECT_EQ(Body(busy).Get("description").ToString(), "busy");
}

}  // namespace

#include "dropbox_fixture.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <utility>

#include "net/http_client.h"

std::unique_ptr<FakeService> DropboxTest::fake;

namespace {

FakeService::Reply Performed(HttpClient& client) {
    client.Perform();
    FakeService::Reply reply;
    reply.iStatus = client.GetHttpCode();
    reply.strBody = client.GetStringResponse();
    for (const auto& [name, value] : client.mapResponseHeader) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        reply.mapHeaders[lower] = value;
    }
    return reply;
}

void AddHeaderLines(HttpClient& client, const std::vector<std::string>& headers) {
    for (const std::string& line : headers) {
        const size_t colon = line.find(':');
        client.AddHeader(line.substr(0, colon),
                         line.substr(line.find_first_not_of(' ', colon + 1)));
    }
}

}  // namespace

void DropboxTest::SetUpTestSuite() {
    fake = StartDropboxFake();
}

void DropboxTest::TearDownTestSuite() {
    fake.reset();
}

void DropboxTest::SetUp() {
    fake->Control("dropbox/reset", "{\"now\": " + std::to_string(kNow) + "}");
    fake->ClearFaults();
    fake->ClearRequests();
    app.WritePlatformJson("{}");
    WriteTextFile(app.EtcPath() + "/services.json", ServicesJson());
    strTokenPath = dir / "login.oauth";
}

std::string DropboxTest::ServicesJson(const std::string& secret,
                                      const std::string& clientId) const {
    return DropboxServicesJson(*fake, secret, clientId);
}

std::string DropboxTest::CurrentUser() {
    passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

std::string DropboxTest::IssueCode(const std::string& accessType) {
    return DropboxFakeCode(*fake, accessType);
}

std::string DropboxTest::AccessToken() {
    return DropboxFakeAccessToken(*fake);
}

void DropboxTest::Advance(std::chrono::seconds duration) {
    clock.Advance(duration);
    fake->Control("dropbox/clock", "{\"advance\": " + std::to_string(duration.count()) + "}");
}

void DropboxTest::SetTokenLifetime(int seconds) {
    fake->Control("dropbox/tokens", "{\"lifetime\": " + std::to_string(seconds) + "}");
}

void DropboxTest::IssueLongLivedTokens(bool longLived) {
    fake->Control("dropbox/tokens",
                  std::string("{\"long_lived\": ") + (longLived ? "true" : "false") + "}");
}

void DropboxTest::ExpireTokens() {
    fake->Control("dropbox/tokens", "{\"expire\": true}");
}

int DropboxTest::Refreshes() {
    return static_cast<int>(fake->Control("dropbox/tokens").Get("refreshes").ToInt());
}

Json DropboxTest::SetAccount(const std::string& ruleJson) {
    return fake->Control("dropbox/account", ruleJson);
}

Json DropboxTest::SetTeam(const std::string& rootId, const std::string& homeId,
                          const std::string& homePath) {
    Json rule;
    rule.AddObject("team", Json(true));
    rule.AddObject("root_namespace_id", Json(rootId));
    rule.AddObject("home_namespace_id", Json(homeId));
    rule.AddObject("home_path", Json(homePath));
    return SetAccount(rule.ToJsonString(false));
}

void DropboxTest::SetSpace(const std::string& ruleJson) {
    fake->Control("dropbox/space", ruleJson);
}

Json DropboxTest::CreateFile(const std::string& path, const std::string& content) {
    Json rule;
    rule.AddObject("path", Json(path));
    rule.AddObject("content", Json(content));
    return fake->Control("dropbox/create", rule.ToJsonString(false));
}

Json DropboxTest::CreateFolder(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    rule.AddObject("type", Json("folder"));
    return fake->Control("dropbox/create", rule.ToJsonString(false));
}

void DropboxTest::CreateFiles(const std::string& prefix, int count) {
    Json rule;
    rule.AddObject("path", Json(prefix));
    rule.AddObject("count", Json(count));
    fake->Control("dropbox/create", rule.ToJsonString(false));
}

Json DropboxTest::Edit(const std::string& path, const std::string& content) {
    Json rule;
    rule.AddObject("path", Json(path));
    rule.AddObject("content", Json(content));
    return fake->Control("dropbox/edit", rule.ToJsonString(false));
}

void DropboxTest::Move(const std::string& from, const std::string& to) {
    Json rule;
    rule.AddObject("from", Json(from));
    rule.AddObject("to", Json(to));
    fake->Control("dropbox/move", rule.ToJsonString(false));
}

void DropboxTest::Delete(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    fake->Control("dropbox/delete", rule.ToJsonString(false));
}

Json DropboxTest::Entry(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    return fake->Control("dropbox/entry", rule.ToJsonString(false));
}

void DropboxTest::SetPaging(int pageSize, const std::vector<int>& emptyPages) {
    Json empty(Json::Array);
    for (int page : emptyPages) empty.ArrayAdd(Json(page));
    Json rule;
    rule.AddObject("page_size", pageSize > 0 ? Json(pageSize) : Json(nullptr));
    rule.AddObject("empty_pages", empty);
    fake->Control("dropbox/paging", rule.ToJsonString(false));
}

void DropboxTest::Lock(const std::string& path, bool locked) {
    Json rule;
    rule.AddObject("path", Json(path));
    rule.AddObject("locked", Json(locked));
    fake->Control("dropbox/lock", rule.ToJsonString(false));
}

void DropboxTest::ResetCursors() {
    fake->Control("dropbox/reset_cursors");
}

void DropboxTest::Throttle(const std::string& ruleJson) {
    fake->Control("dropbox/throttle", ruleJson);
}

void DropboxTest::Fault(const std::string& ruleJson) {
    fake->Control("dropbox/fault", ruleJson);
}

FakeService::Reply DropboxTest::Rpc(const std::string& route, const std::string& body,
                                    const std::string& token, const std::string& contentType,
                                    const std::vector<std::string>& headers) {
    HttpClient client(fake->Url("/2/" + route));
    client.SetHttpMethod("POST");
    client.SetPostData(body);
    if (!token.empty()) client.AddHeader("Authorization", "Bearer " + token);
    if (!body.empty()) client.AddHeader("Content-Type", contentType);
    AddHeaderLines(client, headers);
    return Performed(client);
}

FakeService::Reply DropboxTest::Content(const std::string& route, const std::string& arg,
                                        const std::string& body, const std::string& token,
                                        const std::vector<std::string>& headers) {
    HttpClient client(fake->Url("/content/2/" + route));
    if (route != "files/download") {
        client.SetHttpMethod("POST");
        client.SetPostData(body);
        client.AddHeader("Content-Type", "application/octet-stream");
    }
    if (!token.empty()) client.AddHeader("Authorization", "Bearer " + token);
    client.AddHeader("Dropbox-API-Arg", arg);
    AddHeaderLines(client, headers);
    return Performed(client);
}

Json DropboxTest::ContentOf(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    return fake->Control("dropbox/content", rule.ToJsonString(false));
}

void DropboxTest::SetRequestLimit(long bytes) {
    Json rule;
    rule.AddObject("request_limit", bytes > 0 ? Json(bytes) : Json(nullptr));
    fake->Control("dropbox/limits", rule.ToJsonString(false));
}

Json DropboxTest::Sessions(bool expire) {
    return fake->Control("dropbox/sessions", expire ? "{\"expire\": true}" : "{}");
}

void DropboxTest::DropReply(const std::string& route, int skip) {
    Json rule;
    rule.AddObject("route", Json(route));
    rule.AddObject("skip", Json(skip));
    fake->Control("dropbox/drop_reply", rule.ToJsonString(false));
}

std::vector<std::string> DropboxTest::ApiRequests() {
    std::vector<std::string> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string path = log[i]["path"].ToString();
        if (path.rfind("/oauth2/", 0) == 0) continue;
        found.push_back(log[i]["method"].ToString() + " " + path + " " + log[i]["body"].ToString());
    }
    return found;
}

std::vector<Json> DropboxTest::RequestsTo(const std::string& path) {
    std::vector<Json> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["path"].ToString() == path) found.push_back(log[i]);
    }
    return found;
}

std::string DropboxTest::Header(const Json& request, const std::string& name) {
    Json headers = request["headers"];
    for (int i = 0; i < headers.GetArraySize(); ++i) {
        if (strcasecmp(headers[i][0].ToString().c_str(), name.c_str()) == 0) {
            return headers[i][1].ToString();
        }
    }
    return "";
}

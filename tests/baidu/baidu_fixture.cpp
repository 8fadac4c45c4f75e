#include "baidu_fixture.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>

#include "net/http_client.h"

std::unique_ptr<FakeService> BaiduTest::fake;

void BaiduTest::SetUpTestSuite() {
    fake = StartBaiduFake();
}

void BaiduTest::TearDownTestSuite() {
    fake.reset();
}

void BaiduTest::SetUp() {
    fake->Control("baidu/reset", "{\"now\": " + std::to_string(kNow) + "}");
    fake->ClearFaults();
    fake->ClearRequests();
    app.WritePlatformJson("{}");
    WriteTextFile(app.EtcPath() + "/services.json", ServicesJson());
    strTokenPath = dir / "login.oauth";
}

std::string BaiduTest::ServicesJson(const std::string& secret, const std::string& clientId) const {
    return BaiduServicesJson(*fake, secret, clientId);
}

std::string BaiduTest::CurrentUser() {
    passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

std::string BaiduTest::IssueCode() {
    return BaiduFakeCode(*fake);
}

std::string BaiduTest::AccessToken() {
    return BaiduFakeAccessToken(*fake);
}

void BaiduTest::Advance(std::chrono::seconds duration) {
    clock.Advance(duration);
    SyncFakeClock();
}

void BaiduTest::SyncFakeClock() {
    const auto now = std::chrono::duration<double>(clock.WallNow().time_since_epoch());
    fake->Control("baidu/clock", "{\"now\": " + std::to_string(now.count()) + "}");
}

void BaiduTest::FollowClock() {
    clock.SetSleepHook([this](std::chrono::nanoseconds) {
        // Sleeps on several threads may report out of order: the fake's clock only moves on.
        const auto now = std::chrono::duration<double>(clock.WallNow().time_since_epoch());
        fake->Control("baidu/clock", "{\"at_least\": " + std::to_string(now.count()) + "}");
    });
}

Json BaiduTest::Tokens() {
    return fake->Control("baidu/tokens");
}

void BaiduTest::SetTokenLifetime(int seconds) {
    fake->Control("baidu/tokens", "{\"lifetime\": " + std::to_string(seconds) + "}");
}

void BaiduTest::ExpireTokens() {
    fake->Control("baidu/tokens", "{\"expire\": true}");
}

int BaiduTest::Refreshes() {
    return static_cast<int>(Tokens().Get("refreshes").ToInt());
}

void BaiduTest::SetRevokeResult(const Json& result) {
    Json rule;
    rule.AddObject("result", result);
    fake->Control("baidu/revoke", rule.ToJsonString(false));
}

Json BaiduTest::SetAccount(const std::string& ruleJson) {
    return fake->Control("baidu/account", ruleJson);
}

void BaiduTest::SetQuota(long long total, long long used) {
    fake->Control("baidu/quota", "{\"total\": " + std::to_string(total) +
                                     ", \"used\": " + std::to_string(used) + "}");
}

Json BaiduTest::CreateFile(const std::string& path, const std::string& content,
                           long long localMtime, long long localCtime) {
    Json rule;
    rule.AddObject("path", Json(path));
    rule.AddObject("content", Json(content));
    if (localMtime != 0) rule.AddObject("local_mtime", Json(static_cast<long>(localMtime)));
    if (localCtime != 0) rule.AddObject("local_ctime", Json(static_cast<long>(localCtime)));
    return fake->Control("baidu/create", rule.ToJsonString(false));
}

Json BaiduTest::CreateFolder(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    rule.AddObject("type", Json("folder"));
    return fake->Control("baidu/create", rule.ToJsonString(false));
}

void BaiduTest::CreateFiles(const std::string& prefix, int count) {
    Json rule;
    rule.AddObject("path", Json(prefix));
    rule.AddObject("count", Json(count));
    fake->Control("baidu/create", rule.ToJsonString(false));
}

void BaiduTest::Delete(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    fake->Control("baidu/delete", rule.ToJsonString(false));
}

Json BaiduTest::Entry(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    return fake->Control("baidu/entry", rule.ToJsonString(false));
}

void BaiduTest::SetPaging(int pageSize, const std::vector<int>& emptyPages, bool stuck) {
    Json empty(Json::Array);
    for (int page : emptyPages) empty.ArrayAdd(Json(page));
    Json rule;
    rule.AddObject("page_size", pageSize > 0 ? Json(pageSize) : Json(nullptr));
    rule.AddObject("empty_pages", empty);
    rule.AddObject("stuck", Json(stuck));
    fake->Control("baidu/paging", rule.ToJsonString(false));
}

void BaiduTest::SetRate(const std::string& api, int calls, int windowSeconds) {
    Json rate(Json::Array);
    rate.ArrayAdd(Json(calls));
    rate.ArrayAdd(Json(windowSeconds));
    Json rule;
    rule.AddObject(api, calls > 0 ? rate : Json(nullptr));
    fake->Control("baidu/rates", rule.ToJsonString(false));
}

void BaiduTest::Throttle(const std::string& api, int errnoValue, int times,
                         const std::string& errmsg) {
    Json rule;
    rule.AddObject("api", Json(api));
    rule.AddObject("errno", Json(errnoValue));
    rule.AddObject("errmsg", Json(errmsg));
    rule.AddObject("times", Json(times));
    fake->Control("baidu/throttle", rule.ToJsonString(false));
}

void BaiduTest::Fault(const std::string& api, int errnoValue, const std::string& errmsg, int times,
                      int status) {
    Json rule;
    rule.AddObject("api", Json(api));
    rule.AddObject("errno", Json(errnoValue));
    if (!errmsg.empty()) rule.AddObject("errmsg", Json(errmsg));
    rule.AddObject("times", Json(times));
    rule.AddObject("status", Json(status));
    fake->Control("baidu/fault", rule.ToJsonString(false));
}

int BaiduTest::Calls(const std::string& api) {
    Json calls = fake->Control("baidu/calls");
    return calls.Has(api) ? static_cast<int>(calls.Get(api).ToInt()) : 0;
}

void BaiduTest::SetSearchLag(int searches, int seconds) {
    Json rule;
    if (searches != 0 || seconds != 0) {
        rule.AddObject("searches", Json(searches));
        rule.AddObject("seconds", Json(seconds));
    }
    fake->Control("baidu/search_lag", rule.ToJsonString(false));
}

Json BaiduTest::Content(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    return fake->Control("baidu/content", rule.ToJsonString(false));
}

FakeService::Reply BaiduTest::Get(const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& params,
                                  const std::string& token) {
    HttpClient client(fake->Url(path));
    for (const auto& [name, value] : params) client.AddQueryString(name, value);
    if (!token.empty()) client.AddQueryString("access_token", token);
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

std::vector<Json> BaiduTest::RequestsTo(const std::string& path) {
    std::vector<Json> found;
    Json log = fake->Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["path"].ToString() == path) found.push_back(log[i]);
    }
    return found;
}

namespace {

std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(text[i + 1]) &&
                   isxdigit(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string BaiduTest::Query(const Json& request, const std::string& name, bool* found) {
    const std::string query = request["query"].ToString();
    if (found) *found = false;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (Decode(pair.substr(0, equals)) == name) {
            if (found) *found = true;
            return equals == std::string::npos ? "" : Decode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return "";
}

#include "yandex_sign_in.h"

#include <stdexcept>
#include <vector>

#include "net/http_client.h"

std::string YandexServicesJson(const FakeService& fake, const std::string& secret,
                               const std::string& clientId) {
    Json service;
    if (!clientId.empty()) service.AddObject("client_id", Json(clientId));
    if (!secret.empty()) service.AddObject("client_secret", Json(secret));
    service.AddObject("redirect_url", Json(YandexFakeClient::kRedirect));
    Json endpoints;
    endpoints.AddObject("oauth", Json(fake.Url("/authorize")));
    endpoints.AddObject("token", Json(fake.Url("/token")));
    endpoints.AddObject("info", Json(fake.Url("/info")));
    endpoints.AddObject("revoke", Json(fake.Url("/revoke_token")));
    endpoints.AddObject("api", Json(fake.Url("/v1/disk")));
    service.AddObject("endpoints", endpoints);
    Json root;
    root.AddObject("yandex", service);
    return root.ToJsonString(true);
}

std::unique_ptr<FakeService> StartYandexFake() {
    return std::make_unique<FakeService>(
        "yandex_fake.py", std::vector<std::string>{"--client-id", YandexFakeClient::kClientId,
                                                   "--client-secret", YandexFakeClient::kSecret});
}

std::string YandexFakeCode(FakeService& fake) {
    Json rule;
    rule.AddObject("redirect_uri", Json(YandexFakeClient::kRedirect));
    return fake.Control("oauth/code", rule.ToJsonString(false)).Get("code").ToString();
}

std::string YandexFakeTokenReply(FakeService& fake) {
    HttpClient client(fake.Url("/token"));
    client.AddPostFormString("grant_type", "authorization_code");
    client.AddPostFormString("client_id", YandexFakeClient::kClientId);
    client.AddPostFormString("client_secret", YandexFakeClient::kSecret);
    client.AddPostFormString("redirect_uri", YandexFakeClient::kRedirect);
    client.AddPostFormString("code", YandexFakeCode(fake));
    client.Perform();
    if (client.GetHttpCode() != 200) {
        throw std::runtime_error("the fake refused the code: " + client.GetStringResponse());
    }
    return client.GetStringResponse();
}

std::string YandexFakeAccessToken(FakeService& fake) {
    return Json::ParseString(YandexFakeTokenReply(fake)).Get("access_token").ToString();
}

namespace {

Json Control(FakeService& fake, const std::string& name, const Json& rule) {
    return fake.Control("yandex/" + name, rule.ToJsonString(false));
}

Json PathRule(const std::string& path) {
    Json rule;
    rule.AddObject("path", Json(path));
    return rule;
}

}  // namespace

Json YandexFakeCreateFile(FakeService& fake, const std::string& path, const std::string& content,
                          std::optional<int64_t> modified) {
    Json rule = PathRule(path);
    rule.AddObject("content", Json(content));
    if (modified) rule.AddObject("modified", Json(static_cast<long>(*modified)));
    return Control(fake, "create", rule);
}

Json YandexFakeCreateSizedFile(FakeService& fake, const std::string& path, int64_t size, int seed) {
    Json rule = PathRule(path);
    rule.AddObject("size", Json(static_cast<long>(size)));
    rule.AddObject("seed", Json(seed));
    return Control(fake, "create", rule);
}

Json YandexFakeCreateFolder(FakeService& fake, const std::string& path) {
    Json rule = PathRule(path);
    rule.AddObject("type", Json("dir"));
    return Control(fake, "create", rule);
}

void YandexFakeCreateMany(FakeService& fake, const std::string& prefix, int count,
                          const std::string& content) {
    Json rule = PathRule(prefix);
    rule.AddObject("count", Json(count));
    rule.AddObject("content", Json(content));
    Control(fake, "create", rule);
}

void YandexFakeDelete(FakeService& fake, const std::string& path) {
    Control(fake, "delete", PathRule(path));
}

Json YandexFakeEntry(FakeService& fake, const std::string& path) {
    return Control(fake, "entry", PathRule(path));
}

bool YandexFakeExists(FakeService& fake, const std::string& path) {
    return YandexFakeEntry(fake, path).GetType() != Json::Null;
}

std::string YandexFakeContent(FakeService& fake, const std::string& path) {
    Json reply = Control(fake, "content", PathRule(path));
    if (reply.GetType() == Json::Null) throw std::runtime_error("no file at " + path);
    return reply.Get("content").ToString();
}

Json YandexFakeTrash(FakeService& fake) {
    return Control(fake, "trash", Json());
}

void YandexFakeOperations(FakeService& fake, bool deleteAsync, bool moveAsync, int polls,
                          const std::string& outcome) {
    Json rule;
    rule.AddObject("delete", Json(deleteAsync));
    rule.AddObject("move", Json(moveAsync));
    rule.AddObject("polls", Json(polls));
    rule.AddObject("outcome", Json(outcome));
    Control(fake, "async", rule);
}

Json YandexFakeOperationLog(FakeService& fake) {
    return Control(fake, "operations", Json());
}

void YandexFakeUploadDelay(FakeService& fake, int accepted, int lookups) {
    Json rule;
    rule.AddObject("accepted", Json(accepted));
    rule.AddObject("lookups", Json(lookups));
    Control(fake, "upload", rule);
}

void YandexFakeRefuseAccount(FakeService& fake, bool refused) {
    Json rule;
    rule.AddObject("unsupported", Json(refused));
    Control(fake, "account", rule);
}

void YandexFakeSpace(FakeService& fake, int64_t total, int64_t used,
                     std::optional<int64_t> maxFileSize) {
    Json rule;
    rule.AddObject("total_space", Json(static_cast<long>(total)));
    rule.AddObject("used_space", Json(static_cast<long>(used)));
    rule.AddObject("max_file_size",
                   maxFileSize ? Json(static_cast<long>(*maxFileSize)) : Json(nullptr));
    Control(fake, "space", rule);
}

void YandexFakeLogin(FakeService& fake, const std::string& login) {
    Json rule;
    rule.AddObject("login", Json(login));
    Control(fake, "account", rule);
}

void YandexFakeRevokeAnswer(FakeService& fake, const std::string& answer) {
    Json rule;
    rule.AddObject("answer", Json(answer));
    Control(fake, "revoke", rule);
}

void YandexFakePageSize(FakeService& fake, int pageSize) {
    Json rule;
    rule.AddObject("page_size", pageSize > 0 ? Json(pageSize) : Json(nullptr));
    Control(fake, "paging", rule);
}

void YandexFakeError(FakeService& fake, const std::string& method, const std::string& path,
                     int status, const std::string& error, const std::string& description,
                     int times) {
    Json body;
    body.AddObject("message", Json(description));
    body.AddObject("description", Json(description));
    body.AddObject("error", Json(error));
    Json headers;
    headers.AddObject("Content-Type", Json("application/json"));
    Json rule;
    rule.AddObject("method", Json(method));
    rule.AddObject("path", Json(path));
    rule.AddObject("times", Json(times));
    rule.AddObject("status", Json(status));
    rule.AddObject("headers", headers);
    rule.AddObject("body", body);
    fake.AddFault(rule.ToJsonString(false));
}

void YandexFakeThrottle(FakeService& fake, const std::string& method, const std::string& path,
                        int retryAfter, int times) {
    Json body;
    body.AddObject("message", Json("Слишком много запросов."));
    body.AddObject("description", Json("Too Many Requests"));
    body.AddObject("error", Json("TooManyRequestsError"));
    Json headers;
    headers.AddObject("Content-Type", Json("application/json"));
    headers.AddObject("Retry-After", Json(std::to_string(retryAfter)));
    Json rule;
    rule.AddObject("method", Json(method));
    rule.AddObject("path", Json(path));
    rule.AddObject("times", Json(times));
    rule.AddObject("status", Json(429));
    rule.AddObject("headers", headers);
    rule.AddObject("body", body);
    fake.AddFault(rule.ToJsonString(false));
}

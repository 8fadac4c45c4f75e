#include "baidu_sign_in.h"

#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"

std::string BaiduServicesJson(const FakeService& fake, const std::string& secret,
                              const std::string& clientId) {
    Json service;
    if (!clientId.empty()) service.AddObject("client_id", Json(clientId));
    if (!secret.empty()) service.AddObject("client_secret", Json(secret));
    service.AddObject("redirect_url", Json(BaiduFakeClient::kRedirect));
    Json endpoints;
    endpoints.AddObject("oauth", Json(fake.Url("/oauth/2.0/authorize")));
    endpoints.AddObject("token", Json(fake.Url("/oauth/2.0/token")));
    endpoints.AddObject("revoke", Json(fake.Url("/rest/2.0/passport/auth/revokeAuthorization")));
    endpoints.AddObject("api", Json(fake.Url()));
    endpoints.AddObject("upload", Json(fake.Url()));
    service.AddObject("endpoints", endpoints);
    Json root;
    root.AddObject("baidu", service);
    return root.ToJsonString(true);
}

std::unique_ptr<FakeService> StartBaiduFake() {
    return std::make_unique<FakeService>(
        "baidu_fake.py", std::vector<std::string>{"--client-id", BaiduFakeClient::kClientId,
                                                  "--client-secret", BaiduFakeClient::kSecret});
}

std::string BaiduFakeCode(FakeService& fake) {
    Json rule;
    rule.AddObject("redirect_uri", Json(BaiduFakeClient::kRedirect));
    rule.AddObject("scope", Json(BaiduFakeClient::kScopes));
    return fake.Control("oauth/code", rule.ToJsonString(false)).Get("code").ToString();
}

std::string BaiduFakeTokenReply(FakeService& fake) {
    HttpClient client(fake.Url("/oauth/2.0/token"));
    client.AddPostFormString("grant_type", "authorization_code");
    client.AddPostFormString("client_id", BaiduFakeClient::kClientId);
    client.AddPostFormString("client_secret", BaiduFakeClient::kSecret);
    client.AddPostFormString("redirect_uri", BaiduFakeClient::kRedirect);
    client.AddPostFormString("code", BaiduFakeCode(fake));
    client.Perform();
    if (client.GetHttpCode() != 200) {
        throw std::runtime_error("the fake refused the code: " + client.GetStringResponse());
    }
    return client.GetStringResponse();
}

std::string BaiduFakeAccessToken(FakeService& fake) {
    return Json::ParseString(BaiduFakeTokenReply(fake)).Get("access_token").ToString();
}

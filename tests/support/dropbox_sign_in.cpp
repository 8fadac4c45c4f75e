#include "dropbox_sign_in.h"

#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"

std::string DropboxServicesJson(const FakeService& fake, const std::string& secret,
                                const std::string& clientId) {
    Json service;
    if (!clientId.empty()) service.AddObject("client_id", Json(clientId));
    if (!secret.empty()) service.AddObject("client_secret", Json(secret));
    service.AddObject("redirect_url", Json(DropboxFakeClient::kRedirect));
    Json endpoints;
    endpoints.AddObject("oauth", Json(fake.Url("/oauth2/authorize")));
    endpoints.AddObject("token", Json(fake.Url("/oauth2/token")));
    endpoints.AddObject("api", Json(fake.Url("/2/")));
    endpoints.AddObject("content", Json(fake.Url("/content/2/")));
    service.AddObject("endpoints", endpoints);
    Json root;
    root.AddObject("dropbox", service);
    return root.ToJsonString(true);
}

std::unique_ptr<FakeService> StartDropboxFake() {
    return std::make_unique<FakeService>(
        "dropbox_fake.py", std::vector<std::string>{"--client-id", DropboxFakeClient::kClientId,
                                                    "--client-secret", DropboxFakeClient::kSecret});
}

std::string DropboxFakeCode(FakeService& fake, const std::string& accessType) {
    Json rule;
    rule.AddObject("redirect_uri", Json(DropboxFakeClient::kRedirect));
    rule.AddObject("token_access_type", Json(accessType));
    return fake.Control("oauth/code", rule.ToJsonString(false)).Get("code").ToString();
}

std::string DropboxFakeTokenReply(FakeService& fake, const std::string& accessType) {
    HttpClient client(fake.Url("/oauth2/token"));
    client.AddPostFormString("grant_type", "authorization_code");
    client.AddPostFormString("client_id", DropboxFakeClient::kClientId);
    client.AddPostFormString("client_secret", DropboxFakeClient::kSecret);
    client.AddPostFormString("redirect_uri", DropboxFakeClient::kRedirect);
    client.AddPostFormString("code", DropboxFakeCode(fake, accessType));
    client.Perform();
    if (client.GetHttpCode() != 200) {
        throw std::runtime_error("the fake refused the code: " + client.GetStringResponse());
    }
    return client.GetStringResponse();
}

std::string DropboxFakeAccessToken(FakeService& fake) {
    return Json::ParseString(DropboxFakeTokenReply(fake)).Get("access_token").ToString();
}

#include "onedrive_sign_in.h"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

#include "base/json.h"
#include "net/http_client.h"
#include "onedrive/onedrive_oauth.h"

std::string OneDriveServicesJson(const FakeService& fake, const std::string& secret,
                                 const std::string& clientId) {
    Json service;
    if (!clientId.empty()) service.AddObject("client_id", Json(clientId));
    if (!secret.empty()) service.AddObject("client_secret", Json(secret));
    service.AddObject("redirect_url", Json(OneDriveFakeClient::kRedirect));
    Json endpoints;
    endpoints.AddObject("oauth", Json(fake.Url("/common/oauth2/v2.0/authorize")));
    endpoints.AddObject("token", Json(fake.Url("/common/oauth2/v2.0/token")));
    endpoints.AddObject("api", Json(fake.Url("/v1.0/me")));
    endpoints.AddObject("web", Json(fake.Url("/web")));
    service.AddObject("endpoints", endpoints);
    Json root;
    root.AddObject("onedrive", service);
    return root.ToJsonString(true);
}

std::unique_ptr<FakeService> StartOneDriveFake() {
    return std::make_unique<FakeService>(
        "onedrive_fake.py",
        std::vector<std::string>{"--client-id", OneDriveFakeClient::kClientId, "--client-secret",
                                 OneDriveFakeClient::kSecret});
}

std::string OneDriveFakeCode(FakeService& fake) {
    Json rule;
    rule.AddObject("redirect_uri", Json(OneDriveFakeClient::kRedirect));
    rule.AddObject("scope", Json(OneDriveFakeClient::kScopes));
    return fake.Control("oauth/code", rule.ToJsonString(false)).Get("code").ToString();
}

std::string OneDriveFakeAccessToken(FakeService& fake) {
    HttpClient client(fake.Url("/common/oauth2/v2.0/token"));
    client.AddPostFormString("grant_type", "authorization_code");
    client.AddPostFormString("client_id", OneDriveFakeClient::kClientId);
    client.AddPostFormString("client_secret", OneDriveFakeClient::kSecret);
    client.AddPostFormString("redirect_uri", OneDriveFakeClient::kRedirect);
    client.AddPostFormString("code", OneDriveFakeCode(fake));
    client.Perform();
    if (client.GetHttpCode() != 200) {
        throw std::runtime_error("the fake refused the code: " + client.GetStringResponse());
    }
    return client.GetJsonResponse().Get("access_token").ToString();
}

std::unique_ptr<OneDriveOauth> SignInToOneDriveFake(FakeService& fake, const std::string& etcFolder,
                                                    const std::string& tokenPath) {
    Json::ParseString(OneDriveServicesJson(fake)).ToFile(etcFolder + "/services.json");
    passwd* user = getpwuid(geteuid());
    auto oauth = std::make_unique<OneDriveOauth>(user ? user->pw_name : "root", tokenPath);
    oauth->Login(OneDriveFakeCode(fake));
    return oauth;
}

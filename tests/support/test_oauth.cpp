/*
 * Looks up the test service's registration and endpoints through Service_Settings at each call,
 * and sends the user-info and revoke requests over HTTP. TestServicesJson builds the matching
 * settings text, so the endpoint keys it writes must stay the same as those the methods ask for.
 */
#include "test_oauth.h"

#include "base/throw.h"
#include "net/http_client.h"
#include "net/service_settings.h"

std::string TestOAuth::Get_Client_ID() {
    return Service_Settings(kType)->ClientId();
}

std::string TestOAuth::Get_Client_Secret() {
    return Service_Settings(kType)->ClientSecret();
}

std::string TestOAuth::Get_Redirect_URL() {
    return Service_Settings(kType)->RedirectUrl();
}

std::string TestOAuth::Get_Oauth_URL() {
    // The top-level domain .invalid is reserved and belongs to no real host, so the address given
    // here cannot name a live server.
    return Service_Settings(kType)->Endpoint("oauth", "https://auth.testcloud.invalid/authorize");
}

std::string TestOAuth::Get_Token_URL() {
    return Service_Settings(kType)->Endpoint("token", "https://auth.testcloud.invalid/token");
}

void TestOAuth::Update_Account_ID() {
    HttpClient client(
        Service_Settings(kType)->Endpoint("userinfo", "https://auth.testcloud.invalid/userinfo"));
    client.AddHeader("Authorization", "Bearer " + str_access_token);
    client.Perform();
    // A 401 leaves the account id as it was and raises AuthFailed; other statuses go on to the
    // JSON lookup below.
    if (client.GetHttpCode() == 401) {
        THROW_LOGGED(AuthFailed("userinfo refused the token"), "Throw AuthFailed userinfo\n");
    }
    str_account_id = client.GetJsonResponse().Get("id").ToString();
}

void TestOAuth::Revoke_Token() {
    HttpClient client(
        Service_Settings(kType)->Endpoint("revoke", "https://auth.testcloud.invalid/revoke"));
    client.AddPostFormString("token", Get_AccessToken());
    client.Perform();
}

std::string TestServicesJson(const std::string& baseUrl, const std::string& clientId,
                             const std::string& clientSecret, const std::string& redirectUrl) {
    Json service;
    if (!clientId.empty()) service.AddObject("client_id", Json(clientId));
    if (!clientSecret.empty()) service.AddObject("client_secret", Json(clientSecret));
    service.AddObject("redirect_url", Json(redirectUrl));
    Json endpoints;
    for (const char* name : {"authorize", "token", "userinfo", "revoke"}) {
        // One key differs from its path: "authorize" is stored as "oauth", the key that
        // Get_Oauth_URL asks for, with the path "/oauth/authorize", while "token" keeps its name
        // and gets "/oauth/token".
        endpoints.AddObject(std::string(name) == "authorize" ? "oauth" : name,
                            Json(baseUrl + "/oauth/" + name));
    }
    service.AddObject("endpoints", endpoints);
    Json root;
    root.AddObject(TestOAuth::kType, service);
    return root.ToJsonString(true);
}

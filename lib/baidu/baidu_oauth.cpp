#include "baidu/baidu_oauth.h"

#include <memory>
#include <tuple>

#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/http_client.h"
#include "net/service_settings.h"

namespace {

std::shared_ptr<const ServiceSettings> Settings() {
    return Service_Settings(BaiduOauth::kServiceType);
}

std::string WithoutTrailingSlash(std::string url) {
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

BaiduOauth::BaiduOauth(std::string user, std::string authFilePath)
    : OAuth(std::move(user), std::move(authFilePath)) {
    mapAPIQueriesLimiter.emplace(std::piecewise_construct, std::forward_as_tuple("files_list"),
                                 std::forward_as_tuple(6, kLimiterWindow));
    mapAPIQueriesLimiter.emplace(std::piecewise_construct, std::forward_as_tuple("files_search"),
                                 std::forward_as_tuple(10, kLimiterWindow));
}

std::string BaiduOauth::Get_Client_ID() {
    return Settings()->ClientId();
}

std::string BaiduOauth::Get_Client_Secret() {
    return Settings()->ClientSecret();
}

std::string BaiduOauth::Get_Redirect_URL() {
    return Settings()->RedirectUrl();
}

std::string BaiduOauth::Get_Oauth_URL() {
    return Settings()->Endpoint("oauth", "https://openapi.baidu.com/oauth/2.0/authorize");
}

std::string BaiduOauth::Get_Token_URL() {
    return Settings()->Endpoint("token", "https://openapi.baidu.com/oauth/2.0/token");
}

std::string BaiduOauth::Revoke_URL() {
    return Settings()->Endpoint(
        "revoke", "https://openapi.baidu.com/rest/2.0/passport/auth/revokeAuthorization");
}

std::string BaiduOauth::Api_Base_URL() {
    return WithoutTrailingSlash(Settings()->Endpoint("api", "https://pan.baidu.com"));
}

std::string BaiduOauth::Upload_Base_URL() {
    return WithoutTrailingSlash(Settings()->Endpoint("upload", "https://d.pcs.baidu.com"));
}

void BaiduOauth::Update_Account_ID() {
    HttpClient client(Api_Base_URL() + "/rest/2.0/xpan/nas");
    client.AddQueryString("access_token", Get_AccessToken());
    client.AddQueryString("method", "uinfo");
    client.SetTimeOut(kRequestTimeLimit);
    client.Perform();
    Json reply = Json::ParseString(client.GetStringResponse());
    if (reply.Get("errno").ToInt() != 0) {
        const std::string message = Redact_Secrets(reply.Get("errmsg").ToString());
        THROW_LOGGED(AuthFailed(message), "Throw AuthFailed %s\n", message.c_str());
    }
    const std::string uk = std::to_string(reply.Get("uk").ToInt64());
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    str_account_id = uk;
}

void BaiduOauth::Revoke_Token() {
    HttpClient client(Revoke_URL());
    client.AddQueryString("access_token", Get_AccessToken());
    client.SetTimeOut(kRequestTimeLimit);
    client.Perform();
    const std::string& body = client.GetStringResponse();
    Json reply = Json::ParseString(body);
    Json result = reply.GetType() == Json::Object ? reply["result"] : Json(nullptr);
    if (!result) {
        LogPrintf("token revocation failed: HTTP %d %s\n", client.GetHttpCode(),
                  Redact_Secrets(body).c_str());
    } else if (result.ToInt() != 1) {
        LogPrintf("token revocation result: false\n");
    }
}

APIQueriesLimiter& BaiduOauth::Limiter(const std::string& api) {
    std::lock_guard<std::recursive_mutex> guard(mutexAPIQueriesLimiter);
    auto found = mapAPIQueriesLimiter.find(api);
    if (found != mapAPIQueriesLimiter.end()) return found->second;
    return mapAPIQueriesLimiter
        .emplace(std::piecewise_construct, std::forward_as_tuple(api),
                 std::forward_as_tuple(kDefaultAllowance, kLimiterWindow))
        .first->second;
}

void BaiduOauth::GetAPIQueries(std::string api) {
    Limiter(api).GetAPIQueries();
}

void BaiduOauth::TriggerAPIQueriesLimit(std::string api) {
    Limiter(api).TriggerAPIQueriesLimit();
}

std::map<std::string, int> BaiduOauth::APIQuotas() {
    std::lock_guard<std::recursive_mutex> guard(mutexAPIQueriesLimiter);
    std::map<std::string, int> quotas;
    for (auto& [api, limiter] : mapAPIQueriesLimiter) quotas[api] = limiter.GetQuota();
    return quotas;
}

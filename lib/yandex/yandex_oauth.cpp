#include "yandex/yandex_oauth.h"

#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/throw.h"
#include "net/http_client.h"
#include "net/service_settings.h"

namespace {

std::shared_ptr<const ServiceSettings> Settings() {
    return Service_Settings(YandexOauth::kServiceType);
}

std::string WithoutTrailingSlash(std::string url) {
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

YandexOauth::YandexOauth(std::string user, std::string tokenFilePath)
    : OAuth(std::move(user), std::move(tokenFilePath)) {}

std::string YandexOauth::Get_Client_ID() {
    return Settings()->ClientId();
}

std::string YandexOauth::Get_Client_Secret() {
    return Settings()->ClientSecret();
}

std::string YandexOauth::Get_Redirect_URL() {
    return Settings()->RedirectUrl();
}

std::string YandexOauth::Get_Oauth_URL() {
    return Settings()->Endpoint("oauth", "https://oauth.yandex.ru/authorize");
}

std::string YandexOauth::Get_Token_URL() {
    return Settings()->Endpoint("token", "https://oauth.yandex.ru/token");
}

std::string YandexOauth::Info_URL() {
    return Settings()->Endpoint("info", "https://login.yandex.ru/info");
}

std::string YandexOauth::Revoke_URL() {
    return Settings()->Endpoint("revoke", "https://oauth.yandex.ru/revoke_token");
}

std::string YandexOauth::Api_Base_URL() {
    return WithoutTrailingSlash(
        Settings()->Endpoint("api", "https://cloud-api.yandex.net/v1/disk"));
}

std::string YandexOauth::Get_Login_Url() {
    return OAuth::Get_Login_Url() + "&force_confirm=yes";
}

void YandexOauth::Refresh_Token() {
    {
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        if (str_refresh_token.empty()) return;
    }
    OAuth::Refresh_Token();
}

void YandexOauth::Update_Account_ID() {
    HttpClient client(Info_URL());
    client.AddHeader("Authorization", "OAuth " + Get_AccessToken());
    client.SetTimeOut(kRequestTimeLimit);
    client.Perform();
    if (client.GetHttpCode() != 200) {
        const std::string message = "http code " + std::to_string(client.GetHttpCode());
        THROW_LOGGED(AuthFailed(message), "Throw AuthFailed %s\n", message.c_str());
    }
    Json reply = Json::ParseString(client.GetStringResponse());
    const std::string login = reply.Get("login").ToString();
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    str_account_id = login;
}

void YandexOauth::Revoke_Token() {
    HttpClient client(Revoke_URL());
    client.AddPostFormString("client_id", Get_Client_ID());
    client.AddPostFormString("client_secret", Get_Client_Secret());
    client.AddPostFormString("access_token", Get_AccessToken());
    client.SetTimeOut(kRequestTimeLimit);
    client.Perform();
    LogPrintf("Revoke token %d\n", client.GetHttpCode());
}

#include "onedrive/onedrive_oauth.h"

#include <memory>

#include "net/service_settings.h"
#include "onedrive/onedrive.h"

namespace {

std::shared_ptr<const ServiceSettings> Settings() {
    return Service_Settings(OneDriveOauth::kServiceType);
}

}  // namespace

OneDriveOauth::OneDriveOauth(std::string user, std::string authFilePath)
    : OAuth(std::move(user), std::move(authFilePath)) {}

std::string OneDriveOauth::Get_Client_ID() {
    return Settings()->ClientId();
}

std::string OneDriveOauth::Get_Client_Secret() {
    return Settings()->ClientSecret();
}

std::string OneDriveOauth::Get_Redirect_URL() {
    return Settings()->RedirectUrl();
}

std::string OneDriveOauth::Get_Scopes() {
    return "files.readwrite.all%20offline_access%20User.Read";
}

std::string OneDriveOauth::Get_Oauth_URL() {
    return Settings()->Endpoint("oauth",
                                "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
}

std::string OneDriveOauth::Get_Token_URL() {
    return Settings()->Endpoint("token",
                                "https://login.microsoftonline.com/common/oauth2/v2.0/token");
}

std::string OneDriveOauth::Api_Base_URL() {
    return Settings()->Endpoint("api", "https://graph.microsoft.com/v1.0/me");
}

std::string OneDriveOauth::Web_URL() {
    return Settings()->Endpoint("web", "https://onedrive.live.com/");
}

std::string OneDriveOauth::Get_Login_Url() {
    return OAuth::Get_Login_Url() + "&response_mode=query&prompt=select_account";
}

void OneDriveOauth::Update_Account_ID() {
    OneDrive drive(*this, "./");
    str_account_id = drive.GetUserName();
}

void OneDriveOauth::GetAPIQueries(const std::function<bool()>& stopped) {
    apiLimiter.GetAPIQueries(stopped);
}

void OneDriveOauth::TriggerAPIQueriesLimit() {
    apiLimiter.TriggerAPIQueriesLimit();
}

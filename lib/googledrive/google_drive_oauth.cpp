/*
 * Supplies the OAuth base class with the client registration, addresses and scope of Google Drive,
 * and revokes the refresh token. Registration and addresses are looked up in the service settings
 * at each call, with Google's public addresses given as defaults for the endpoints. The
 * connection's request limiter lives in this object, so callers must share the object to share the
 * allowance.
 */
#include "googledrive/google_drive_oauth.h"

#include <mutex>

#include "googledrive/google_drive.h"
#include "net/http_client.h"
#include "net/service_settings.h"

namespace {

std::shared_ptr<const ServiceSettings> Settings() {
    return Service_Settings(GoogleDriveOauth::kServiceType);
}

}  // namespace

GoogleDriveOauth::GoogleDriveOauth(std::string user, std::string authFilePath)
    : OAuth(std::move(user), std::move(authFilePath)) {}

std::string GoogleDriveOauth::Get_Client_ID() {
    return Settings()->ClientId();
}

std::string GoogleDriveOauth::Get_Client_Secret() {
    return Settings()->ClientSecret();
}

std::string GoogleDriveOauth::Get_Redirect_URL() {
    return Settings()->RedirectUrl();
}

std::string GoogleDriveOauth::Get_Scopes() {
    return "https://www.googleapis.com/auth/drive";
}

std::string GoogleDriveOauth::Get_Oauth_URL() {
    return Settings()->Endpoint("oauth", "https://accounts.google.com/o/oauth2/v2/auth");
}

std::string GoogleDriveOauth::Get_Token_URL() {
    return Settings()->Endpoint("token", "https://accounts.google.com/o/oauth2/token");
}

std::string GoogleDriveOauth::Get_Revoke_URL() {
    return Settings()->Endpoint("revoke", "https://accounts.google.com/o/oauth2/revoke");
}

// The slash at the end matters, since the driver appends paths such as "changes" directly.
// Upload_URL has none, because uploads add "/" or "?" themselves.
std::string GoogleDriveOauth::Api_Base_URL() {
    return Settings()->Endpoint("api", "https://www.googleapis.com/drive/v3/");
}

std::string GoogleDriveOauth::Upload_URL() {
    return Settings()->Endpoint("upload", "https://www.googleapis.com/upload/drive/v3/files");
}

// Offline access asks Google for a refresh token, and the consent prompt makes it issue one even
// to an account that has agreed before.
std::string GoogleDriveOauth::Get_Login_Url() {
    return OAuth::Get_Login_Url() + "&prompt=consent&access_type=offline";
}

// Asks the service through a short-lived driver that uses this same credential.
void GoogleDriveOauth::Update_Account_ID() {
    GoogleDrive drive(*this, "./", false);
    str_account_id = drive.GetUserName();
}

void GoogleDriveOauth::Revoke_Token() {
    std::string token;
    {
        // The lock covers only loading and copying the token, so other threads do not wait for the
        // network request below.
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        if (str_refresh_token.empty()) load_auth_file();
        token = str_refresh_token;
    }
    HttpClient client(Get_Revoke_URL());
    // Percent-encoded like every form value; the body is never logged.
    client.SetPostData("token=" + HttpClient::Encode(token));
    // The revocation takes its turn at the limiter before it is sent.
    GetAPIQueries();
    client.Perform();
}

void GoogleDriveOauth::GetAPIQueries() {
    apiLimiter.GetAPIQueries();
}

void GoogleDriveOauth::TriggerAPIQueriesLimit() {
    apiLimiter.TriggerAPIQueriesLimit();
}

/*
 * Supplies the Dropbox-specific parts of the shared OAuth flow and keeps the credential's state.
 * Addresses and client registration are looked up in the service settings on each call, while
 * tokens, expiry, account id and root namespace are held in the object. Replies to token requests
 * come back as raw text; parse_json turns such JSON into state and to_json writes it out again.
 * Update_Account_ID needs a usable access token, and the root it stores is what SetRootHeader
 * later puts on requests. Methods that lock mutexAuth can call one another because the mutex is
 * recursive.
 */
#include "dropbox/dropbox_oauth.h"

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/service_settings.h"

namespace {

// The returned pointer lives until the end of the caller's return statement, so the settings
// outlast the string being built from them.
std::shared_ptr<const ServiceSettings> Settings() {
    return Service_Settings(DropboxOauth::kServiceType);
}

}  // namespace

DropboxOauth::DropboxOauth(std::string user, std::string authFilePath)
    : OAuth(std::move(user), std::move(authFilePath)) {}

std::string DropboxOauth::Get_Client_ID() {
    return Settings()->ClientId();
}

std::string DropboxOauth::Get_Client_Secret() {
    return Settings()->ClientSecret();
}

std::string DropboxOauth::Get_Redirect_URL() {
    return Settings()->RedirectUrl();
}

std::string DropboxOauth::Get_Oauth_URL() {
    return Settings()->Endpoint("oauth", "https://www.dropbox.com/oauth2/authorize");
}

std::string DropboxOauth::Get_Token_URL() {
    return Settings()->Endpoint("token", "https://api.dropboxapi.com/oauth2/token");
}

std::string DropboxOauth::Api_Base_URL() {
    // Callers append a route with no separator, as in "users/get_current_account", so this address
    // has to end in a slash.
    return Settings()->Endpoint("api", "https://api.dropboxapi.com/2/");
}

std::string DropboxOauth::Content_Base_URL() {
    return Settings()->Endpoint("content", "https://content.dropboxapi.com/2/");
}

// The extra members are joined with "&", which relies on the base's address already having a query
// part.
std::string DropboxOauth::Get_Login_Url() {
    // Without offline access the service issues only tokens that expire within hours.
    return OAuth::Get_Login_Url() + "&force_reapprove=true" + "&token_access_type=offline";
}

std::string DropboxOauth::refresh_token() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (str_auth_file_path.empty()) THROW_RUNTIME_ERROR("Auth file path is not settle.");
    // The file is read only when no refresh token is in memory; a held one is sent as it is.
    if (str_refresh_token.empty()) load_auth_file();
    const std::string body =
        "grant_type=refresh_token&refresh_token=" + HttpClient::Encode(str_refresh_token) +
        "&client_id=" + HttpClient::Encode(Get_Client_ID()) +
        "&client_secret=" + HttpClient::Encode(Get_Client_Secret());
    std::string reply;
    // Status 400 alone becomes AuthFailed here, telling a refused grant apart from other failures.
    if (PostTokenRequest(body, reply) == 400) {
        THROW_LOGGED(AuthFailed("refresh_token failed"), "Throw AuthFailed refresh_token failed\n");
    }
    return reply;
}

Json DropboxOauth::to_json() {
    Json value = OAuth::to_json();
    value.AddObject("root_namespace_id", Json(strRootNamespaceID));
    return value;
}

void DropboxOauth::parse_json(Json value) {
    // An error reply raises before any field is touched, so the held tokens survive it.
    if (value.Has("error")) {
        std::string text = "error: " + value["error"].ToString();
        if (value.Has("error_summary")) {
            text += "\nerror_summary: " + value["error_summary"].ToString();
        }
        THROW_RUNTIME_ERROR(Redact_Secrets(text));
    }
    const std::string access = value.Get("access_token").ToString();
    Json refresh = value["refresh_token"];
    const std::string refreshText = refresh ? refresh.ToString() : "";
    // A reply without an account id keeps the one already held.
    Json account = value["account_id"];
    const std::string accountText = account ? account.ToString() : str_account_id;
    Json root = value["root_namespace_id"];
    const std::string rootText = root ? root.ToString() : "";
    // A refresh token equal to the access token marks the long-lived form, just as a missing one
    // does.
    if (!refreshText.empty() && refreshText != access) {
        // Read first, so that a malformed member leaves the object as it was.
        const bool bExpiresIn = value.Has("expires_in");
        const bool bExpiresAt = value.Has("expires_at");
        const int64_t expiresIn = bExpiresIn ? value["expires_in"].ToInt64() : 0;
        const int64_t expiresAt = bExpiresAt ? value["expires_at"].ToInt64() : 0;
        str_access_token = access;
        str_refresh_token = refreshText;
        if (bExpiresIn) tExpireTime = ClockTime() + expiresIn;
        // The absolute expiry is applied last and wins when both are present: at clock 1000, an
        // expires_in of 14400 gives 15400, then an expires_at of 20000 replaces it. With neither,
        // the earlier expiry stays.
        if (bExpiresAt) tExpireTime = expiresAt;
    } else {
        // Older connections, imported tokens and long-lived replies: the token never expires.
        str_access_token = access;
        str_refresh_token = access;
        tExpireTime = kNeverExpires;
    }
    str_account_id = accountText;
    strRootNamespaceID = rootText;
}

// Takes no lock itself; HasRefreshToken and Refresh_Token hold mutexAuth around it.
bool DropboxOauth::HasRefreshTokenLocked() const {
    return !str_refresh_token.empty() && str_refresh_token != str_access_token;
}

bool DropboxOauth::HasRefreshToken() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return HasRefreshTokenLocked();
}

std::string DropboxOauth::RootNamespaceID() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return strRootNamespaceID;
}

// The lock spans both the check and the renewal, so another thread taking mutexAuth cannot swap
// the tokens between them.
void DropboxOauth::Refresh_Token() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (HasRefreshTokenLocked()) OAuth::Refresh_Token();
}

void DropboxOauth::Update_Account_ID() {
    HttpClient client(Api_Base_URL() + "users/get_current_account");
    client.AddHeader("Authorization", "Bearer " + Get_AccessToken());
    client.SetTimeOut(60);
    client.SetHttpMethod("POST");
    client.Perform();
    if (client.GetHttpCode() != 200) {
        THROW_RUNTIME_ERROR("Update_Account_ID failed " + std::to_string(client.GetHttpCode()));
    }
    Json reply = Json::ParseString(client.GetStringResponse());
    // Locked only now, so the request above does not keep other threads from the credential.
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    str_account_id = reply.Get("account_id").ToString();
    Json rootInfo = reply["root_info"];
    if (!rootInfo || !rootInfo.Has("root_namespace_id")) return;
    const std::string root = rootInfo.Get("root_namespace_id").ToString();
    Json home = rootInfo["home_namespace_id"];
    // A root equal to the home namespace is no team space: root 7 with home 7 stores nothing, root
    // 9 with home 7 stores 9. A missing home also stores the root.
    if (home && home.ToString() == root) return;
    strRootNamespaceID = root;
}

void DropboxOauth::Revoke_Token() {
    HttpClient client(Api_Base_URL() + "auth/token/revoke");
    {
        // The lock covers only the load and is released before the network call.
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        if (str_access_token.empty()) load_auth_file();
    }
    client.AddHeader("Authorization", "Bearer " + Get_AccessToken());
    client.SetPostData("");
    client.Perform();
    if (client.GetHttpCode() != 200) {
        LogPrintf("token revocation refused: HTTP %d\n", client.GetHttpCode());
    }
}

// Takes no mutexAuth, so a wait in the limiter does not by itself hold up threads that need the
// token.
void DropboxOauth::GetAPIQueries() {
    apiLimiter.GetAPIQueries();
}

void DropboxOauth::TriggerAPIQueriesLimit() {
    apiLimiter.TriggerAPIQueriesLimit();
}

// Works on a copy of the root taken under the lock. A root of 9 yields a header whose JSON has
// ".tag" set to "root" and "root" set to "9"; an empty root adds no header.
void DropboxOauth::SetRootHeader(HttpClient& request) {
    const std::string root = RootNamespaceID();
    if (root.empty()) return;
    Json header;
    header.AddObject(".tag", Json("root"));
    header.AddObject("root", Json(root));
    request.AddHeader("Dropbox-API-Path-Root", header.ToJsonString(false));
}

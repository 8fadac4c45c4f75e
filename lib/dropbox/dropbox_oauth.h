#pragma once
// The credential of a Dropbox connection: Dropbox's OAuth endpoints, the client registration
// from services.json ("dropbox"), the account id, the root namespace of a team space that
// every request of the connection names, and the one limiter of the connection's write
// calls.
//
// Two kinds of token live in token files. A long-lived token never expires and has no
// refresh token of its own: the file repeats the access token as its refresh token and
// holds the largest expiry. A short-lived token comes with a real refresh token and its
// expiry, and is renewed as every other service's is.

#include <cstdint>
#include <string>

#include "net/api_queries_limiter.h"
#include "net/http_client.h"
#include "net/oauth.h"

class DropboxOauth : public OAuth {
  public:
    static constexpr const char* kServiceType = "dropbox";
    // The expiry of a token that never expires.
    static constexpr int64_t kNeverExpires = INT64_MAX;

    DropboxOauth(std::string user, std::string authFilePath);

    // Client id, secret and redirect page come only from services.json; a missing one raises
    // the settings loader's error when first needed.
    std::string Get_Client_ID() override;
    std::string Get_Client_Secret() override;
    std::string Get_Redirect_URL() override;
    std::string Get_Scopes() override { return ""; }
    std::string Get_Oauth_URL() override;
    std::string Get_Token_URL() override;
    ~DropboxOauth() override = default;
    // Reads the account id and decides the team root; raises on any status but 200, so a
    // sign-in whose account cannot be read writes no token file.
    void Update_Account_ID() override;
    // The refresh grant with the members the service lists for it (no redirect page).
    std::string refresh_token() override;
    // The base's members with "root_namespace_id" last.
    Json to_json() override;
    // A reply or file with a refresh token of its own is applied as the base applies it;
    // any other keeps the long-lived form.
    void parse_json(Json value) override;
    // The user approves again each time, and the service is asked for a refresh token.
    std::string Get_Login_Url() override;
    // Renews a short-lived token; a long-lived one has nothing to renew.
    void Refresh_Token() override;
    // Asks the service to revoke the held token, and with it the refresh token it came
    // from. An expired one is renewed first, since only a live token can be revoked; a
    // refused revocation is logged by its status alone, a failed renewal raises.
    void Revoke_Token() override;
    std::string Get_Service_Type() override { return kServiceType; }

    // Waits until the connection may make one more write call.
    void GetAPIQueries();
    // The service said it is throttling: lowers the allowance.
    void TriggerAPIQueriesLimit();
    // Names the team root on a request when the account has one.
    void SetRootHeader(HttpClient& request);

    // Whether the held refresh token is one the service issued (not the access token again).
    bool HasRefreshToken();
    std::string RootNamespaceID();

    // The RPC base address ("api" of services.json, ending in "/2/").
    static std::string Api_Base_URL();
    // The content base address ("content").
    static std::string Content_Base_URL();

  protected:
    // A long-lived token has no refresh token of its own: a refused one cannot be renewed.
    bool CanRenew() override { return HasRefreshTokenLocked(); }

  private:
    bool HasRefreshTokenLocked() const;

    APIQueriesLimiter apiLimiter{3, 2};
    std::string strRootNamespaceID;
};

#pragma once
// The credential of a OneDrive connection: the Microsoft identity platform's endpoints, the
// client registration from services.json ("onedrive"), the account id (the account's
// userPrincipalName), and the one API-call limiter that every request of the connection's
// drivers passes.

#include <functional>
#include <string>

#include "net/api_queries_limiter.h"
#include "net/oauth.h"

class OneDriveOauth : public OAuth {
  public:
    static constexpr const char* kServiceType = "onedrive";

    OneDriveOauth(std::string user, std::string authFilePath);

    // Client id, secret and redirect page come only from services.json; a missing one raises
    // the settings loader's error when first needed.
    std::string Get_Client_ID() override;
    std::string Get_Client_Secret() override;
    std::string Get_Redirect_URL() override;
    std::string Get_Scopes() override;
    std::string Get_Oauth_URL() override;
    std::string Get_Token_URL() override;
    ~OneDriveOauth() override = default;
    // Reads the account through a driver of its own: a sign-in whose account cannot be read
    // raises here, before the token file is saved.
    void Update_Account_ID() override;
    // The code comes back in the redirect's query, and the user always chooses the account.
    std::string Get_Login_Url() override;
    // The service's tokens stay valid: nothing is sent.
    void Revoke_Token() override {}
    std::string Get_Service_Type() override { return kServiceType; }

    // Waits until the connection may make one more API call; a wait ends with "Program is
    // exiting." once `stopped` returns true.
    void GetAPIQueries(const std::function<bool()>& stopped = {});
    // The service said it is throttling: lowers the allowance.
    void TriggerAPIQueriesLimit();

    // The Graph address of the signed-in user ("api" of services.json, ending in "/v1.0/me").
    static std::string Api_Base_URL();
    // The service's public web address ("web").
    static std::string Web_URL();

  private:
    APIQueriesLimiter apiLimiter{400, 200};
};

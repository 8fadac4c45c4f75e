#pragma once
// The credential of a Google Drive connection: Google's OAuth 2.0 endpoints, the client
// registration from services.json ("googledrive"), the account id (the account's e-mail
// address), revocation, and the one API-call limiter that every request of the connection
// passes.

#include <string>

#include "net/api_queries_limiter.h"
#include "net/oauth.h"

class GoogleDriveOauth : public OAuth {
  public:
    static constexpr const char* kServiceType = "googledrive";

    GoogleDriveOauth(std::string user, std::string authFilePath);

    // Client id, secret and redirect page come only from services.json; a missing one raises
    // the settings loader's error when first needed.
    std::string Get_Client_ID() override;
    std::string Get_Client_Secret() override;
    std::string Get_Redirect_URL() override;
    std::string Get_Scopes() override;
    std::string Get_Oauth_URL() override;
    std::string Get_Token_URL() override;
    ~GoogleDriveOauth() override = default;
    // The account id is the account's e-mail address as the service reports it.
    void Update_Account_ID() override;
    std::string Get_Login_Url() override;
    // Revokes the refresh token; the service's answer is not examined.
    void Revoke_Token() override;
    std::string Get_Service_Type() override { return kServiceType; }

    // Waits until the connection may make one more API call.
    void GetAPIQueries();
    // The service said it is throttling: lowers the allowance.
    void TriggerAPIQueriesLimit();

    // The Drive API's addresses: "api" (ending in "/drive/v3/") and "upload" (ending in
    // "/upload/drive/v3/files") of services.json, or Google's public hosts.
    static std::string Api_Base_URL();
    static std::string Upload_URL();
    std::string Get_Revoke_URL();

  private:
    APIQueriesLimiter apiLimiter{400, 200};
};

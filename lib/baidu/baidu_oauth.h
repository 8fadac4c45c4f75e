#pragma once
// The credential of a Baidu Netdisk connection: the open platform's OAuth endpoints, the
// client registration from services.json ("baidu"), the account id (the account's "uk"
// number) and one API-call limiter per API name, which every driver of the connection shares.

#include <map>
#include <mutex>
#include <string>

#include "net/api_queries_limiter.h"
#include "net/oauth.h"

class BaiduOauth : public OAuth {
  public:
    static constexpr const char* kServiceType = "baidu";
    static constexpr long kRequestTimeLimit = 60;
    // The window of every API's limiter, and the allowance of an API that has none of its own.
    static constexpr int kLimiterWindow = 65;
    static constexpr int kDefaultAllowance = 14;

    // Holds the limiters of "files_list" and "files_search" from the start.
    BaiduOauth(std::string user, std::string authFilePath);

    // Client id, secret and redirect page come only from services.json; a missing one raises
    // the settings loader's error when first needed.
    std::string Get_Client_ID() override;
    std::string Get_Client_Secret() override;
    std::string Get_Redirect_URL() override;
    std::string Get_Scopes() override { return "basic,netdisk"; }
    std::string Get_Oauth_URL() override;
    std::string Get_Token_URL() override;
    ~BaiduOauth() override = default;
    // The account's uk becomes the account id; a reply with a non-zero errno raises
    // AuthFailed, so a sign-in whose account cannot be read writes no token file.
    void Update_Account_ID() override;
    std::string Get_Login_Url() override { return OAuth::Get_Login_Url(); }
    // Asks the service to revoke the held token. What the service answers changes nothing
    // here: a refusal is logged, never raised, and the token is never logged.
    void Revoke_Token() override;
    std::string Get_Service_Type() override { return kServiceType; }

    // Blocks until the connection may make one more call of `api`, and records it.
    void GetAPIQueries(std::string api);
    // The service said it is throttling `api`: lowers that API's allowance alone.
    void TriggerAPIQueriesLimit(std::string api);
    // The allowance now of every API that has a limiter (for status and tests).
    std::map<std::string, int> APIQuotas();

    // The Netdisk API host ("api" of services.json), without a trailing "/": the base of
    // "/rest/2.0/xpan/..." and "/api/quota".
    static std::string Api_Base_URL();
    // The upload host of block parts ("upload" of services.json), without a trailing "/".
    static std::string Upload_Base_URL();
    // The revocation endpoint ("revoke").
    static std::string Revoke_URL();

  private:
    // The limiter of `api`, made on its first use.
    APIQueriesLimiter& Limiter(const std::string& api);

    // Guards the map only. A limiter is waited on outside it: one API's wait must not hold up
    // the calls of another. Entries are never removed, so a reference stays valid, and each
    // limiter guards its own history.
    std::recursive_mutex mutexAPIQueriesLimiter;
    std::map<std::string, APIQueriesLimiter> mapAPIQueriesLimiter;
};

#pragma once
// The credential of a Yandex Disk connection: Yandex OAuth's endpoints, the client
// registration from services.json ("yandex") and the account's login name as account id.
// Yandex issues access tokens that may come without a refresh token; such a token is used
// as it stands until the service refuses it.

#include <string>

#include "net/oauth.h"

class YandexOauth : public OAuth {
  public:
    static constexpr const char* kServiceType = "yandex";
    static constexpr long kRequestTimeLimit = 60;

    // The token file is not read here.
    YandexOauth(std::string user, std::string tokenFilePath);

    // Client id, secret and redirect page come only from services.json; a missing one raises
    // the settings loader's error when first needed.
    std::string Get_Client_ID() override;
    std::string Get_Client_Secret() override;
    std::string Get_Redirect_URL() override;
    std::string Get_Scopes() override { return ""; }
    std::string Get_Oauth_URL() override;
    std::string Get_Token_URL() override;
    ~YandexOauth() override = default;
    // The account's "login" becomes the account id. A refused token raises AuthFailed
    // "http code <status>", so a sign-in whose account cannot be read writes no token file.
    void Update_Account_ID() override;
    // The base's address, with the consent page shown every time.
    std::string Get_Login_Url() override;
    // Nothing to do, and nothing sent, without a refresh token.
    void Refresh_Token() override;
    // Asks the service to revoke the held token, in a form body so that no secret travels in
    // an address. What the service answers changes nothing here: the status is logged, never
    // the token or the reply.
    void Revoke_Token() override;
    std::string Get_Service_Type() override { return kServiceType; }

    // The endpoints of services.json: "info" (the account information), "revoke" (token
    // revocation) and "api" (the Disk REST API's base, ending in "/v1/disk", no trailing "/").
    static std::string Info_URL();
    static std::string Revoke_URL();
    static std::string Api_Base_URL();
};

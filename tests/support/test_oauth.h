#pragma once
// A credential subclass for tests: the service type "testcloud", whose registration and
// endpoints come from <app>/etc/services.json like every real service's, so tests point it
// at the OAuth fake (tests/fakes/oauth_fake.py).

#include <string>

#include "net/oauth.h"

class TestOAuth : public OAuth {
  public:
    static constexpr const char* kType = "testcloud";
    static constexpr const char* kScopes = "files%20profile";

    TestOAuth(std::string user, std::string authFilePath)
        : OAuth(std::move(user), std::move(authFilePath)) {}

    std::string Get_Client_ID() override;
    std::string Get_Client_Secret() override;
    std::string Get_Redirect_URL() override;
    std::string Get_Scopes() override { return kScopes; }
    std::string Get_Oauth_URL() override;
    std::string Get_Token_URL() override;
    // Asks the fake's user-info endpoint with the current access token.
    void Update_Account_ID() override;
    void Revoke_Token() override;
    std::string Get_Service_Type() override { return kType; }

    // The members, for tests to read and set.
    using OAuth::str_access_token;
    using OAuth::str_account_id;
    using OAuth::str_refresh_token;
    using OAuth::tExpireTime;
};

// A services.json text that registers "testcloud" with the OAuth fake at `baseUrl`
// ("http://127.0.0.1:<port>"). An empty id or secret is left out of the file.
std::string TestServicesJson(const std::string& baseUrl, const std::string& clientId,
                             const std::string& clientSecret,
                             const std::string& redirectUrl = "https://nas.example/landing");

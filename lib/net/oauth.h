#pragma once
// One connection's sign-in to a cloud service: access and refresh tokens, the access
// token's expiry and the service's account id, kept in the connection's token file. Each
// cloud driver supplies a subclass with the service's constants, account-id lookup,
// revocation and type name.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/json.h"

// The service no longer accepts the connection's credentials.
class AuthFailed : public std::runtime_error {
  public:
    explicit AuthFailed(const std::string& message) : std::runtime_error(message) {}
    explicit AuthFailed(const char* message) : std::runtime_error(message) {}
};

class OAuth {
  public:
    OAuth(const OAuth&) = delete;
    OAuth& operator=(const OAuth&) = delete;

    // Values ready for a URL or a form body, as the service wants them.
    virtual std::string Get_Client_ID() = 0;
    virtual std::string Get_Client_Secret() = 0;
    virtual std::string Get_Redirect_URL() = 0;
    virtual std::string Get_Scopes() = 0;
    virtual std::string Get_Oauth_URL() = 0;
    virtual std::string Get_Token_URL() = 0;
    virtual ~OAuth() = default;
    virtual void Update_Account_ID() = 0;
    // The token endpoint's reply text for the authorisation-code grant, whatever its status.
    virtual std::string auth_grant(std::string code);
    // The token endpoint's reply text for the refresh-token grant; AuthFailed on status 400.
    virtual std::string refresh_token();
    virtual Json to_json();
    virtual void parse_json(Json value);
    virtual std::string Get_Login_Url();
    virtual void Login(std::string code);
    virtual void Refresh_Token();
    virtual void Revoke_Token() = 0;
    virtual void Set_Auth_File_Path(std::string path);
    virtual std::string Get_AccessToken();
    virtual std::string Get_Service_Type() = 0;
    // After the service refused `usedToken` before its recorded expiry: takes the token that
    // another object or process renewed meanwhile, or renews it once, under the token file's
    // lock so that a single-use refresh token is never sent twice. False when the connection
    // holds nothing to renew it with; AuthFailed when the service refuses the renewal.
    bool RenewRefused(const std::string& usedToken);

    // Write and read the token file as the connection's user (its uid, group and
    // supplementary groups, in the calling thread only), under the token file's lock, which
    // objects of one process take in turn; std::system_error on failure.
    void save_auth_file();
    void load_auth_file();
    std::string Get_Account_ID();

    // The "service_type" of the token file at `path`.
    static std::string Get_Service_Type(std::string path);
    // The user's pending token file of a sign-in that is not yet a connection.
    static std::string Get_New_OAuth_Path(std::string user);

  protected:
    OAuth(std::string user, std::string authFilePath);

    // Under the token file's exclusive hold: applies the file to the members and tells whether
    // it held another access token than the one this object last used that is good beyond
    // the refresh margin (another object or process refreshed meanwhile).
    bool TakeNewerFileToken();
    // The refresh of Get_AccessToken: one per token file across objects and processes, so a
    // single-use refresh token is never sent twice.
    void RefreshOnce();
    // Whether the connection holds a refresh token that can renew the access token.
    virtual bool CanRenew() { return !str_refresh_token.empty(); }

    // Posts a url-encoded form body to the token endpoint; returns the status and the body.
    int PostTokenRequest(const std::string& body, std::string& reply);

    std::recursive_mutex mutexAuth;
    int64_t tExpireTime = 0;
    std::string str_auth_file_path;
    std::string str_access_token;
    std::string str_refresh_token;
    std::string str_user;
    std::string str_account_id;
    uid_t uid = 0;
};

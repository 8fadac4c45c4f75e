#pragma once
// The credential of a connection to another device of the maker's line: where that device is
// (a direct address, this device's own web server as "localhost", or a Navix id the user's
// device-address manager resolves) and the client id it issued when this device registered
// with it, which is the access token of every request.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "net/oauth.h"

class HttpClient;

class LumoraAuth : public OAuth {
  public:
    static constexpr const char* kServiceType = "lumora";

    // The token file is not read here.
    LumoraAuth(std::string user, std::string auth_file_path);

    // The device issues its own client ids: there is no authorisation service.
    std::string Get_Client_ID() override { return ""; }
    std::string Get_Client_Secret() override { return ""; }
    std::string Get_Redirect_URL() override { return ""; }
    std::string Get_Scopes() override { return ""; }
    std::string Get_Oauth_URL() override { return ""; }
    std::string Get_Token_URL() override { return ""; }
    ~LumoraAuth() override = default;
    void Update_Account_ID() override {}
    Json to_json() override;
    void parse_json(Json value) override;
    std::string Get_Login_Url() override { return ""; }
    using OAuth::Login;
    // Unregisters this device at the target; what the target answers is not examined.
    void Revoke_Token() override;
    std::string Get_Service_Type() override { return kServiceType; }

    // A direct address. Leaves any Navix id behind, so the connection talks to this address
    // and not to the device it named before.
    void SetConnectionInfo(std::string address, int port, bool https, bool verify_ssl);
    // A Navix id, or "localhost". The device's key is taken anew at the next address.
    void SetNavix(std::string navix);

    // The target's base URL ("http[s]://host:port", no trailing "/").
    std::string Get_URL();
    // Asks the manager to probe a Navix id's address again; nothing for other targets.
    void Check_URL();

    // Signs in with an account of the target, registers this device there and writes the
    // token file (only on success). Failures the user can act on raise CGI_Error.
    void Login(std::string account, std::string password, std::string verifycode);

    std::string GetAccount();
    std::string GetHostname();
    std::string GetNavix();
    std::string GetAddress();
    int GetPort();
    bool IsVerifySSL();
    bool IsHttps();
    // The public key the target's TLS server must present ("sha256//<base64>"), or "": for a
    // direct target without verification the key it showed first; for a Navix id the key the
    // device proved itself with at the sign-in.
    std::string GetCertPin();

    // A direct target whose certificate is not verified is trusted on first use, not blindly:
    // the first TLS request records the server's key and every later one must meet it. A
    // Navix id's own addresses are held to the key the manager hands out with them, and this
    // device's web server to its own certificate. Applies all that to a request whose URL is
    // set.
    void SecureRequest(HttpClient& client);
    // After a request: records the key the server showed when none is held yet, and raises
    // PeerKeyChanged when one is held and the server showed another. True when a pin was
    // recorded just now for the target the token file holds, so that it belongs there at
    // once; a target set anew is written, pin and all, by whoever set it once it proved good.
    bool NotePeerKey(const HttpClient& client);

    // The base's save; the target held is from now on the one the file holds.
    void save_auth_file();

  private:
    bool IsDirect() const { return strNavix.empty() || strNavix == "localhost"; }
    void RequireTarget();

    std::string strAddress;
    int iPort = 0;
    std::string strNavix;
    bool bHttps = false;
    // Verification is the default: a target given without a choice is checked.
    bool bVerifySSL = true;
    std::string strAccount;
    std::string strHostname;
    std::string strTaskID;
    std::string strClientID;
    std::string strCertPin;
    // The key the manager handed out with the Navix id's current address ("" for the relay
    // and the tunnel).
    std::string strUrlPin;
    // The certificate this device's web server presents, for "localhost" over https.
    std::string strOwnCertificate;
    // A Navix id named anew: the manager takes the device's key anew for it.
    bool bTrustAnew = false;
    // The target held is the one last loaded from or saved to the token file.
    bool bTargetSaved = false;
};

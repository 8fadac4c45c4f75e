#include "lumora/lumora_auth.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "lumora/navix_client.h"
#include "net/device_address.h"
#include "net/http_client.h"
#include "net/peer_key.h"
#include "platform/lighttpd_options.h"

namespace {

bool IsHttpsUrl(const std::string& url) {
    return url.compare(0, 8, "https://") == 0;
}

}  // namespace

LumoraAuth::LumoraAuth(std::string user, std::string auth_file_path)
    : OAuth(std::move(user), std::move(auth_file_path)) {
    // The client id never expires, so the base never tries to refresh it.
    tExpireTime = std::numeric_limits<int64_t>::max();
}

void LumoraAuth::SetConnectionInfo(std::string address, int port, bool https, bool verify_ssl) {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    strAddress = std::move(address);
    iPort = port;
    bHttps = https;
    bVerifySSL = verify_ssl;
    strNavix.clear();
    // Entering a target again is how a user accepts a device's new key.
    strCertPin.clear();
    strUrlPin.clear();
    bTrustAnew = false;
    bTargetSaved = false;
}

void LumoraAuth::SetNavix(std::string navix) {
    LogPrintf("SetNavix %s\n", navix.c_str());
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    strNavix = std::move(navix);
    strCertPin.clear();
    strUrlPin.clear();
    // Naming the device again is how a user accepts its new key.
    bTrustAnew = true;
    bTargetSaved = false;
}

void LumoraAuth::RequireTarget() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (strAddress.empty() && strNavix.empty()) load_auth_file();
}

std::string LumoraAuth::Get_URL() {
    RequireTarget();
    std::string navix = GetNavix();
    if (!navix.empty() && navix != "localhost") {
        // The manager can take tens of seconds; other threads keep reading the members.
        bool trustAnew = false;
        {
            std::lock_guard<std::recursive_mutex> guard(mutexAuth);
            trustAnew = bTrustAnew;
        }
        NavixAddress address = Get_Navix_Url(str_user, navix, trustAnew);
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        if (!address.strPin.empty()) {
            // The manager's record and this connection's must name the same device.
            if (!strCertPin.empty() && address.strPin != strCertPin) {
                THROW_LOGGED(PeerKeyChanged(), "Throw PeerKeyChanged %s\n", navix.c_str());
            }
            strCertPin = address.strPin;
        }
        // Taken anew once: every later address of this sign-in must show the same key.
        bTrustAnew = false;
        bVerifySSL = address.bVerifySSL;
        strUrlPin = address.strPin;
        return address.strUrl;
    }
    if (navix == "localhost") {
        _T_LIGHTTPD_OPTIONS_ options{};
        int r = Get_Lighttpd_Options(&options);
        if (r != 0) THROW_SYSTEM_ERROR_MSG(-r, "Get_Lighttpd_Options failed.");
        std::string certificate;
        Get_Lighttpd_Certificate(certificate);
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        strOwnCertificate = certificate;
        if (options.aiValue[0] != 0 && options.aiValue[2] != 0) {
            bHttps = true;
            iPort = options.aiValue[3];
        } else {
            bHttps = false;
            iPort = options.aiValue[1];
        }
        strAddress = "127.0.0.1";
    }
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return std::string(bHttps ? "https" : "http") + "://" + strAddress + ":" +
           std::to_string(iPort);
}

void LumoraAuth::Check_URL() {
    std::string navix = GetNavix();
    if (navix.empty() || navix == "localhost") return;
    Check_Navix_Url(str_user, navix);
}

void LumoraAuth::SecureRequest(HttpClient& client) {
    const std::string url = client.GetUrl();
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (strNavix == "localhost" && IsHttpsUrl(url) && !strOwnCertificate.empty()) {
        // This device's own web server shows the certificate its settings name, however it
        // was made: that certificate, and no authority, is what it is checked against.
        client.TrustOnly(strOwnCertificate);
        return;
    }
    client.VerifySSL(bVerifySSL);
    if (!IsHttpsUrl(url)) return;
    if (IsDirect()) {
        if (!bVerifySSL && !strCertPin.empty()) client.SetPinnedPublicKey(strCertPin);
    } else if (!strUrlPin.empty()) {
        // The device's own address; the relay and the tunnel come without a key.
        client.SetPinnedPublicKey(strUrlPin);
    }
}

bool LumoraAuth::NotePeerKey(const HttpClient& client) {
    const std::string url = client.GetUrl();
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    // A Navix id's key comes with each of the manager's replies.
    if (bVerifySSL || !IsHttpsUrl(url) || !IsDirect()) return false;
    std::string pin = client.GetServerPublicKeyPin();
    if (!strCertPin.empty()) {
        // A request that went out before another recorded the key is held to that key too:
        // of two first requests that met different servers, only the first is believed.
        if (!pin.empty() && pin != strCertPin) {
            THROW_LOGGED(PeerKeyChanged(), "Throw PeerKeyChanged %s\n", strAddress.c_str());
        }
        return false;
    }
    if (pin.empty()) return false;
    strCertPin = pin;
    LogPrintf("Pinned the key of %s\n", strAddress.c_str());
    return bTargetSaved;
}

void LumoraAuth::save_auth_file() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    OAuth::save_auth_file();
    bTargetSaved = true;
}

void LumoraAuth::Revoke_Token() {
    const std::string base = Get_URL();
    const std::string url = base + "/portal/apis/backupRestore/lumora.cgi";
    HttpClient client(url);
    client.AddQueryString("act", "device_logout");
    client.AddQueryString("user", GetAccount());
    {
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        client.AddQueryString("client_id", strClientID);
    }
    // The client id is the access token: the account alone names the registration.
    LogPrintf("Revoke %s\n", GetAccount().c_str());
    SecureRequest(client);
    client.Perform();
    NotePeerKey(client);
}

Json LumoraAuth::to_json() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    Json doc;
    doc.AddObject("address", Json(strAddress));
    doc.AddObject("port", Json(iPort));
    doc.AddObject("navix", Json(strNavix));
    doc.AddObject("is_https", Json(bHttps));
    doc.AddObject("account", Json(strAccount));
    doc.AddObject("task_id", Json(strTaskID));
    doc.AddObject("client_id", Json(strClientID));
    doc.AddObject("hostname", Json(strHostname));
    doc.AddObject("service_type", Json(Get_Service_Type()));
    doc.AddObject("verify_ssl", Json(bVerifySSL));
    // This device's own web server is checked against its own certificate; a file without a
    // key stays as it always was.
    if (!strCertPin.empty() && strNavix != "localhost") {
        doc.AddObject("cert_pin", Json(strCertPin));
    }
    return doc;
}

void LumoraAuth::parse_json(Json value) {
    LogPrintf("%s\n", Redact_Secrets(value.ToJsonString(false)).c_str());
    const std::string address = value.Get("address").ToString();
    const int port = value.Get("port").ToInt();
    const std::string navix = value.Get("navix").ToString();
    // The file is the user's to write, and root's programs send requests to what it names:
    // held to the sign-in form's forms before any member takes it.
    if (navix.empty()) {
        if (!Is_Plain_Host(address)) THROW_SYSTEM_ERROR_MSG(EINVAL, "address");
        if (!Is_Port(port)) THROW_SYSTEM_ERROR_MSG(EINVAL, "port");
    } else if (navix != "localhost" && !IsValidNavixId(navix)) {
        THROW_SYSTEM_ERROR_MSG(EINVAL, "navix");
    }
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    // A file that fails half-way leaves members of two targets.
    bTargetSaved = false;
    strAddress = address;
    iPort = port;
    strNavix = navix;
    bHttps = value.Get("is_https").ToBoolean();
    strAccount = value.Get("account").ToString();
    strTaskID = value.Get("task_id").ToString();
    strClientID = value.Get("client_id").ToString();
    strHostname = value.Get("hostname").ToString();
    bVerifySSL = value.Get("verify_ssl").ToBoolean();
    strCertPin = value.Has("cert_pin") ? value.Get("cert_pin").ToString() : std::string();
    strUrlPin.clear();
    bTrustAnew = false;
    str_access_token = strClientID;
    str_account_id = strAccount + "@" + strTaskID;
    bTargetSaved = true;
    LogPrintf("strNavix %s\n", strNavix.c_str());
}

std::string LumoraAuth::GetAccount() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return strAccount;
}

std::string LumoraAuth::GetHostname() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return strHostname;
}

std::string LumoraAuth::GetNavix() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return strNavix;
}

std::string LumoraAuth::GetAddress() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return strAddress;
}

int LumoraAuth::GetPort() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return iPort;
}

bool LumoraAuth::IsVerifySSL() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return bVerifySSL;
}

bool LumoraAuth::IsHttps() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return bHttps;
}

std::string LumoraAuth::GetCertPin() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    return strCertPin;
}

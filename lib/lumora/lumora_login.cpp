#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/cgi_error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "config/execute_by.h"
#include "lumora/lumora_auth.h"
#include "net/device_address.h"
#include "net/http_client.h"
#include "net/peer_key.h"

namespace {

constexpr const char* kLoginPath = "/portal/apis/login.cgi";
constexpr const char* kRedirectPattern =
    "https://(([A-Za-z0-9-]*\\.)*[A-Za-z0-9-]+)(:([0-9]{1,5}))?/";
constexpr size_t kHostNameBound = 4096;
// The device showed another key than the one this sign-in met it with.
constexpr int kKeyChangedCode = 5605;

// A compiled pattern, freed with its scope.
class Regex {
  public:
    explicit Regex(const char* pattern) {
        if (regcomp(&regex, pattern, REG_EXTENDED) != 0) THROW_RUNTIME_ERROR("regcomp failed.");
    }
    ~Regex() { regfree(&regex); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    const regex_t* Get() const { return &regex; }

  private:
    regex_t regex;
};

// The https port a redirect names: 0 when it does not match or names no port a URL can
// have, 443 when it names none. Only the port is taken: the sign-in stays with the device
// the form names.
int RedirectPort(const std::string& location) {
    Regex regex(kRedirectPattern);
    regmatch_t groups[5];
    if (regexec(regex.Get(), location.c_str(), 5, groups, 0) != 0) return 0;
    if (groups[4].rm_so > 0 && groups[4].rm_eo > 0) {
        const int port =
            std::stoi(location.substr(groups[4].rm_so, groups[4].rm_eo - groups[4].rm_so));
        return Is_Port(port) ? port : 0;
    }
    return 443;
}

std::string ThisHostName() {
    std::vector<char> name(kHostNameBound + 1, '\0');
    if (gethostname(name.data(), kHostNameBound) != 0) THROW_SYSTEM_ERROR_MSG(errno, "gethostname");
    return std::string(name.data());
}

}  // namespace

void LumoraAuth::Login(std::string account, std::string password, std::string verifycode) {
    std::string url;
    try {
        url = Get_URL() + kLoginPath;
    } catch (const PeerKeyChanged&) {
        THROW_CGI_ERROR(kKeyChangedCode, kPeerKeyChangedText);
    } catch (const std::exception& e) {
        LogPrintf("Login Get_URL failed %s\n", e.what());
        THROW_CGI_ERROR(5601, "connect failed");
    }
    HttpClient client(url);
    // Each value encoded: a password holding "&", "+", "%" or "=" must arrive as typed and
    // must not add or replace a field.
    std::string body =
        StrPrintf("act=login&account=%s&password=%s&two-step-auth=true&stay=yes",
                  HttpClient::Encode(account).c_str(), HttpClient::Encode(password).c_str());
    if (!verifycode.empty())
        body += StrPrintf("&verifycode=%s", HttpClient::Encode(verifycode).c_str());
    client.SetPostData(body);
    LogPrintf("URL %s\n", url.c_str());
    SecureRequest(client);
    try {
        client.Perform();
        NotePeerKey(client);
    } catch (const HttpException& e) {
        if (e.GetCode() == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
            THROW_CGI_ERROR(kKeyChangedCode, kPeerKeyChangedText);
        if (e.GetCode() == CURLE_PEER_FAILED_VERIFICATION) THROW_CGI_ERROR(5604, "connect failed");
        THROW_CGI_ERROR(5601, "connect failed");
    }
    const int status = client.GetHttpCode();
    if (status == 403) THROW_CGI_ERROR(5701, "blocked");
    if (status == 301 && GetNavix().empty() && !IsHttps()) {
        // Only the exact name: the device's own web server sends it so.
        auto location = client.mapResponseHeader.find("Location");
        if (location != client.mapResponseHeader.end() && location->first == "Location") {
            LogPrintf("Location %s\n", Redact_Secrets(location->second).c_str());
            const int port = RedirectPort(location->second);
            if (port != 0) {
                {
                    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
                    bHttps = true;
                    iPort = port;
                    // The key of the plain-http address belongs to nothing.
                    strCertPin.clear();
                    bTargetSaved = false;
                }
                Login(account, password, verifycode);
                return;
            }
        }
    }
    if (status != 200)
        THROW_CGI_ERROR(5601, StrPrintf("HMX login failed. CGI http code %d.", status));

    const std::string& text = client.GetStringResponse();
    LogPrintf("httpHMX %s\n", Redact_Secrets(text).c_str());
    Json reply = Json::ParseString(text);
    if (!reply.Get("success").ToBoolean()) {
        LogPrintf("%s\n", Redact_Secrets(text).c_str());
        const int code = reply.Get("error_code").ToInt();
        if (code == 5001 || code == 6200) THROW_CGI_ERROR(5014, "login_failed");
        if (code == 5002) THROW_CGI_ERROR(5002, "The account is disabled!");
        if (reply.Has("need-verify-code") && reply.Get("need-verify-code").ToBoolean())
            THROW_CGI_ERROR(5034, "need-verify-code");
        THROW_CGI_ERROR(5014, "login_failed");
    }
    const std::string sid = reply.Get("sid").ToString();
    const std::string signedAccount = reply.Get("account").ToString();
    const std::string hostname = reply.Get("hostname").ToString();
    {
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        strAccount = signedAccount;
        strHostname = hostname;
    }

    const std::string registerUrl = Get_URL() + "/portal/apis/backupRestore/lumora.cgi";
    HttpClient registration(registerUrl);
    registration.AddQueryString("act", "device_login");
    registration.AddQueryString("sid", sid);
    registration.AddQueryString("device_name", ThisHostName());
    registration.AddQueryString("device_type", "velmira_nas");
    SecureRequest(registration);
    try {
        registration.Perform();
    } catch (const HttpException& e) {
        if (e.GetCode() == CURLE_SSL_PINNEDPUBKEYNOTMATCH) throw PeerKeyChanged();
        throw;
    }
    NotePeerKey(registration);
    if (registration.GetHttpCode() == 404) THROW_CGI_ERROR(6217, "hmx_version");
    Json device = Json::ParseString(registration.GetStringResponse());
    const std::string taskId = device.Get("task_id").ToString();
    const std::string clientId = device.Get("device_info").Get("client_id").ToString();
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexAuth);
        strTaskID = taskId;
        strClientID = clientId;
        str_account_id = strAccount + "@" + strTaskID;
        str_access_token = strClientID;
        folder = Dirname(str_auth_file_path);
    }
    if (Execute_By(true, str_user.c_str(), "/bin/mkdir", "mkdir", "-p", folder.c_str(), nullptr) !=
        0)
        THROW_SYSTEM_ERROR_MSG(30, "Mkdir failed");
    save_auth_file();
}

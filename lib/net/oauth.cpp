#include "net/oauth.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/fdlock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/http_client.h"

namespace {

constexpr int64_t kRefreshMargin = 299;  // seconds before expiry that a token is renewed

// Acts as the connection's user for a token-file operation when the process runs as
// another one, so that what it creates belongs to that user; switches back when it goes.
class EffectiveUser {
  public:
    explicit EffectiveUser(uid_t target) : saved(geteuid()), bSwitch(target != saved) {
        if (bSwitch && seteuid(target) != 0) {
            iError = errno;
            LogPrintf("seteuid\n");
            bSwitch = false;
        }
    }
    ~EffectiveUser() {
        if (bSwitch && seteuid(saved) != 0) LogPrintf("seteuid back failed %d\n", errno);
    }
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;

    int Error() const { return iError; }

  private:
    uid_t saved;
    bool bSwitch;
    int iError = 0;
};

std::string FormValue(const std::string& value) {
    return HttpClient::Encode(value);
}

}  // namespace

OAuth::OAuth(std::string user, std::string authFilePath)
    : str_auth_file_path(std::move(authFilePath)), str_user(std::move(user)) {
    errno = 0;
    passwd* entry = getpwnam(str_user.c_str());
    if (!entry) THROW_RUNTIME_ERROR(std::string("getpwnam error. :") + strerror(errno));
    uid = entry->pw_uid;
}

std::string OAuth::Get_Login_Url() {
    return Get_Oauth_URL() + "?response_type=code" + "&client_id=" + Get_Client_ID() +
           "&scope=" + Get_Scopes() + "&redirect_uri=" + Get_Redirect_URL();
}

int OAuth::PostTokenRequest(const std::string& body, std::string& reply) {
    HttpClient client(Get_Token_URL());
    client.SetPostData(body);
    client.Perform();
    reply = client.GetStringResponse();
    return client.GetHttpCode();
}

std::string OAuth::auth_grant(std::string code) {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (str_auth_file_path.empty()) THROW_RUNTIME_ERROR("Auth file path is not settle.");
    // Every value is percent-encoded: a code or secret with "&" or "+" must arrive intact.
    const std::string body =
        "grant_type=authorization_code&client_id=" + FormValue(Get_Client_ID()) +
        "&client_secret=" + FormValue(Get_Client_Secret()) +
        "&redirect_uri=" + FormValue(Get_Redirect_URL()) + "&code=" + FormValue(code);
    std::string reply;
    PostTokenRequest(body, reply);
    return reply;
}

std::string OAuth::refresh_token() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (str_auth_file_path.empty()) THROW_RUNTIME_ERROR("Auth file path is not settle.");
    if (str_refresh_token.empty()) load_auth_file();
    const std::string body = "grant_type=refresh_token&client_id=" + FormValue(Get_Client_ID()) +
                             "&client_secret=" + FormValue(Get_Client_Secret()) +
                             "&redirect_uri=" + FormValue(Get_Redirect_URL()) +
                             "&refresh_token=" + FormValue(str_refresh_token);
    std::string reply;
    if (PostTokenRequest(body, reply) == 400) {
        THROW_LOGGED(AuthFailed("refresh_token failed"), "Throw AuthFailed refresh_token failed\n");
    }
    return reply;
}

Json OAuth::to_json() {
    Json value;
    value.AddObject("access_token", Json(str_access_token));
    value.AddObject("refresh_token", Json(str_refresh_token));
    value.AddObject("expires_at", Json(static_cast<long>(tExpireTime)));
    value.AddObject("service_type", Json(Get_Service_Type()));
    value.AddObject("account_id", Json(str_account_id));
    return value;
}

void OAuth::parse_json(Json value) {
    if (value.Has("error")) {
        std::string text = "error: " + value["error"].ToString();
        if (value.Has("error_description")) {
            text += "\nerror_description: " + value["error_description"].ToString();
        }
        THROW_RUNTIME_ERROR(Redact_Secrets(text));
    }
    str_access_token = value.Get("access_token").ToString();
    if (value.Has("refresh_token")) str_refresh_token = value["refresh_token"].ToString();
    if (value.Has("expires_in")) tExpireTime = ClockTime() + value["expires_in"].ToInt64();
    if (value.Has("expires_at")) tExpireTime = value["expires_at"].ToInt64();
    if (value.Has("account_id")) str_account_id = value["account_id"].ToString();
}

void OAuth::Login(std::string code) {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    std::string reply = auth_grant(code);
    parse_json(Json::ParseString(reply));
    Update_Account_ID();
    save_auth_file();
}

void OAuth::Refresh_Token() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    const std::string reply = refresh_token();
    Json parsed(json_tokener_parse(reply.c_str()));
    const bool bObject = parsed && parsed.GetType() == Json::Object;
    if (bObject && parsed.Has("error")) {
        THROW_RUNTIME_ERROR(Redact_Secrets(parsed.ToJsonString(false)));
    }
    // A token that is absent, null or not a string leaves nothing usable.
    Json access = bObject ? parsed["access_token"] : Json(nullptr);
    if (!access || access.GetType() != Json::String) THROW_RUNTIME_ERROR("miss access_token.");
    str_access_token = access.ToString();
    if (parsed.Has("expires_in")) tExpireTime = ClockTime() + parsed["expires_in"].ToInt();
    Json refresh = parsed["refresh_token"];
    if (refresh && refresh.GetType() == Json::String) str_refresh_token = refresh.ToString();
    save_auth_file();
}

void OAuth::Set_Auth_File_Path(std::string path) {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    str_auth_file_path = std::move(path);
}

std::string OAuth::Get_AccessToken() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (str_access_token.empty()) load_auth_file();
    if (str_access_token.empty()) {
        Refresh_Token();
    } else if (tExpireTime != 0 && ClockTime() + kRefreshMargin >= tExpireTime) {
        Refresh_Token();
    }
    return str_access_token;
}

void OAuth::save_auth_file() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    const std::string temp = str_auth_file_path + std::to_string(getpid()) + ".tmp";
    int result = 0;
    {
        EffectiveUser asUser(uid);
        result = asUser.Error();
        if (result == 0) {
            const std::string folder = Dirname(str_auth_file_path);
            struct stat st {};
            if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) mkdir(folder.c_str(), 0700);
            try {
                FDLock lock(str_auth_file_path + ".lock", 2);
                // GetJsonC hands out a reference of its own.
                std::unique_ptr<json_object, decltype(&json_object_put)> node(to_json().GetJsonC(),
                                                                              &json_object_put);
                const std::string text =
                    json_object_to_json_string_ext(node.get(), JSON_C_TO_STRING_PLAIN);
                // Created 0700 without following a link, then renamed into place: readers
                // see the old file or the new one, never a part.
                AtomicWriteOptions options;
                options.mode = 0700;
                options.strTempPath = temp;
                WriteFileAtomically(str_auth_file_path, text, options);
            } catch (const std::system_error& error) {
                result = error.code().value();
            } catch (...) {
                result = 1;
            }
            unlink(temp.c_str());
        }
    }
    if (result != 0) THROW_SYSTEM_ERROR(result);
}

void OAuth::load_auth_file() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    int result = 0;
    {
        EffectiveUser asUser(uid);
        result = asUser.Error();
        if (result == 0) {
            try {
                FDLock lock(str_auth_file_path + ".lock", 1);
                parse_json(Json::ParseFromFile(str_auth_file_path));
            } catch (const std::system_error& error) {
                result = error.code().value();
            } catch (...) {
                result = 1;
            }
        }
    }
    if (result != 0) THROW_SYSTEM_ERROR(result);
}

std::string OAuth::Get_Account_ID() {
    if (str_account_id.empty()) load_auth_file();
    return str_account_id;
}

std::string OAuth::Get_Service_Type(std::string path) {
    return Json::ParseFromFile(path).Get("service_type").ToString();
}

std::string OAuth::Get_New_OAuth_Path(std::string user) {
    return Path_Join(Get_Home_Path(user), ".tarnwell/connections/new_login.oauth");
}

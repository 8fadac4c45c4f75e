#include "net/oauth.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "base/as_user.h"
#include "base/atomic_file.h"
#include "base/bounded_read.h"
#include "base/clock.h"
#include "base/fdlock.h"
#include "base/home_settings.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/http_client.h"

namespace {

constexpr int64_t kRefreshMargin = 299;  // seconds before expiry that a token is renewed
constexpr int kLockShared = 1;
constexpr int kLockExclusive = 2;

// The process's holds of one token file. FDLock lets every holder within a process in, so
// the objects of one process that share a token file take turns here first; the count of
// exclusive holds lets a read inside such a hold skip the shared lock, which the process
// could not take while it holds the exclusive one.
struct TokenFileTurn {
    std::recursive_mutex mutex;
    int iExclusive = 0;  // guarded by mutex
};

TokenFileTurn& TurnFor(const std::string& path) {
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<TokenFileTurn>> turns;
    std::lock_guard<std::mutex> guard(mapMutex);
    auto& turn = turns[path];
    if (!turn) turn = std::make_unique<TokenFileTurn>();
    return *turn;
}

// The token file held exclusively by this thread: the process's turn on the path, then
// (for the outermost hold) the folder made when missing and the lock file taken, both as
// the connection's user.
class ExclusiveHold {
  public:
    ExclusiveHold(const std::string& path, uid_t uid) : turn(TurnFor(path)), guard(turn.mutex) {
        if (path.empty()) THROW_RUNTIME_ERROR("Auth file path is not settle.");
        if (turn.iExclusive == 0) {
            AsUser asUser(uid);
            const std::string folder = Dirname(path);
            struct stat st {};
            if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) mkdir(folder.c_str(), 0700);
            lock.emplace(path + ".lock", kLockExclusive, kUserLockFileMode);
        }
        ++turn.iExclusive;
    }
    ~ExclusiveHold() { --turn.iExclusive; }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  private:
    TokenFileTurn& turn;
    std::lock_guard<std::recursive_mutex> guard;
    std::optional<FDLock> lock;
};

// Runs a token-file step and turns its failure into the system error of the token file's
// operations: the code of a system error, 1 for anything else.
template <typename Step>
void AsTokenFileStep(Step step) {
    int result = 0;
    try {
        step();
    } catch (const std::system_error& error) {
        result = error.code().value();
    } catch (...) {
        result = 1;
    }
    if (result != 0) THROW_SYSTEM_ERROR(result);
}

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
    ExclusiveHold hold(str_auth_file_path, uid);
    if (TakeNewerFileToken()) return;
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

bool OAuth::TakeNewerFileToken() {
    const std::string used = str_access_token;
    Json file(nullptr);
    try {
        AsUser asUser(uid);
        file = Json::ParseFromFile(str_auth_file_path, kUserFileBound);
        parse_json(file);
    } catch (const std::exception& error) {
        // Nothing newer to take: the refresh goes ahead with what this object holds.
        LogPrintf("token file not re-read: %s\n", Redact_Secrets(error.what()).c_str());
        return false;
    }
    return !str_access_token.empty() && str_access_token != used &&
           (tExpireTime == 0 || ClockTime() + kRefreshMargin < tExpireTime);
}

void OAuth::RefreshOnce() {
    ExclusiveHold hold(str_auth_file_path, uid);
    if (!TakeNewerFileToken()) Refresh_Token();
}

bool OAuth::RenewRefused(const std::string& usedToken) {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (str_access_token.empty()) load_auth_file();
    if (!CanRenew()) return false;
    // Another request of this object renewed it meanwhile.
    if (str_access_token != usedToken) return true;
    RefreshOnce();
    return str_access_token != usedToken;
}

void OAuth::Set_Auth_File_Path(std::string path) {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    str_auth_file_path = std::move(path);
}

std::string OAuth::Get_AccessToken() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    if (str_access_token.empty()) load_auth_file();
    if (str_access_token.empty() ||
        (tExpireTime != 0 && ClockTime() + kRefreshMargin >= tExpireTime)) {
        RefreshOnce();
    }
    return str_access_token;
}

void OAuth::save_auth_file() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    AsTokenFileStep([&] {
        ExclusiveHold hold(str_auth_file_path, uid);
        AsUser asUser(uid);
        // Created 0600 (the user's alone; nothing runs it) without following a link, then
        // renamed into place: readers see the old file or the new one, never a part.
        AtomicWriteOptions options;
        options.mode = 0600;
        to_json().ToFile(str_auth_file_path, options);
    });
}

void OAuth::load_auth_file() {
    std::lock_guard<std::recursive_mutex> guard(mutexAuth);
    TokenFileTurn& turn = TurnFor(str_auth_file_path);
    std::lock_guard<std::recursive_mutex> turnGuard(turn.mutex);
    AsTokenFileStep([&] {
        AsUser asUser(uid);
        std::optional<FDLock> lock;
        if (turn.iExclusive == 0)
            lock.emplace(str_auth_file_path + ".lock", kLockShared, kUserLockFileMode);
        parse_json(Json::ParseFromFile(str_auth_file_path, kUserFileBound));
    });
}

std::string OAuth::Get_Account_ID() {
    if (str_account_id.empty()) load_auth_file();
    return str_account_id;
}

std::string OAuth::Get_Service_Type(std::string path) {
    return Json::ParseFromFile(path, kUserFileBound).Get("service_type").ToString();
}

std::string OAuth::Get_New_OAuth_Path(std::string user) {
    return Home_Settings_Path(user, ".tarnwell/connections") + "/new_login.oauth";
}

#include "dropbox/dropbox.h"

#include <fcntl.h>

#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "dropbox/dropbox_api_arg.h"
#include "dropbox/dropbox_file.h"
#include "net/throttle.h"
#include "net/token_renewal.h"

namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The service names a path of its root by the empty path.
std::string ServicePath(const std::string& path) {
    return path == "/" ? "" : path;
}

// A reply that the access token is no longer good, before its recorded expiry or after it:
// renewing it may help. Other refusals of the account ("user_suspended", "missing_scope")
// would meet the same answer with any token.
bool IsRefusedToken(HttpClient& reply) {
    if (reply.GetHttpCode() != 401) return false;
    const std::string tags = Dropbox::ErrorTags(reply.GetStringResponse());
    return tags == "expired_access_token" || tags == "invalid_access_token";
}

}  // namespace

Dropbox::Dropbox(DropboxOauth& credential, std::string workFolder, int workFolderFD)
    : str_base_url(DropboxOauth::Api_Base_URL()),
      str_content_url(DropboxOauth::Content_Base_URL()),
      credential(credential),
      strWorkFolder(std::move(workFolder)) {
    if (workFolderFD >= 0) {
        workDirFD.fd = fcntl(workFolderFD, F_DUPFD_CLOEXEC, 0);
        if (workDirFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    }
    UpdateUserinfo();
}

// Requests ------------------------------------------------------------------------------

HttpClient Dropbox::PerformWithToken(const std::function<void(HttpClient&)>& request) {
    // Every throttling reply also lowers the connection's write allowance.
    Throttle throttle([this] { credential.TriggerAPIQueriesLimit(); }, pRunningFlag);
    auto attempt = [&](const std::string& token) {
        for (;;) {
            HttpClient client{std::string()};
            client.AddHeader("Authorization", "Bearer " + token);
            request(client);
            const std::string& body = client.GetStringResponse();
            if (throttle.WaitOut(client, RetryAfterOf(body))) continue;
            // The service's "retry this request" of a write, named in the error of a 409
            // without a wait: the same push-back as a 429 that names none.
            if (client.GetHttpCode() != 409 || !IsWriteThrottling(ErrorTags(body))) {
                return client;
            }
            LogPrintf("HTTP 409 %s\n", ErrorTags(body).c_str());
            throttle.WaitOut(429, Throttle::Headers{});
        }
    };
    HttpClient reply = SendWithRenewal(credential, attempt, IsRefusedToken);
    if (IsRefusedToken(reply)) {
        LogPrintf("HTTP 401 %s\n", Redact_Secrets(reply.GetStringResponse()).c_str());
        THROW_LOGGED(AuthFailed("change failed."), "Throw AuthFailed change failed.\n");
    }
    return reply;
}

HttpClient Dropbox::api_request(std::string endpoint, Json body) {
    const std::string url = str_base_url + endpoint;
    const bool bBody = static_cast<bool>(body);
    const std::string data = bBody ? body.ToJsonString(false) : "";
    return PerformWithToken([&](HttpClient& client) {
        client.SetUrl(url);
        credential.SetRootHeader(client);
        if (bBody) client.AddHeader("Content-Type", "application/json");
        client.SetTimeOut(kRequestTimeLimit);
        client.SetHttpMethod("POST");
        if (bBody) client.SetPostData(data);
        client.Perform();
    });
}

HttpClient Dropbox::content_request(const std::string& route, const Json& arg,
                                    const std::function<void(HttpClient&)>& prepare) {
    const std::string url = str_content_url + route;
    // The service takes only ASCII in this header; the same JSON with every other character
    // escaped names the same path.
    const std::string argText = HeaderSafeJson(arg.ToJsonString(false));
    return PerformWithToken([&](HttpClient& client) {
        client.SetUrl(url);
        credential.SetRootHeader(client);
        client.AddHeader("Dropbox-API-Arg", argText);
        prepare(client);
    });
}

HttpClient Dropbox::get_metadata(std::string path) {
    Json body;
    body.AddObject("path", Json(path));
    body.AddObject("include_media_info", Json(false));
    body.AddObject("include_deleted", Json(true));
    body.AddObject("include_has_explicit_shared_members", Json(false));
    return api_request("files/get_metadata", body);
}

HttpClient Dropbox::list_folder(std::string path, bool recursive) {
    Json body;
    body.AddObject("path", Json(ServicePath(path)));
    body.AddObject("recursive", Json(recursive));
    body.AddObject("include_deleted", Json(false));
    body.AddObject("limit", Json(kPageLimit));
    body.AddObject("include_non_downloadable_files", Json(false));
    return api_request("files/list_folder", body);
}

HttpClient Dropbox::list_folder_get_latest_cursor(std::string path) {
    Json body;
    body.AddObject("path", Json(ServicePath(path)));
    body.AddObject("recursive", Json(true));
    body.AddObject("include_deleted", Json(true));
    body.AddObject("limit", Json(kPageLimit));
    body.AddObject("include_non_downloadable_files", Json(false));
    return api_request("files/list_folder/get_latest_cursor", body);
}

HttpClient Dropbox::list_folder_continue(std::string cursor) {
    Json body;
    body.AddObject("cursor", Json(cursor));
    return api_request("files/list_folder/continue", body);
}

// Account -------------------------------------------------------------------------------

void Dropbox::UpdateUserinfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    if (ClockTime() - i64UserInfoTime <= kUserInfoLifetime) return;
    HttpClient account = api_request("users/get_current_account", Json(nullptr));
    if (account.GetHttpCode() != 200) {
        const std::string message = GetErrorMsgFromResponse(
            account.GetStringResponse(),
            "users/get_current_account. " + std::to_string(account.GetHttpCode()));
        if (Contains(message, "invalid_access_token/")) {
            THROW_LOGGED(AuthFailed("change failed."), "Throw AuthFailed change failed.\n");
        }
        if (Contains(message, "invalid_root/")) {
            THROW_LOGGED(InvalidRoot(message), "Throw InvalidRoot %s\n", message.c_str());
        }
        THROW_RUNTIME_ERROR(message);
    }
    HttpClient space = api_request("users/get_space_usage", Json(nullptr));
    if (space.GetHttpCode() != 200) {
        const std::string message = GetErrorMsgFromResponse(
            space.GetStringResponse(),
            "users/get_space_usage. " + std::to_string(space.GetHttpCode()));
        if (Contains(message, "invalid_access_token/")) {
            THROW_LOGGED(AuthFailed("change failed."), "Throw AuthFailed change failed.\n");
        }
        THROW_RUNTIME_ERROR(message);
    }
    Json user;
    user.Parse(account.GetStringResponse());
    Json usage;
    usage.Parse(space.GetStringResponse());
    std::string displayName = user.Get("name").Get("display_name").ToString();
    std::string email = user.Get("email").ToString();
    const int64_t total = usage.Get("allocation").Get("allocated").ToInt64();
    const int64_t used = usage.Get("used").ToInt64();
    strDisplayName = std::move(displayName);
    strUserName = std::move(email);
    i64TotalSpace = total;
    i64UsedSpace = used;
    i64FreeSpace = total - used;
    i64UserInfoTime = ClockTime();
}

int64_t Dropbox::GetTotalSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64TotalSpace;
}

int64_t Dropbox::GetFreeSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64FreeSpace;
}

int64_t Dropbox::GetUsedSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64UsedSpace;
}

std::string Dropbox::GetUserName() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return strUserName;
}

Json Dropbox::GetUserInfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    Json info;
    info.AddObject("name", Json(strDisplayName));
    info.AddObject("email", Json(strUserName));
    info.AddObject("quota", Json(static_cast<long>(i64TotalSpace)));
    info.AddObject("normal", Json(static_cast<long>(i64UsedSpace)));
    info.AddObject("available", Json(static_cast<long>(i64FreeSpace)));
    return info;
}

// Items ---------------------------------------------------------------------------------

std::unique_ptr<FileInfo> Dropbox::GetRootInfo() {
    Json root;
    root.AddObject(".tag", Json("folder"));
    root.AddObject("name", Json("Dropbox"));
    root.AddObject("path_lower", Json("/"));
    root.AddObject("id", Json("/"));
    return std::make_unique<DropboxFile>(root);
}

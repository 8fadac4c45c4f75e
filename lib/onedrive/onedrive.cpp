#include "onedrive/onedrive.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/settings.h"
#include "base/throw.h"
#include "net/throttle.h"
#include "net/token_renewal.h"
#include "onedrive/onedrive_file.h"
#include "storage/text_name.h"

namespace {

constexpr const char* kUserContext = "$metadata#users/$entity";

// Whether the "@odata.context" of the /me reply says that it describes a user. The text
// before "$metadata" names the service's metadata document, which Graph gives as its own
// address whichever address was asked: only the part from "$metadata" on is compared.
bool IsUserContext(const std::string& context) {
    const size_t metadata = context.find("$metadata");
    return metadata != std::string::npos &&
           context.compare(metadata, std::string::npos, kUserContext) == 0;
}

}  // namespace

std::atomic<bool> OneDrive::bIsBusiness{false};

OneDrive::OneDrive(OneDriveOauth& credential, std::string workFolder, int workFolderFD)
    : str_base_url(OneDriveOauth::Api_Base_URL()),
      credential(credential),
      strWorkFolder(std::move(workFolder)) {
    if (workFolderFD >= 0) {
        workDirFD.fd = fcntl(workFolderFD, F_DUPFD_CLOEXEC, 0);
        if (workDirFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    }
    UpdateUserinfo();
}

// Requests ------------------------------------------------------------------------------

HttpClient OneDrive::PerformAndRetry(const std::function<void(HttpClient&)>& request,
                                     const std::function<bool()>& aborted) {
    auto stopped = [&] { return IsExiting() || (aborted && aborted()); };
    Throttle throttle([this] { credential.TriggerAPIQueriesLimit(); }, pRunningFlag, stopped);
    for (;;) {
        HttpClient client = SendWithRenewal(
            credential,
            [&](const std::string&) {
                // `request` reads the token itself, so the try after a renewal carries the
                // new one.
                HttpClient attempt{std::string()};
                credential.GetAPIQueries(stopped);
                request(attempt);
                return attempt;
            },
            [](HttpClient& reply) {
                if (reply.GetHttpCode() != 401) return false;
                LogPrintf("HTTP 401 %s\n", Redact_Secrets(reply.GetStringResponse()).c_str());
                return true;
            });
        if (client.GetHttpCode() == 401) {
            THROW_LOGGED(AuthFailed(GetErrorMsgFromResponse(client.GetStringResponse(),
                                                            "Access token refused.")),
                         "Throw AuthFailed: the access token was refused after a renewal\n");
        }
        if (Throttle::IsThrottling(client)) {
            LogPrintf("HTTP %d %s\n", client.GetHttpCode(),
                      Redact_Secrets(client.GetStringResponse()).c_str());
        }
        if (!throttle.WaitOut(client)) return client;
    }
}

void OneDrive::Prepare(HttpClient& client, const std::string& url) {
    client.SetUrl(url);
    client.AddHeader("Authorization", "Bearer " + credential.Get_AccessToken());
    client.SetTimeOut(kRequestTimeLimit);
}

HttpClient OneDrive::get(const std::string& url, const std::function<bool()>& aborted) {
    return PerformAndRetry(
        [&](HttpClient& client) {
            Prepare(client, url);
            client.Perform();
        },
        aborted);
}

bool OneDrive::IsServiceAddress(const std::string& url) const {
    const size_t scheme = str_base_url.find("://");
    if (scheme == std::string::npos) return false;
    const size_t path = str_base_url.find('/', scheme + 3);
    const std::string origin = str_base_url.substr(0, path) + "/";
    return url.compare(0, origin.size(), origin) == 0;
}

std::string OneDrive::get_url_of_id(std::string id) const {
    if (id.empty() || id == "/") id = "root";
    // The id may come from a user's setting: as one encoded segment, "?", "#" or "/" in it
    // cannot change which address is asked. The service decodes it again.
    return str_base_url + "/drive/items/" + HttpClient::EncodeSegment(id);
}

// Account -------------------------------------------------------------------------------

void OneDrive::UpdateUserinfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    if (ClockTime() - i64UserInfoTime <= kUserInfoLifetime) return;
    HttpClient me = get(str_base_url);
    if (me.GetHttpCode() != 200) {
        THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
            me.GetStringResponse(), "Get me info error. " + std::to_string(me.GetHttpCode())));
    }
    HttpClient drive = get(str_base_url + "/drive");
    if (drive.GetHttpCode() != 200) {
        THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(
            drive.GetStringResponse(),
            "Get drive info error. " + std::to_string(drive.GetHttpCode())));
    }
    Json user;
    user.Parse(me.GetStringResponse());
    Json driveInfo;
    driveInfo.Parse(drive.GetStringResponse());
    if (!IsUserContext(user.Get("@odata.context").ToString())) {
        THROW_RUNTIME_ERROR("Get drive info error");
    }
    strUserName = user.Get("userPrincipalName").ToString();
    Json displayName = user["displayName"];
    strDisplayName =
        displayName && displayName.GetType() == Json::String ? displayName.ToString() : strUserName;
    const std::string driveType = driveInfo.Get("driveType").ToString();
    if (driveType == "business" || driveType == "documentLibrary") {
        bIsBusiness = true;
    } else if (driveType == "personal") {
        bIsBusiness = false;
    } else {
        THROW_RUNTIME_ERROR("Unknown driveType " + driveType);
    }
    Json quota = driveInfo.Get("quota");
    i64TotalSpace = quota.Get("total").ToInt64();
    i64FreeSpace = quota.Get("remaining").ToInt64();
    i64UsedSpace = i64TotalSpace - i64FreeSpace;
    i64UserInfoTime = ClockTime();
}

int64_t OneDrive::GetTotalSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64TotalSpace;
}

int64_t OneDrive::GetFreeSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64FreeSpace;
}

int64_t OneDrive::GetUsedSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64UsedSpace;
}

std::string OneDrive::GetUserName() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return strUserName;
}

Json OneDrive::GetUserInfo() {
    Json info;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
        info.AddObject("name", Json(strDisplayName));
        info.AddObject("email", Json(strUserName));
        info.AddObject("quota", Json(static_cast<long>(i64TotalSpace)));
        info.AddObject("normal", Json(static_cast<long>(i64UsedSpace)));
        info.AddObject("available", Json(static_cast<long>(i64FreeSpace)));
    }
    info.AddObject("link", Json(OneDriveOauth::Web_URL()));
    return info;
}

// Items ---------------------------------------------------------------------------------

std::unique_ptr<FileInfo> OneDrive::GetFileInfo(std::string id) {
    Json cached(nullptr);
    if (fileInfoCache.Get(id, cached)) return std::make_unique<OneDriveFile>(cached);
    return FetchFileInfo(id);
}

std::unique_ptr<FileInfo> OneDrive::GetFileInfoUncached(std::string id) {
    return FetchFileInfo(id);
}

std::unique_ptr<FileInfo> OneDrive::FetchFileInfo(const std::string& id,
                                                  const std::function<bool()>& aborted) {
    HttpClient client = get(get_url_of_id(id), aborted);
    const int status = client.GetHttpCode();
    if (status == 200) {
        Json item;
        item.Parse(client.GetStringResponse());
        auto file = std::make_unique<OneDriveFile>(item);
        // Under the id asked for: "root" stays "root", not the root's own id.
        fileInfoCache.Set(id, item);
        return file;
    }
    if (status == 404) {
        fileInfoCache.RemoveFileInfo(id);
        THROW_SYSTEM_ERROR_MSG(2, id);
    }
    THROW_RUNTIME_ERROR(GetErrorMsgFromResponse(client.GetStringResponse(),
                                                "Get file info failed. " + std::to_string(status)) +
                        " " + id);
}

std::unique_ptr<FileInfo> OneDrive::GetRootInfo() {
    return GetFileInfo("root");
}

std::unique_ptr<FileInfo> OneDrive::CacheWritten(Json item) {
    auto file = std::make_unique<OneDriveFile>(item);
    // A read within the cache's lifetime sees the item as this write left it.
    fileInfoCache.Set(file->GetID(), item);
    return file;
}

std::unique_ptr<FileInfo> OneDrive::CreatFolder(std::string name, std::string parentID) {
    RequireTextName(name);
    Json folder;
    folder.AddObject("name", Json(name));
    folder.AddObject("folder", Json());
    folder.AddObject("@microsoft.graph.conflictBehavior", Json("fail"));
    const std::string body = folder.ToJsonString(false);
    const std::string url = get_url_of_id(parentID) + "/children";
    HttpClient client = PerformAndRetry([&](HttpClient& request) {
        Prepare(request, url);
        request.AddHeader("Content-Type", "application/json");
        request.SetPostData(body);
        request.Perform();
    });
    const int status = client.GetHttpCode();
    if (status == 201 || status == 200)
        return CacheWritten(Json().Parse(client.GetStringResponse()));
    RaiseWriteError(client, "Create folder failed.");
}

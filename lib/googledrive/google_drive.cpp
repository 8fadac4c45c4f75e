#include "googledrive/google_drive.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/stop_sleep.h"
#include "base/throw.h"
#include "googledrive/google_file.h"

namespace {

constexpr long kRequestTimeLimit = 120;
constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kBoundary = "foo_bar_baz";

}  // namespace

GoogleDrive::GoogleDrive(GoogleDriveOauth& oauth, std::string workDir, bool acknowledgeAbuse,
                         int workFolder)
    : bAcknowledgeAbuse(acknowledgeAbuse),
      str_base_url(GoogleDriveOauth::Api_Base_URL()),
      str_upload_url(GoogleDriveOauth::Upload_URL()),
      pOauth(oauth),
      strWorkDir(std::move(workDir)) {
    if (workFolder >= 0) {
        workDirFD.fd = fcntl(workFolder, F_DUPFD_CLOEXEC, 0);
        if (workDirFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    }
    UpdateUserinfo();
}

bool GoogleDrive::BackOff(int seconds) {
    if (SleepUnlessExiting(std::chrono::seconds(seconds), pRunningFlag)) return true;
    // The engine counts this text as no failure of the file being transferred.
    if (g_bExitProgram.load()) THROW_RUNTIME_ERROR("Program is exiting.");
    LogPrintf("Back-off cut short by the task's stop\n");
    return false;
}

// Account ------------------------------------------------------------------------------

void GoogleDrive::UpdateUserinfo() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    if (ClockTime() - i64UserInfoTime <= kUserInfoLifetime) return;
    Json reply;
    for (int i = 0;; ++i) {
        try {
            HttpClient client = about();
            reply.Parse(client.GetStringResponse());
            if (client.GetHttpCode() != 200) {
                LogPrintf("Error response\n");
                THROW_RUNTIME_ERROR(ParseErrorResponse(reply, ""));
            }
            break;
        } catch (const HttpException& error) {
            LogPrintf("HttpException %s\n", error.what());
            if (i == 5) throw;
            LogPrintf("Waitting %d\n", 1 << i);
            if (!BackOff(1 << i)) throw;
        }
    }
    if (reply.Get("kind").ToString() != "drive#about") THROW_RUNTIME_ERROR("Get user info error");
    Json user = reply.Get("user");
    const std::string displayName = user.Get("displayName").ToString();
    const std::string email = user.Get("emailAddress").ToString();
    Json quota = reply.Get("storageQuota");
    int64_t total = -1;
    int64_t free = std::numeric_limits<int64_t>::max();
    if (quota.Has("limit")) {
        total = quota.Get("limit").ToInt64();
        free = total - quota.Get("usage").ToInt64();
    }
    const int64_t used = quota.Get("usageInDrive").ToInt64();
    {
        // Set together, only after a complete read; readers copy them under the same lock.
        std::lock_guard<std::mutex> fields(mutexUserFields);
        strDisplayName = displayName;
        strEmail = email;
        i64TotalSpace = total;
        i64FreeSpace = free;
        i64UsedSpace = used;
    }
    i64UserInfoTime = ClockTime();
}

int64_t GoogleDrive::GetTotalSpace() {
    UpdateUserinfo();
    std::lock_guard<std::mutex> fields(mutexUserFields);
    return i64TotalSpace;
}

int64_t GoogleDrive::GetFreeSpace() {
    UpdateUserinfo();
    std::lock_guard<std::mutex> fields(mutexUserFields);
    return i64FreeSpace;
}

int64_t GoogleDrive::GetUsedSpace() {
    UpdateUserinfo();
    std::lock_guard<std::mutex> fields(mutexUserFields);
    return i64UsedSpace;
}

std::string GoogleDrive::GetUserName() {
    std::lock_guard<std::mutex> fields(mutexUserFields);
    return strEmail;
}

Json GoogleDrive::GetUserInfo() {
    std::string name;
    std::string email;
    int64_t total = 0;
    int64_t used = 0;
    int64_t free = 0;
    {
        std::lock_guard<std::mutex> fields(mutexUserFields);
        name = strDisplayName;
        email = strEmail;
        total = i64TotalSpace;
        used = i64UsedSpace;
        free = i64FreeSpace;
    }
    Json info;
    info.AddObject("user_name", Json(name));
    info.AddObject("email", Json(email));
    info.AddObject("quota", Json(static_cast<long>(total)));
    info.AddObject("normal", Json(static_cast<long>(used)));
    info.AddObject("available", Json(static_cast<long>(free)));
    return info;
}

// Metadata -----------------------------------------------------------------------------

std::unique_ptr<FileInfo> GoogleDrive::GetFileInfo(std::string id) {
    LogPrintf("GetFileInfo %s\n", id.c_str());
    Json cached(nullptr);
    if (fileInfoCache.Get(id, cached)) return std::make_unique<GoogleFile>(cached);
    return FetchFileInfo(id);
}

std::unique_ptr<FileInfo> GoogleDrive::GetFileInfoUncached(std::string id) {
    LogPrintf("GetFileInfoUncached %s\n", id.c_str());
    return FetchFileInfo(id);
}

std::unique_ptr<FileInfo> GoogleDrive::FetchFileInfo(const std::string& id) {
    for (int i = 0;; ++i) {
        try {
            HttpClient client = files_get(id);
            Json reply = Json::ParseString(client.GetStringResponse());
            const int status = client.GetHttpCode();
            if (status == 200) {
                auto file = std::make_unique<GoogleFile>(reply);
                fileInfoCache.Set(id, reply);
                return file;
            }
            LogPrintf("GetFileInfo %s failed\n", id.c_str());
            LogPrintf("Error response\n");
            const std::string message = ParseErrorResponse(reply, "");
            if (status == 404) {
                fileInfoCache.RemoveFileInfo(id);
                return std::make_unique<GoogleFile>(std::string(id));
            }
            THROW_RUNTIME_ERROR(message);
        } catch (const std::runtime_error&) {
            if (i == 3) throw;
            LogPrintf("Waitting \n");
            if (!BackOff(1 << i)) throw;
        }
    }
}

std::unique_ptr<FileInfo> GoogleDrive::GetRootInfo() {
    return GetFileInfo(GetRootID());
}

std::unique_ptr<FileInfo> GoogleDrive::CreatFolder(std::string name, std::string parentID) {
    Json metadata;
    metadata.AddObject("name", Json(name));
    metadata.AddObject("mimeType", Json(kFolderMime));
    Json parents(Json::Array);
    parents.ArrayAdd(Json(parentID));
    metadata.AddObject("parents", parents);
    HttpClient client = upload_multipart(metadata.ToJsonString(false), "");
    const int status = client.GetHttpCode();
    Json reply = client.GetJsonResponse();
    if (status != 200) {
        THROW_RUNTIME_ERROR(
            ParseErrorResponse(reply, "Create folder failed. " + std::to_string(status)));
    }
    auto folder = std::make_unique<GoogleFile>(reply);
    // A later read within the cache's lifetime sees the folder as created.
    fileInfoCache.Set(folder->GetID(), reply);
    return folder;
}

// Requests -----------------------------------------------------------------------------

std::string GoogleDrive::FileUrl(const std::string& id) const {
    return "files/" + HttpClient::EncodeSegment(id);
}

std::string GoogleDrive::QuoteQueryValue(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

HttpClient GoogleDrive::NewRequest(const std::string& url) {
    HttpClient client(url);
    client.AddHeader("Authorization", "Bearer " + pOauth.Get_AccessToken());
    return client;
}

void GoogleDrive::Send(HttpClient& client, bool refreshOn401) {
    pOauth.GetAPIQueries();
    client.Perform();
    if (refreshOn401 && client.GetHttpCode() == 401) pOauth.Refresh_Token();
}

HttpClient GoogleDrive::about() {
    HttpClient client = NewRequest(str_base_url + "about?fields=kind%2CstorageQuota%2Cuser");
    client.SetTimeOut(kRequestTimeLimit);
    Send(client, true);
    return client;
}

HttpClient GoogleDrive::files_get(const std::string& id) {
    HttpClient client = NewRequest(str_base_url + FileUrl(id) + "?fields=" + str_metadata_fields);
    Send(client, true);
    return client;
}

HttpClient GoogleDrive::files_delete(const std::string& id) {
    HttpClient client = NewRequest(str_base_url + FileUrl(id) + "?fields=" + str_metadata_fields);
    client.SetHttpMethod("DELETE");
    client.SetTimeOut(kRequestTimeLimit);
    Send(client, false);
    return client;
}

HttpClient GoogleDrive::upload_multipart(const std::string& metadata, const std::string& content) {
    HttpClient client =
        NewRequest(str_upload_url + "?uploadType=multipart&fields=" + str_metadata_fields);
    client.AddHeader("Content-Type", std::string("multipart/related; boundary=") + kBoundary);
    const std::string delimiter = std::string("--") + kBoundary;
    client.SetPostData(delimiter + "\r\n" + "Content-Type: application/json; charset=UTF-8\r\n" +
                       "\r\n" + metadata + "\r\n" + delimiter + "\r\n" + "Content-Type: */*\r\n" +
                       "\r\n" + content + "\r\n" + delimiter + "--\r\n");
    Send(client, false);
    return client;
}

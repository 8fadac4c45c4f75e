/*
 * Reads a Drive account's figures and single items' metadata, and creates folders, over one shared
 * sending path. The methods that callers use build on small request methods, which supply an
 * address and a function that completes the client; Send adds the token, waits for the limiter and
 * deals with throttling and a refused token. Other failures come back to the caller, and the two
 * metadata reads retry them with doubling pauses through BackOff. Account reads run one at a time
 * under their own lock, while a second lock covers just the copying of the fields, so a reader of
 * the last known values never waits for the network.
 */
#include "googledrive/google_drive.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/stop_sleep.h"
#include "base/throw.h"
#include "googledrive/google_file.h"
#include "net/throttle.h"
#include "net/token_renewal.h"
#include "storage/text_name.h"

namespace {

// Set on the account read and the delete; the metadata read and the multipart upload set no limit
// of their own.
constexpr long kRequestTimeLimit = 120;
constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
// Goes into both the Content-Type header and the body's delimiter lines; the service can split the
// parts only while the two agree.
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
        // The copy stays open when the caller closes its descriptor, and closes by itself on exec,
        // so child programs don't inherit it.
        workDirFD.fd = fcntl(workFolder, F_DUPFD_CLOEXEC, 0);
        if (workDirFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    }
    UpdateUserinfo();
}

bool GoogleDrive::BackOff(int seconds) {
    // A full pause returns before the exit flag is looked at. After a cut one the exit is tested
    // first, so it wins over a task stop that came with it.
    if (SleepUnlessExiting(std::chrono::seconds(seconds), pRunningFlag)) return true;
    // The engine counts this text as no failure of the file being transferred.
    if (g_bExitProgram.load()) THROW_RUNTIME_ERROR("Program is exiting.");
    LogPrintf("Back-off cut short by the task's stop\n");
    return false;
}

// Account ------------------------------------------------------------------------------

void GoogleDrive::UpdateUserinfo() {
    // Held through the request and its pauses: a second caller waits here, then finds the fresh
    // time below and returns without a request of its own.
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    // With a read at 1000, a call at 1300 still uses it and one at 1301 reads again.
    if (ClockTime() - i64UserInfoTime <= kUserInfoLifetime) return;
    Json reply;
    // Pauses of 1, 2, 4, 8 and 16 seconds follow the first five transport failures, and the sixth
    // is passed on. A reply other than 200 is not an HttpException, so it ends the read at once.
    for (int i = 0;; ++i) {
        try {
            HttpClient client = about();
            if (client.GetHttpCode() != 200) {
                LogPrintf("Error response\n");
                THROW_RUNTIME_ERROR(ParseErrorResponse(client, ""));
            }
            reply.Parse(client.GetStringResponse());
            break;
        } catch (const HttpException& error) {
            LogPrintf("HttpException %s\n", error.what());
            if (i == 5) throw;
            LogPrintf("Waitting %d\n", 1 << i);
            if (!BackOff(1 << i)) throw;
        }
    }
    // Tested before any field is touched, so an unexpected body leaves the previous figures in
    // place.
    if (reply.Get("kind").ToString() != "drive#about") THROW_RUNTIME_ERROR("Get user info error");
    Json user = reply.Get("user");
    const std::string displayName = user.Get("displayName").ToString();
    const std::string email = user.Get("emailAddress").ToString();
    Json quota = reply.Get("storageQuota");
    // An account without a storage limit has no "limit" in its quota; it then shows a total of -1
    // and the largest possible free space.
    int64_t total = -1;
    int64_t free = std::numeric_limits<int64_t>::max();
    if (quota.Has("limit")) {
        total = quota.Get("limit").ToInt64();
        // Free space counts the usage of the whole account, while the used figure is Drive's share
        // alone. With limit 100, usage 40 and usageInDrive 25, free is 60 and used is 25, so the
        // two need not add up to the total.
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
    // Moved on only after success: a failed read leaves the old time, and the next call tries
    // again.
    i64UserInfoTime = ClockTime();
}

int64_t GoogleDrive::GetTotalSpace() {
    // Has to finish before the lock below is taken, because it locks the same non-recursive mutex
    // to store its results. It may wait on the network and raise.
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
    // No refresh here, so the call sends no request and gives the address of the last successful
    // read.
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
        // One lock for all five copies keeps them from the same read; the object is built after
        // its release.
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
    // Up to four attempts, with pauses of 1, 2 and 4 seconds between them.
    for (int i = 0;; ++i) {
        try {
            HttpClient client = files_get(id);
            const int status = client.GetHttpCode();
            if (status == 200) {
                Json reply = Json::ParseString(client.GetStringResponse());
                auto file = std::make_unique<GoogleFile>(reply);
                // Stored only once the entry could be built from the reply.
                fileInfoCache.Set(id, reply);
                return file;
            }
            LogPrintf("GetFileInfo %s failed\n", id.c_str());
            LogPrintf("Error response\n");
            const std::string message = ParseErrorResponse(client, "");
            // An unknown id is an answer, not a failure: the caller gets an entry made from the id
            // alone, without a retry, and a stale cached entry is dropped.
            if (status == 404) {
                fileInfoCache.RemoveFileInfo(id);
                return std::make_unique<GoogleFile>(std::string(id));
            }
            THROW_RUNTIME_ERROR(message);
        } catch (const std::runtime_error& error) {
            // std::system_error is a runtime_error too, so the full-storage error that
            // ParseErrorResponse raises also lands here, and IsFinal lets it through without a
            // pause.
            if (i == 3 || IsFinal(error)) throw;
            LogPrintf("Waitting \n");
            if (!BackOff(1 << i)) throw;
        }
    }
}

std::unique_ptr<FileInfo> GoogleDrive::GetRootInfo() {
    return GetFileInfo(GetRootID());
}

std::unique_ptr<FileInfo> GoogleDrive::CreatFolder(std::string name, std::string parentID) {
    RequireTextName(name);
    Json metadata;
    metadata.AddObject("name", Json(name));
    metadata.AddObject("mimeType", Json(kFolderMime));
    Json parents(Json::Array);
    parents.ArrayAdd(Json(parentID));
    metadata.AddObject("parents", parents);
    // The folder type in the metadata makes this a folder, so the content part stays empty. There
    // is no retry loop around it: Drive allows equal names in one folder, and repeating a request
    // whose reply was lost could create a second one.
    HttpClient client = upload_multipart(metadata.ToJsonString(false), "");
    const int status = client.GetHttpCode();
    if (status != 200) {
        THROW_RUNTIME_ERROR(
            ParseErrorResponse(client, "Create folder failed. " + std::to_string(status)));
    }
    Json reply = client.GetJsonResponse();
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
        // Unescaped, a quote in a name would end the value early: it's becomes 'it\'s', and a\b
        // becomes 'a\\b'.
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

namespace {

// Drive's own word for throttling besides 429: a 403 whose reason is one of its rate limits.
bool IsRateLimited(HttpClient& client) {
    // A 403 also stands for a refused permission, which waiting cannot mend, so the body has to
    // tell the two apart.
    if (client.GetHttpCode() != 403) return false;
    Json reply(nullptr);
    try {
        reply = Json::ParseString(client.GetStringResponse());
    } catch (const std::runtime_error&) {
        return false;
    }
    // Each level's type is checked before it is used, so a body of another shape counts as not
    // throttled instead of raising. The shape sought is
    // {"error":{"errors":[{"reason":"rateLimitExceeded"}]}}, and one matching entry is enough.
    if (!reply || reply.GetType() != Json::Object || !reply.Has("error")) return false;
    Json error = reply.Get("error");
    if (error.GetType() != Json::Object || !error.Has("errors")) return false;
    Json errors = error.Get("errors");
    if (errors.GetType() != Json::Array) return false;
    for (int i = 0; i < errors.GetArraySize(); ++i) {
        Json item = errors.GetArrayIndex(i);
        if (item.GetType() != Json::Object || !item.Has("reason")) continue;
        Json reason = item.Get("reason");
        if (reason.GetType() != Json::String) continue;
        const std::string text = reason.ToString();
        if (text == "userRateLimitExceeded" || text == "rateLimitExceeded") return true;
    }
    return false;
}

}  // namespace

HttpClient GoogleDrive::Send(const std::string& url, const std::function<void(HttpClient&)>& fill,
                             const std::function<void(HttpClient&)>& performed) {
    // Every throttling reply also lowers the connection's API-call allowance.
    Throttle throttle([this] { pOauth.TriggerAPIQueriesLimit(); }, pRunningFlag);
    // The throttle is created outside the renewal, so the attempt with a renewed token goes on
    // with the same one.
    HttpClient reply = SendWithRenewal(
        pOauth,
        [&](const std::string& token) {
            for (;;) {
                // Each try gets a new client that `fill` completes again, so `fill` must be
                // repeatable.
                HttpClient client(url);
                client.AddHeader("Authorization", "Bearer " + token);
                fill(client);
                // Taken once per try, right before sending, so repeated requests count against the
                // limiter as well.
                pOauth.GetAPIQueries();
                client.Perform();
                if (performed) performed(client);
                int status = client.GetHttpCode();
                // The rule knows throttling by its status; Drive's 403 form counts as its 429.
                if (IsRateLimited(client)) {
                    LogPrintf("HTTP %d rate limit\n", status);
                    status = 429;
                }
                // The 429 is seen by the throttle alone; the client still reports 403 to whoever
                // receives it.
                if (!throttle.WaitOut(status, client.mapResponseHeader)) return client;
            }
        },
        [](HttpClient& client) { return client.GetHttpCode() == 401; });
    // The first 401 was already used up by the renewal, so one that arrives here is the answer to
    // the new token.
    if (reply.GetHttpCode() == 401) {
        THROW_LOGGED(AuthFailed("the service refused the renewed access token"),
                     "Throw AuthFailed HTTP 401 after renewal\n");
    }
    return reply;
}

HttpClient GoogleDrive::about() {
    // UpdateUserinfo checks "kind", so it has to stay among the requested fields.
    return Send(str_base_url + "about?fields=kind%2CstorageQuota%2Cuser",
                [](HttpClient& client) { client.SetTimeOut(kRequestTimeLimit); });
}

HttpClient GoogleDrive::files_get(const std::string& id) {
    return Send(str_base_url + FileUrl(id) + "?fields=" + str_metadata_fields, [](HttpClient&) {});
}

HttpClient GoogleDrive::files_delete(const std::string& id) {
    // Drive's DELETE removes the item for good instead of moving it to the trash.
    return Send(str_base_url + FileUrl(id) + "?fields=" + str_metadata_fields,
                [](HttpClient& client) {
                    client.SetHttpMethod("DELETE");
                    client.SetTimeOut(kRequestTimeLimit);
                });
}

HttpClient GoogleDrive::upload_multipart(const std::string& metadata, const std::string& content) {
    const std::string delimiter = std::string("--") + kBoundary;
    // Two parts, the JSON metadata and then the content, each with its headers ended by a blank
    // line; the trailing "--" closes the body. Empty content still gives a second part.
    const std::string body = delimiter + "\r\n" +
                             "Content-Type: application/json; charset=UTF-8\r\n" + "\r\n" +
                             metadata + "\r\n" + delimiter + "\r\n" + "Content-Type: */*\r\n" +
                             "\r\n" + content + "\r\n" + delimiter + "--\r\n";
    // The body is built once and captured by reference, which holds because Send returns only
    // after its last try. The reply carries the same fields as a metadata read, so CreatFolder can
    // cache it as one.
    return Send(str_upload_url + "?uploadType=multipart&fields=" + str_metadata_fields,
                [&](HttpClient& client) {
                    client.AddHeader("Content-Type",
                                     std::string("multipart/related; boundary=") + kBoundary);
                    client.SetPostData(body);
                });
}

/*
 * Reads account figures, looks up entries, creates folders and lists them through the disk
 * service's HTTP interface. An operation hands SendApi a function that builds its request with
 * apiRequest and performs it; SendApi adds the waits and the token renewal. The reply is then
 * judged by its status and, where the status is ambiguous, by the error name in its JSON body.
 * Account figures are shared between threads under mutexUserInfo and fetched again once they are
 * too old.
 */
#include "yandex/yandex.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <memory>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "net/file_media.h"
#include "net/throttle.h"
#include "net/token_renewal.h"
#include "storage/text_name.h"
#include "yandex/yandex_file.h"

namespace {

constexpr const char* kAccountTypeError = "DiskUnsupportedUserAccountTypeError";
// Compared whole with the "error" text of a reply, so the spelling has to stay exactly as it is.
constexpr const char* kMissingPath = "DiskPathDoesntExistsError";
// Limits a lookup reply to these keys; a key that is to be read from the entry must be named here
// too.
constexpr const char* kLookupFields = "name,size,type,path,modified,created,revision,md5,file";

// The reply as a JSON object, or a handle without a node. Never raises.
Json ParseObject(const std::string& text) {
    json_tokener_error error = json_tokener_success;
    Json parsed(json_tokener_parse_verbose(text.c_str(), &error));
    // An array or a bare number is valid JSON but is turned down as well, because the callers look
    // up keys in the result.
    if (error != json_tokener_success || !parsed || parsed.GetType() != Json::Object) {
        return Json(nullptr);
    }
    return parsed;
}

}  // namespace

Yandex::Yandex(YandexOauth& oauth, std::string strTempPath, int workDirFD)
    : strRequestUrl(YandexOauth::Api_Base_URL()),
      oauth(oauth),
      strTempPath(std::move(strTempPath)) {
    if (workDirFD >= 0) {
        // The object keeps a duplicate of its own, so the caller may close its descriptor at any
        // time. A negative number means no work folder and is not an error.
        this->workDirFD.fd = fcntl(workDirFD, F_DUPFD_CLOEXEC, 0);
        if (this->workDirFD.fd < 0) THROW_SYSTEM_ERROR(errno);
    }
    UpdateUserinfo();
}

// Only prepares the request: the caller adds the query and the method and calls Perform. The token
// is a parameter so that a repeat after a renewal carries the new one.
HttpClient Yandex::apiRequest(std::string strPath, const std::string& token) {
    HttpClient client(strRequestUrl + strPath);
    client.AddHeader("Authorization", "OAuth " + token);
    client.SetTimeOut(kRequestTimeLimit);
    return client;
}

// Goes without the renewal of SendApi: a 401 gets no special handling here.
HttpClient Yandex::Send(const std::function<HttpClient()>& attempt) {
    // The service's limits are per account and it names its own waits: no pacer of ours.
    Throttle throttle({}, pRunningFlag);
    return throttle.Send(attempt);
}

// The attempt may run more than once, with different tokens, so each run has to build a fresh
// request and must not depend on an earlier one.
HttpClient Yandex::SendApi(const std::function<HttpClient(const std::string& token)>& attempt) {
    // One throttle for both tokens: the waits of one request add up against the bound.
    Throttle throttle({}, pRunningFlag);
    // The service answers every refused token alike (UnauthorizedError), whether it expired
    // early or was revoked: only a renewal tells the two apart.
    HttpClient reply = SendWithRenewal(
        oauth,
        [&](const std::string& token) { return throttle.Send([&] { return attempt(token); }); },
        [](HttpClient& client) { return client.GetHttpCode() == 401; });
    // Callers never get a 401 back, since it ends here as AuthFailed. Any other status that is
    // returned, failures included, is theirs to judge.
    if (reply.GetHttpCode() == 401) {
        const std::string message =
            "access token refused: " + GetErrorMsgFromResponse(reply.GetStringResponse(), "401");
        THROW_LOGGED(AuthFailed(message), "Throw AuthFailed %s\n", message.c_str());
    }
    return reply;
}

// The description wins when it is a string. A JSON object without one, or with null, gives the
// default text; a body that is not a JSON object, such as an HTML page, is returned itself unless
// it is empty.
std::string Yandex::GetErrorMsgFromResponse(std::string strResponse, std::string strDefaultMsg) {
    LogPrintf("strDefaultMsg %s\n", strDefaultMsg.c_str());
    LogPrintf("strResponse %s\n", Redact_Secrets(strResponse).c_str());
    Json reply = ParseObject(strResponse);
    if (!reply) return strResponse.empty() ? strDefaultMsg : strResponse;
    Json description = reply["description"];
    if (!description || description.GetType() == Json::Null) return strDefaultMsg;
    if (description.GetType() != Json::String) {
        return strResponse.empty() ? strDefaultMsg : strResponse;
    }
    return description.ToString();
}

// An empty result means that the reply names no error, so comparisons with known names simply
// fail.
std::string Yandex::GetErrorName(const std::string& strResponse) {
    Json reply = ParseObject(strResponse);
    if (!reply) return "";
    Json name = reply["error"];
    if (!name || name.GetType() != Json::String) return "";
    return name.ToString();
}

// The name decides where the status cannot: a 409 gives 17 (EEXIST) for
// DiskResourceAlreadyExistsError but 2 (ENOENT) for DiskPathDoesntExistsError. A result of 0 means
// that no known error was recognised, not that the request succeeded.
int Yandex::CodeOfError(int status, const std::string& strResponse) {
    const std::string name = GetErrorName(strResponse);
    if (name == "DiskResourceAlreadyExistsError" ||
        name == "DiskPathPointsToExistentDirectoryError") {
        return 17;
    }
    if (name == "DiskNotFoundError" || name == kMissingPath) return 2;
    if (status == 507 || name == "DiskStorageQuotaExhaustedError" ||
        name == "DiskInsufficientStorageError") {
        return kNoSpace;
    }
    return 0;
}

// Disk information ------------------------------------------------------------------------

void Yandex::UpdateUserinfo() {
    // Held during the request as well: threads that arrive meanwhile wait, then find the new time
    // stamp and return without a request of their own.
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    if (ClockTime() - tUserInfoTime <= kUserInfoLifetime) return;
    strUserName = oauth.Get_Account_ID();
    HttpClient client = SendApi([&](const std::string& token) {
        HttpClient request = apiRequest("/", token);
        request.Perform();
        return request;
    });
    const int status = client.GetHttpCode();
    const std::string& body = client.GetStringResponse();
    if (status != 200) {
        if (GetErrorName(body) == kAccountTypeError) {
            THROW_LOGGED(YandexAccountTypeError(kAccountTypeError),
                         "Throw YandexAccountTypeError %s\n", kAccountTypeError);
        }
        THROW_RUNTIME_ERROR(
            GetErrorMsgFromResponse(body, "UpdateUserinfo. " + std::to_string(status)));
    }
    Json disk = Json::ParseString(body);
    // The limit is optional in the reply; without it the earlier value stays.
    if (disk.Has("max_file_size")) {
        i64MaxFileSize = disk.Get("max_file_size").ToInt64();
        LogPrintf("i64MaxFileSize %ld\n", static_cast<long>(i64MaxFileSize.load()));
    }
    const int64_t total = disk.Get("total_space").ToInt64();
    const int64_t used = disk.Get("used_space").ToInt64();
    i64TotalSpace = total;
    i64UsedSpace = used;
    // Free space is derived, not read: a total of 10 and 4 used leave 6.
    i64FreeSpace = total - used;
    // Set last, so a refresh that raises leaves the old time and the next call asks the service
    // again.
    tUserInfoTime = ClockTime();
}

// May send a request, and raises when a due refresh fails even if older figures are held. The lock
// is taken anew for the read, so the value may stem from another thread's later refresh.
int64_t Yandex::GetTotalSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64TotalSpace;
}

int64_t Yandex::GetFreeSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64FreeSpace;
}

int64_t Yandex::GetUsedSpace() {
    UpdateUserinfo();
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return i64UsedSpace;
}

// Does not refresh: it returns the name that UpdateUserinfo last stored, which is set before the
// request is sent.
std::string Yandex::GetUserName() {
    std::lock_guard<std::recursive_mutex> guard(mutexUserInfo);
    return strUserName;
}

// Entries ---------------------------------------------------------------------------------

std::unique_ptr<FileInfo> Yandex::GetFileInfo(std::string id) {
    HttpClient client = SendApi([&](const std::string& token) {
        HttpClient request = apiRequest("/resources", token);
        request.AddQueryString("path", id);
        request.AddQueryString("fields", kLookupFields);
        request.Perform();
        return request;
    });
    const int status = client.GetHttpCode();
    const std::string& body = client.GetStringResponse();
    if (status == 200) return std::make_unique<YandexFile>(Json::ParseString(body));
    // A missing entry is an answer, not an error: it comes back as an entry of type "deleted" with
    // the asked path and its last part as name. Callers must therefore check IsDeleted before they
    // use the result.
    if (status == 404) {
        Json gone;
        gone.AddObject("type", Json("deleted"));
        gone.AddObject("path", Json(id));
        gone.AddObject("name", Json(Basename(id)));
        return std::make_unique<YandexFile>(gone);
    }
    // An error reply is never read as an entry: a failing server must not look like a
    // malformed entry.
    THROW_RUNTIME_ERROR(
        GetErrorMsgFromResponse(body, "GetFileInfo failed. " + std::to_string(status)));
}

std::unique_ptr<FileInfo> Yandex::GetRootInfo() {
    return GetFileInfo("/");
}

std::unique_ptr<FileInfo> Yandex::CreatFolder(std::string name, std::string parentID) {
    RequireTextName(name);
    const std::string path = Path_Join(parentID, name);
    HttpClient client = SendApi([&](const std::string& token) {
        HttpClient request = apiRequest("/resources", token);
        request.AddQueryString("path", path);
        request.SetHttpMethod("PUT");
        request.Perform();
        return request;
    });
    const int status = client.GetHttpCode();
    const std::string body = client.GetStringResponse();
    const std::string message =
        GetErrorMsgFromResponse(body, "Create folder failed. " + std::to_string(status));
    if (CodeOfError(status, body) == kNoSpace) THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space");
    // A 409 passes because it has several meanings: the parent is missing, which is sorted out
    // next, or the name is taken, which the lookup below settles.
    if (status != 201 && status != 409) {
        LogPrintf("Create folder failed\n");
        LogPrintf("Response %d %s\n", status, Redact_Secrets(body).c_str());
        THROW_RUNTIME_ERROR(message);
    }
    if (status == 409 && GetErrorName(body) == kMissingPath) {
        THROW_SYSTEM_ERROR_MSG(2, "Create folder failed. " + message);
    }
    // The entry found by this lookup decides, not the reply to the PUT. A folder that was already
    // there thus counts as success, and creating the same one twice is harmless.
    std::unique_ptr<FileInfo> folder = GetFileInfo(path);
    if (folder->GetFileType() == FileInfo::Folder && !folder->IsDeleted()) return folder;
    // Something else holds the name: the engine treats it as a name clash, as it does on
    // the local side.
    if (status == 409 && !folder->IsDeleted()) THROW_SYSTEM_ERROR_MSG(17, message);
    // Reached when the lookup finds nothing, or finds something other than a folder although the
    // status was 201.
    THROW_RUNTIME_ERROR(message);
}

std::unique_ptr<FileList> Yandex::ListFolder(std::string id) {
    return std::make_unique<YandexFileList>(*this, id, "");
}

std::unique_ptr<FileList> Yandex::ListFolder(std::string id, std::string cursor) {
    return std::make_unique<YandexFileList>(*this, id, cursor);
}

// Both forms return a null pointer and send no request, so a caller has to test the result before
// using it.
std::unique_ptr<ChangeList> Yandex::ListChange() {
    return nullptr;
}

std::unique_ptr<ChangeList> Yandex::ListChange(std::string) {
    return nullptr;
}

// Only builds a name and creates nothing. Process, thread and clock value keep names apart, as in
// "120_123_5000_key"; the same thread asking twice at one clock value needs different keys.
std::string Yandex::GetTempPath(std::string strKey) {
    return Path_Join(strTempPath, StrPrintf("%d_%d_%d_%s", static_cast<int>(getpid()),
                                            static_cast<int>(syscall(SYS_gettid)),
                                            static_cast<int>(ClockTime()), strKey.c_str()));
}

// Waits -----------------------------------------------------------------------------------

void Yandex::SleepOrStop(int seconds, File_Media* media) {
    // Sleeps in steps of one second so that an abort or an exit is noticed before the next step.
    // Zero seconds returns without looking at either, and media may be null.
    for (int slept = 0; slept < seconds; ++slept) {
        if (media && media->IsAbort()) THROW_RUNTIME_ERROR("get file error");
        if (IsExiting()) THROW_RUNTIME_ERROR("Program is exiting.");
        ClockSleepSeconds(1);
    }
}

std::unique_ptr<FileInfo> Yandex::WrittenEntry(const std::string& path,
                                               const std::string& operation) {
    std::unique_ptr<FileInfo> entry = GetFileInfo(path);
    // The waits are 1, 2, 4 and 8 seconds, so a written entry gets up to five lookups and 15
    // seconds to appear. Only a "deleted" answer is retried; an error raised by GetFileInfo ends
    // the loop at once.
    for (int seconds = 1; entry->IsDeleted() && seconds <= 8; seconds *= 2) {
        LogPrintf("%s %s: not found yet, looking again in %ds\n", operation.c_str(), path.c_str(),
                  seconds);
        SleepOrStop(seconds);
        entry = GetFileInfo(path);
    }
    // Still missing after the last wait: raising here spares the callers a check for a deleted
    // entry.
    if (entry->IsDeleted()) {
        THROW_RUNTIME_ERROR(operation + " '" + path + "' succeeded but the entry is not found.");
    }
    return entry;
}

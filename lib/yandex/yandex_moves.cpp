// Deletions and moves of the Yandex driver. The service answers either at once or with an
// asynchronous operation, which is polled until it ends, so both calls return only once the
// change is complete. Polls are 10 s apart, end at once when the task or the process stops,
// and give up after an hour: the next pass of the engine decides again.

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "storage/text_name.h"
#include "yandex/yandex.h"
#include "yandex/yandex_file.h"

namespace {

// The service's answer to a move onto or into the resource itself names only the field.
constexpr const char* kFieldRefused = "FieldValidationError";

std::unique_ptr<FileInfo> DeletedEntry(const std::string& id) {
    Json gone;
    gone.AddObject("type", Json("deleted"));
    gone.AddObject("path", Json(id));
    gone.AddObject("name", Json(Basename(id)));
    return std::make_unique<YandexFile>(gone);
}

// The scheme, host and port of an address: what a request's token is meant for.
std::string Origin(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

}  // namespace

void Yandex::WaitOperation(const std::string& reply, const std::string& failure) {
    Json link = Json::ParseString(reply);
    const std::string href = link.Get("href").ToString();
    const std::string method = link.Get("method").ToString();
    // The status request carries the account's token: it goes only to the API's own host.
    if (Origin(href).empty() || Origin(href) != Origin(strRequestUrl)) {
        THROW_RUNTIME_ERROR(failure + "the operation's address is not on the API's host.");
    }
    const auto start = Clock().SteadyNow();
    for (;;) {
        if (IsExiting()) THROW_RUNTIME_ERROR("Program is exiting.");
        HttpClient client = SendApi([&](const std::string& token) {
            HttpClient request = apiRequest("", token);
            request.SetUrl(href);
            request.SetHttpMethod(method);
            request.Perform();
            return request;
        });
        const int status = client.GetHttpCode();
        const std::string& body = client.GetStringResponse();
        const std::string state = Json::ParseString(body).Get("status").ToString();
        if (state == "success") return;
        if (state != "in-progress") {
            THROW_RUNTIME_ERROR(failure + std::to_string(status) + " " + body);
        }
        if (Clock().SteadyNow() - start >= std::chrono::seconds(kOperationWaitSeconds)) {
            THROW_RUNTIME_ERROR(failure + "the operation " + href + " did not end within " +
                                std::to_string(kOperationWaitSeconds) + " s.");
        }
        SleepOrStop(kOperationPollSeconds);
    }
}

void Yandex::CheckUnchanged(const std::string& id, const std::string& seenVersion,
                            const std::string& operation) {
    std::unique_ptr<FileInfo> now = GetFileInfoUncached(id);
    const std::string version = now->IsDeleted() ? "" : now->GetVersion();
    if (version == seenVersion) return;
    LogPrintf("%s of %s refused: version %s, read as %s\n", operation.c_str(), id.c_str(),
              version.c_str(), seenVersion.c_str());
    THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, operation + " '" + id + "': changed since read.");
}

std::unique_ptr<FileInfo> Yandex::Delete(std::string id, std::string seenVersion) {
    if (id.empty() || id == "/" || id == "disk:/") {
        THROW_SYSTEM_ERROR_MSG(EPERM, "The root of the disk cannot be deleted.");
    }
    if (!seenVersion.empty()) CheckUnchanged(id, seenVersion, "Delete");
    HttpClient client = SendApi([&](const std::string& token) {
        HttpClient request = apiRequest("/resources", token);
        request.AddQueryString("path", id);
        request.SetHttpMethod("DELETE");
        request.Perform();
        return request;
    });
    const int status = client.GetHttpCode();
    const std::string body = client.GetStringResponse();
    if (status == 204 || status == 404) return DeletedEntry(id);
    if (status == 202) {
        WaitOperation(body, "Delete failed ");
        return DeletedEntry(id);
    }
    THROW_RUNTIME_ERROR("Delete failed " + std::to_string(status) + " " + body);
}

std::unique_ptr<FileInfo> Yandex::MoveFile(std::string id, std::string newName,
                                           std::string newParentID) {
    RequireTextName(newName);
    const std::string destination =
        Path_Join(newParentID.empty() ? Dirname(id) : newParentID, newName);
    HttpClient client = SendApi([&](const std::string& token) {
        HttpClient request = apiRequest("/resources/move", token);
        request.AddQueryString("from", id);
        request.AddQueryString("path", destination);
        request.SetHttpMethod("POST");
        request.Perform();
        return request;
    });
    const int status = client.GetHttpCode();
    const std::string body = client.GetStringResponse();
    if (status == 201) return WrittenEntry(destination, "MoveFile");
    if (status == 202) {
        WaitOperation(body, "MoveFile failed ");
        return WrittenEntry(destination, "MoveFile");
    }
    const std::string message = "MoveFile failed " + std::to_string(status) + " " + body;
    // The engine tells a taken target (wait, or rename) from a vanished source or folder
    // (read afresh) only by these codes; for any other cause it would list again for a clash
    // that is not there and send the same move on every pass.
    const int code = CodeOfError(status, body);
    if (code == 17) THROW_SYSTEM_ERROR_MSG(17, "Move target exists.");
    if (code == 2 || status == 404) THROW_SYSTEM_ERROR_MSG(2, message);
    if (code == kNoSpace) THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space");
    if (status == 400 && GetErrorName(body) == kFieldRefused &&
        (destination == id || destination.rfind(id + "/", 0) == 0)) {
        THROW_SYSTEM_ERROR_MSG(kMoveIntoItself, "the folder cannot be moved into itself");
    }
    THROW_RUNTIME_ERROR(message);
}

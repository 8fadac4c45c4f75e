// Reading the service's error replies: {"error": {"errors": [{"domain", "reason", "message"},
// ...], "code", "message"}}. A cause that the engine treats in a way of its own leaves here as
// its own code; any other failure is told by the service's message.

#include <string>
#include <system_error>

#include "base/log.h"
#include "base/throw.h"
#include "googledrive/google_drive.h"
#include "net/throttle.h"

namespace {

// Whether an item says the account has no room for what was sent.
bool IsNoSpace(const std::string& reason) {
    return reason == "storageQuotaExceeded" || reason == "quotaExceeded";
}

// The service refuses a parent that would hang a folder below itself as a "badRequest" whose
// message names the cycle it would make.
bool IsCycle(const std::string& reason, const std::string& message) {
    return reason == "badRequest" && message.find("cycle") != std::string::npos;
}

}  // namespace

bool GoogleDrive::IsFinal(const std::exception& error) {
    if (dynamic_cast<const AuthFailed*>(&error) || IsThrottledError(error)) return true;
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (!system) return false;
    const int code = system->code().value();
    return code == kNoSpace || code == kMoveIntoItself;
}

std::string GoogleDrive::ParseErrorResponse(Json reply, std::string defaultMessage) {
    LogPrintf("ParseErrorResponse %s\n", reply.ToJsonString(false).c_str());
    std::string message = std::move(defaultMessage);
    if (!reply.Has("error")) return message;
    Json errors = reply.Get("error").Get("errors");
    const int count = errors.GetArraySize();
    for (int i = 0; i < count; ++i) {
        Json item = errors.GetArrayIndex(i);
        message = item.Get("message").ToString();
        LogPrintf("Error message %s\n", message.c_str());
        const std::string reason =
            item.Has("reason") && item.Get("reason").GetType() == Json::String
                ? item.Get("reason").ToString()
                : "";
        if (IsNoSpace(reason)) THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space: " + message);
        if (IsCycle(reason, message)) {
            THROW_SYSTEM_ERROR_MSG(kMoveIntoItself,
                                   "the folder cannot be moved into itself: " + message);
        }
    }
    return message;
}

std::string GoogleDrive::ParseErrorResponse(HttpClient& client, std::string defaultMessage) {
    Json reply(nullptr);
    try {
        reply = Json::ParseString(client.GetStringResponse());
    } catch (const std::runtime_error&) {
        reply = Json(nullptr);
    }
    if (!reply || reply.GetType() != Json::Object) {
        // A gateway's page or an empty body: its status is all there is to tell.
        LogPrintf("Error reply %d is not JSON\n", client.GetHttpCode());
        return defaultMessage.empty() ? "HTTP " + std::to_string(client.GetHttpCode())
                                      : defaultMessage;
    }
    return ParseErrorResponse(reply, std::move(defaultMessage));
}

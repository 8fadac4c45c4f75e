// Judging the service's replies: every reply of the Netdisk API is a JSON object whose
// "errno" is 0 on success; a failed one carries a non-zero "errno" and, as a rule, a text
// "errmsg". The transfer hosts and the open platform answer {"error_code", "error_msg"}
// instead. The service wants the token in every address, so every message that leaves here
// is redacted first.

#include <string>

#include "baidu/baidu_drive.h"
#include "base/redact.h"
#include "base/throw.h"
#include "net/throttle.h"

namespace {

constexpr int kTokenRefused = -6;
constexpr int kBadName = -7;
constexpr int kAlreadyExists = -8;
constexpr int kAlreadyExistsToo = 31061;
constexpr int kNotExists = -9;
constexpr int kNotExistsToo = 31066;
constexpr int kFull = -10;
constexpr int kFullToo = 31112;

bool IsThrottlingCode(int code) {
    return code == 31034 || code == 42000 || code == -55;
}

// The open platform's 110 (invalid) and 111 (expired), and the download host's 31045. On
// the Netdisk routes "errno" 111 is another matter (a task already running).
bool IsRefusedTokenCode(int code) {
    return code == 110 || code == 111 || code == 31045;
}

// The reply's body as a JSON object; null when it is none.
Json BodyOf(HttpClient& client) {
    try {
        Json reply = Json::ParseString(client.GetStringResponse());
        if (reply && reply.GetType() == Json::Object) return reply;
    } catch (const std::runtime_error&) {
    }
    return Json(nullptr);
}

// A numeric member of `reply`, or nullopt.
std::optional<int> NumberOf(const Json& reply, const char* name) {
    if (!reply || !reply.Has(name)) return std::nullopt;
    Json value = reply[name];
    if (value.GetType() != Json::Int) return std::nullopt;
    return value.ToInt();
}

}  // namespace

bool BaiduDrive::IsFinal(const std::exception& error) {
    return dynamic_cast<const AuthFailed*>(&error) != nullptr || IsThrottledError(error);
}

bool BaiduDrive::IsThrottlingReply(HttpClient& client) {
    Json reply = BodyOf(client);
    const std::optional<int> error = NumberOf(reply, "errno");
    const std::optional<int> code = NumberOf(reply, "error_code");
    return (error && IsThrottlingCode(*error)) || (code && IsThrottlingCode(*code));
}

bool BaiduDrive::IsRefusedTokenReply(HttpClient& client) {
    Json reply = BodyOf(client);
    const std::optional<int> error = NumberOf(reply, "errno");
    const std::optional<int> code = NumberOf(reply, "error_code");
    return (error && *error == kTokenRefused) || (code && IsRefusedTokenCode(*code));
}

void BaiduDrive::CheckQueriesLimit(Json reply, std::string api) {
    bool bThrottled = reply.Has("errno") && IsThrottlingCode(reply["errno"].ToInt());
    if (!bThrottled && reply.Has("errmsg")) {
        bThrottled = reply.Get("errmsg").ToString().find("frequence") != std::string::npos;
    }
    if (bThrottled) credential.TriggerAPIQueriesLimit(api);
}

std::string BaiduDrive::ParseErrorResponse(Json reply) {
    const std::string message = Redact_Secrets(reply.Has("errmsg") ? reply.Get("errmsg").ToString()
                                                                   : reply.ToJsonString(false));
    if (reply.Has("errno")) {
        const int error = reply["errno"].ToInt();
        if (error == kTokenRefused) {
            THROW_LOGGED(AuthFailed(message), "Throw AuthFailed %s\n", message.c_str());
        }
        if (error == kAlreadyExists || error == kAlreadyExistsToo) {
            THROW_SYSTEM_ERROR_MSG(17, message);
        }
        if (error == kNotExists || error == kNotExistsToo) THROW_SYSTEM_ERROR_MSG(2, message);
        if (error == kBadName) {
            THROW_SYSTEM_ERROR_MSG(kNameRefused, "name not allowed by the service: " + message);
        }
        if (error == kFull || error == kFullToo) {
            THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space: " + message);
        }
    }
    return message;
}

std::string BaiduDrive::ParseErrorResponse(HttpClient& client) {
    Json reply = BodyOf(client);
    if (!reply) return "HTTP " + std::to_string(client.GetHttpCode());
    return ParseErrorResponse(reply);
}

std::string BaiduDrive::GetErrorMsgFromResponse(std::string body, std::string defaultText) {
    try {
        Json reply;
        reply.Parse(body);
        Json error = reply["error"];
        Json message = error ? error["message"] : Json(nullptr);
        if (message) return Redact_Secrets(message.ToString());
    } catch (const std::runtime_error&) {
        // Not JSON, or no text where the message belongs: the caller's own words serve.
    }
    return defaultText;
}

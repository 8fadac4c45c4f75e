// Judging the service's replies: every reply is a JSON object whose "errno" is 0 on success;
// a failed one carries a non-zero "errno" and, as a rule, a text "errmsg". The service wants
// the token in every address, so every message that leaves here is redacted first.

#include "baidu/baidu_drive.h"
#include "base/redact.h"
#include "base/throw.h"

namespace {

constexpr int kTokenRefused = -6;
constexpr int kAlreadyExists = -8;

bool IsThrottlingErrno(int error) {
    return error == 31034 || error == 42000 || error == -55;
}

}  // namespace

void BaiduDrive::CheckQueriesLimit(Json reply, std::string api) {
    bool bThrottled = reply.Has("errno") && IsThrottlingErrno(reply["errno"].ToInt());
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
        if (error == kAlreadyExists) THROW_SYSTEM_ERROR_MSG(17, message);
    }
    return message;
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

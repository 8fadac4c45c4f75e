// The Graph error resource: {"error": {"code": "...", "message": "...", "innerError": {...}}}.
// Error replies come from the service, proxies and gateways alike, so anything may arrive in
// their place; reading them never raises.

#include <json-c/json.h>

#include "base/json.h"
#include "onedrive/onedrive.h"

namespace {

// The text of "error".`key`, or false when the reply has no such string.
bool ErrorText(const std::string& response, const char* key, std::string& text) {
    json_tokener_error error = json_tokener_success;
    Json reply(json_tokener_parse_verbose(response.c_str(), &error));
    if (error != json_tokener_success || !reply) return false;
    Json member = reply["error"][key];
    if (!member || member.GetType() != Json::String) return false;
    text = member.ToString();
    return true;
}

}  // namespace

std::string OneDrive::GetErrorMsgFromResponse(const std::string& response,
                                              const std::string& defaultMsg) {
    std::string code;
    std::string message;
    // "UnknownError" comes with a message that says nothing; the caller's words say more.
    if (ErrorText(response, "code", code) && code != "UnknownError" &&
        ErrorText(response, "message", message)) {
        return message;
    }
    return defaultMsg;
}

std::string OneDrive::GetErrorCodeFromResponse(const std::string& response) {
    std::string code;
    return ErrorText(response, "code", code) ? code : "";
}

// The Graph error resource: {"error": {"code": "...", "message": "...", "innerError": {...}}}.
// Error replies come from the service, proxies and gateways alike, so anything may arrive in
// their place; reading them never raises.

#include <json-c/json.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/throw.h"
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

// The code of the error and of each nested inner error, outermost first: Graph names the
// cause more closely the deeper it goes ("invalidRequest", then "invalidPath").
std::vector<std::string> ErrorCodes(const std::string& response) {
    std::vector<std::string> codes;
    json_tokener_error error = json_tokener_success;
    Json reply(json_tokener_parse_verbose(response.c_str(), &error));
    if (error != json_tokener_success || !reply || reply.GetType() != Json::Object) return codes;
    Json level = reply["error"];
    for (int depth = 0; depth < 8 && level && level.GetType() == Json::Object; ++depth) {
        Json code = level["code"];
        if (code && code.GetType() == Json::String) codes.push_back(code.ToString());
        Json inner = level["innerError"];
        level = inner ? inner : level["innererror"];
    }
    return codes;
}

bool Has(const std::vector<std::string>& codes, const char* code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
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

void OneDrive::RaiseWriteError(HttpClient& client, const std::string& what, bool conditional) {
    const int status = client.GetHttpCode();
    const std::string& reply = client.GetStringResponse();
    // A reply that is not the service's error resource (a gateway's page) keeps the status.
    const std::string message = GetErrorMsgFromResponse(reply, what + " " + std::to_string(status));
    const std::vector<std::string> codes = ErrorCodes(reply);
    if (Has(codes, "nameAlreadyExists")) THROW_SYSTEM_ERROR_MSG(17, message);
    if (conditional && (status == 412 || Has(codes, "resourceModified"))) {
        THROW_SYSTEM_ERROR_MSG(kChangedSinceRead, message);
    }
    if (status == 507 || Has(codes, "quotaLimitReached") || Has(codes, "insufficientStorage")) {
        THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space: " + message);
    }
    // The name is the part of the address that the service found wrong.
    if (status == 400 && Has(codes, "invalidPath")) {
        THROW_SYSTEM_ERROR_MSG(kNameRefused, "name not allowed by the service: " + message);
    }
    THROW_RUNTIME_ERROR(message);
}

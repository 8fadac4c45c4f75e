#include "base/redact.h"

#include <regex>

namespace {

// Keys whose values are secrets, as they appear in OAuth forms, token files, the
// services' replies and the web API's session handling.
constexpr const char* kSecretKeys =
    "access_token|refresh_token|id_token|token|client_secret|secret|code|auth_code|"
    "authorization_code|device_code|password|passwd|pwd|pass|session_id|sessionid|sid|"
    "session|ssid|ticket|api_key|apikey";

const std::regex& PairPattern() {
    // key=value inside URLs, query strings and form bodies.
    static const std::regex pattern(
        std::string("(^|[?&;\\s\"'])(") + kSecretKeys + ")=([^&;\\s\"']*)",
        std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

const std::regex& JsonPattern() {
    // "key": "value" (any spacing), and "key": number for numeric codes.
    static const std::regex pattern(
        std::string("(\"(") + kSecretKeys + ")\"\\s*:\\s*)(\"(?:[^\"\\\\]|\\\\.)*\"|-?[0-9]+)",
        std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

const std::regex& HeaderPattern() {
    static const std::regex pattern(
        "((?:^|[\\r\\n\"])\\s*(?:proxy-authorization|authorization|cookie|set-cookie|"
        "x-auth-token)\\s*:\\s*)[^\\r\\n\"]*",
        std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

}  // namespace

std::string Redact_Secrets(const std::string& text) {
    // Cheap exit for the common log line without anything that could carry a secret.
    if (text.find('=') == std::string::npos && text.find(':') == std::string::npos) return text;
    std::string result = std::regex_replace(text, HeaderPattern(), "$1***");
    result = std::regex_replace(result, JsonPattern(), "$1\"***\"");
    result = std::regex_replace(result, PairPattern(), "$1$2=***");
    return result;
}

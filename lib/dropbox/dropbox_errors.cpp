// Dropbox's error replies: {"error_summary": "path/not_found/..", "error": {...}} from its
// endpoints, plain text for malformed requests, and anything at all from proxies in front
// of it. Reading them never raises.

#include <json-c/json.h>

#include <climits>
#include <cstdint>

#include "base/json.h"
#include "dropbox/dropbox.h"

std::string Dropbox::GetErrorMsgFromResponse(std::string body, std::string defaultMsg) {
    json_tokener_error error = json_tokener_success;
    Json reply(json_tokener_parse_verbose(body.c_str(), &error));
    if (error != json_tokener_success || !reply || reply.GetType() != Json::Object) {
        return body.empty() ? defaultMsg : body;
    }
    Json summary = reply["error_summary"];
    if (!summary) return defaultMsg;
    if (summary.GetType() != Json::String) return body;
    std::string text = summary.ToString();
    if (text.find("too_many_write_operations") != std::string::npos ||
        text.find("too_many_requests") != std::string::npos) {
        credential.TriggerAPIQueriesLimit();
    }
    return text;
}

bool Dropbox::HasErrorTag(const std::string& body, const std::string& tag) {
    json_tokener_error error = json_tokener_success;
    Json reply(json_tokener_parse_verbose(body.c_str(), &error));
    if (error != json_tokener_success || !reply || reply.GetType() != Json::Object) return false;
    Json summary = reply["error_summary"];
    if (!summary || summary.GetType() != Json::String) return false;
    return summary.ToString().rfind(tag, 0) == 0;
}

bool Dropbox::HasErrorTags(const std::string& body, const std::string& tags) {
    json_tokener_error error = json_tokener_success;
    Json reply(json_tokener_parse_verbose(body.c_str(), &error));
    if (error != json_tokener_success || !reply || reply.GetType() != Json::Object) return false;
    Json value = reply["error"];
    std::string found;
    // Bounded by the depth of the reply, which json-c bounds.
    while (found.size() < tags.size() && value && value.GetType() == Json::Object) {
        Json tag = value[".tag"];
        if (!tag || tag.GetType() != Json::String) break;
        const std::string name = tag.ToString();
        found += (found.empty() ? "" : "/") + name;
        value = value[name] ? value[name] : value["reason"];
    }
    return found == tags || found.rfind(tags + "/", 0) == 0;
}

std::optional<int> Dropbox::RetryAfterOf(const std::string& body) {
    json_tokener_error error = json_tokener_success;
    Json reply(json_tokener_parse_verbose(body.c_str(), &error));
    if (error != json_tokener_success || !reply || reply.GetType() != Json::Object) return {};
    Json detail = reply["error"];
    if (!detail || detail.GetType() != Json::Object) return {};
    Json seconds = detail["retry_after"];
    if (!seconds || seconds.GetType() != Json::Int) return {};
    const int64_t value = seconds.ToInt64();
    if (value < 0 || value > INT_MAX) return {};
    return static_cast<int>(value);
}

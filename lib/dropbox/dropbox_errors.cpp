// Dropbox's error replies: {"error_summary": "path/not_found/..", "error": {...}} from its
// endpoints, plain text for malformed requests, and anything at all from proxies in front
// of it. Reading them never raises.

#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <system_error>

#include "base/json.h"
#include "base/throw.h"
#include "dropbox/dropbox.h"

namespace {

// The reply as a JSON object, or a handle without a node.
Json ParseObject(const std::string& body) {
    json_tokener_error error = json_tokener_success;
    Json reply(json_tokener_parse_verbose(body.c_str(), &error));
    if (error != json_tokener_success || !reply || reply.GetType() != Json::Object) {
        return Json(nullptr);
    }
    return reply;
}

// Whether `tags` begin with the whole tags of `prefix`: "to/conflict/file" begins with
// "to/conflict", not with "to/conf".
bool BeginsWithTags(const std::string& tags, const std::string& prefix) {
    return tags == prefix || tags.rfind(prefix + "/", 0) == 0;
}

}  // namespace

std::string Dropbox::GetErrorMsgFromResponse(std::string body, std::string defaultMsg) {
    Json reply = ParseObject(body);
    if (!reply) return body.empty() ? defaultMsg : body;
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

std::string Dropbox::ErrorTags(const std::string& body) {
    Json reply = ParseObject(body);
    if (!reply) return "";
    Json value = reply["error"];
    std::string found;
    // Bounded by the depth of the reply, which json-c bounds.
    while (value && value.GetType() == Json::Object) {
        Json tag = value[".tag"];
        if (!tag || tag.GetType() != Json::String) break;
        const std::string name = tag.ToString();
        found += (found.empty() ? "" : "/") + name;
        value = value[name] ? value[name] : value["reason"];
    }
    return found;
}

bool Dropbox::HasErrorTag(const std::string& body, const std::string& tags) {
    return BeginsWithTags(ErrorTags(body), tags);
}

bool Dropbox::IsWriteThrottling(const std::string& tags) {
    const std::string name = "too_many_write_operations";
    for (size_t start = 0; start <= tags.size();) {
        size_t end = tags.find('/', start);
        if (end == std::string::npos) end = tags.size();
        if (tags.compare(start, end - start, name) == 0) return true;
        start = end + 1;
    }
    return false;
}

void Dropbox::ThrowRefusedWrite(const std::string& tags, const std::string& member) {
    if (!BeginsWithTags(tags, member)) return;
    const std::string cause = tags.substr(std::min(tags.size(), member.size() + 1));
    // A name the service will never take: the engine sets the entry aside instead of sending
    // it on every pass.
    if (BeginsWithTags(cause, "disallowed_name") || BeginsWithTags(cause, "malformed_path")) {
        THROW_SYSTEM_ERROR_MSG(kNameRefused, "name not allowed by the service");
    }
    if (BeginsWithTags(cause, "insufficient_space")) {
        THROW_SYSTEM_ERROR_MSG(kNoSpace, "not enough space");
    }
}

std::optional<int> Dropbox::RetryAfterOf(const std::string& body) {
    Json reply = ParseObject(body);
    if (!reply) return {};
    Json detail = reply["error"];
    if (!detail || detail.GetType() != Json::Object) return {};
    Json seconds = detail["retry_after"];
    if (!seconds || seconds.GetType() != Json::Int) return {};
    const int64_t value = seconds.ToInt64();
    if (value < 0 || value > INT_MAX) return {};
    return static_cast<int>(value);
}

#include "base/redact.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

namespace {

// Keys whose values are secrets, as they appear in OAuth forms, token files, the
// services' replies and the web API's session handling. A content address that carries its
// own authorisation lets whoever holds it read or write the file: the whole address is one.
// A device's identity passport proves to whoever holds it that an address is that device.
// Another device of the maker's line issues a client id that is the access token of its service.
constexpr std::array<std::string_view, 30> kSecretKeys = {
    "access_token", "refresh_token", "id_token",
    "token",        "client_secret", "secret",
    "code",         "auth_code",     "authorization_code",
    "device_code",  "password",      "passwd",
    "pwd",          "pass",          "session_id",
    "sessionid",    "sid",           "session",
    "ssid",         "ticket",        "api_key",
    "apikey",       "authorization", "upload_id",
    "tempauth",     "uploadUrl",     "@microsoft.graph.downloadUrl",
    "uploadid",     "passport",      "client_id"};

constexpr std::array<std::string_view, 5> kSecretHeaders = {"authorization", "proxy-authorization",
                                                            "cookie", "set-cookie", "x-auth-token"};

constexpr std::string_view kMask = "***";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

template <size_t N>
bool IsOneOf(std::string_view word, const std::array<std::string_view, N>& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](std::string_view key) { return EqualsIgnoringCase(word, key); });
}

bool IsSecretName(std::string_view name) {
    return IsOneOf(name, kSecretKeys) || IsOneOf(name, kSecretHeaders);
}

bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool IsHeaderNameChar(char c) {
    return IsKeyChar(c) || c == '-';
}

// "code" is an authorisation code only as a string: the services' error bodies carry their
// numeric HTTP status under the same name, and that status is what a log reader needs.
bool IsCodeName(std::string_view name) {
    return EqualsIgnoringCase(name, "code");
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

// A hand-edited settings or token file breaks members across lines.
bool IsJsonSpace(char c) {
    return IsSpace(c) || c == '\r' || c == '\n';
}

bool IsOneOfChars(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

// Collects the replacements of one pass and applies them in order, so that each pass
// scans the text it was given and never its own output.
class Edits {
  public:
    explicit Edits(const std::string& text) : strText(text) {}

    // Replaces [begin, end), which lies after every earlier replacement.
    void Mask(size_t begin, size_t end, std::string_view mask = kMask) {
        strOut.append(strText, iCopied, begin - iCopied);
        strOut += mask;
        iCopied = end;
    }
    std::string Finish() {
        strOut.append(strText, iCopied, std::string::npos);
        return std::move(strOut);
    }

  private:
    const std::string& strText;
    std::string strOut;
    size_t iCopied = 0;
};

// The end of the JSON string that opens at `quote`: the index after its closing quote,
// escaped characters skipped; the text's size when it never closes.
size_t EndOfQuoted(const std::string& text, size_t quote) {
    size_t at = quote + 1;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    return std::min(at + 1, text.size());
}

std::string RedactText(const std::string& text);

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
            HexValue(value[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
            i += 2;
        } else {
            out += value[i] == '+' ? ' ' : value[i];
        }
    }
    return out;
}

std::string PercentEncoded(std::string_view value) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || IsOneOfChars(c, "-._~*")) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// A value that is itself an encoded text (a JSON object sent as one query parameter) hides
// its members from the scans: it is redacted decoded, and encoded again only when it held one.
std::string RedactEncodedValue(std::string_view value) {
    if (value.find('%') == std::string_view::npos) return std::string(value);
    const std::string decoded = PercentDecoded(value);
    const std::string redacted = RedactText(decoded);
    return redacted == decoded ? std::string(value) : PercentEncoded(redacted);
}

// key=value in URLs and their fragments, query strings, form bodies, cookies and
// comma-separated lists.
std::string RedactPairs(const std::string& text) {
    constexpr std::string_view kBefore = "?#&;, \t\r\n\"'";
    constexpr std::string_view kValueEnd = "&#;, \t\r\n\"'";
    Edits edits(text);
    for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
        size_t start = eq;
        while (start > 0 && IsKeyChar(text[start - 1])) --start;
        if (start == eq) continue;
        if (start > 0 && !IsOneOfChars(text[start - 1], kBefore)) continue;
        size_t end = eq + 1;
        while (end < text.size() && !IsOneOfChars(text[end], kValueEnd)) ++end;
        if (IsOneOf(std::string_view(text).substr(start, eq - start), kSecretKeys)) {
            edits.Mask(eq + 1, end);
        } else {
            const std::string_view value = std::string_view(text).substr(eq + 1, end - eq - 1);
            const std::string redacted = RedactEncodedValue(value);
            if (redacted != value) edits.Mask(eq + 1, end, redacted);
        }
        eq = std::max(end, eq + 1) - 1;
    }
    return edits.Finish();
}

// "key": value members of JSON-like text that did not parse as a whole: the scan moves
// from one quoted string to the next, skipping escaped characters, so an escaped quote
// inside a value never puts it out of step.
std::string RedactQuotedMembers(const std::string& text) {
    Edits edits(text);
    size_t at = text.find('"');
    while (at != std::string::npos) {
        const size_t close = EndOfQuoted(text, at);
        if (close >= text.size() || text[close - 1] != '"') break;
        const std::string_view key = std::string_view(text).substr(at + 1, close - at - 2);
        size_t next = close;
        while (next < text.size() && IsJsonSpace(text[next])) ++next;
        if (next >= text.size() || text[next] != ':' || !IsSecretName(key)) {
            at = text.find('"', close);
            continue;
        }
        size_t value = next + 1;
        while (value < text.size() && IsJsonSpace(text[value])) ++value;
        if (IsCodeName(key) && (value >= text.size() || text[value] != '"')) {
            at = text.find('"', value);
            continue;
        }
        size_t end = value;
        if (value < text.size() && text[value] == '"') {
            end = EndOfQuoted(text, value);
        } else {
            while (end < text.size() && !IsOneOfChars(text[end], ",}]\r\n") &&
                   !IsSpace(text[end])) {
                ++end;
            }
        }
        // The value stays a JSON string.
        if (end > value) edits.Mask(value, end, "\"***\"");
        at = text.find('"', end);
    }
    return edits.Finish();
}

// Header lines anywhere in a text ("... Authorization: Bearer x"), and unquoted
// "refresh_token: value" forms.
std::string RedactNamedValues(const std::string& text) {
    Edits edits(text);
    for (size_t colon = text.find(':'); colon != std::string::npos;
         colon = text.find(':', colon + 1)) {
        size_t nameEnd = colon;
        while (nameEnd > 0 && IsSpace(text[nameEnd - 1])) --nameEnd;
        size_t start = nameEnd;
        while (start > 0 && IsHeaderNameChar(text[start - 1])) --start;
        if (start == nameEnd) continue;
        const std::string_view name = std::string_view(text).substr(start, nameEnd - start);
        size_t value = colon + 1;
        while (value < text.size() && IsSpace(text[value])) ++value;
        size_t end = value;
        if (IsOneOf(name, kSecretHeaders)) {
            // A header value runs to the end of its line (or of the quoted text holding it).
            end = text.find_first_of("\r\n\"", value);
            if (end == std::string::npos) end = text.size();
        } else if (IsOneOf(name, kSecretKeys)) {
            while (end < text.size() && !IsOneOfChars(text[end], "&;,\"'\r\n") &&
                   !IsSpace(text[end])) {
                ++end;
            }
            if (end == value) continue;
        } else {
            continue;
        }
        edits.Mask(value, end);
        colon = std::max(end, colon + 1) - 1;
    }
    return edits.Finish();
}

// An SDP's ICE password ("a=ice-pwd:<value>") lets whoever holds it answer the connectivity
// checks of the session. The value runs to the end of its line; inside JSON text the line ends
// at an escaped "\r" or "\n" or at the string's closing quote.
std::string RedactIcePasswords(const std::string& text) {
    constexpr std::string_view kAttribute = "a=ice-pwd:";
    Edits edits(text);
    for (size_t at = text.find(kAttribute); at != std::string::npos;
         at = text.find(kAttribute, at)) {
        const size_t value = at + kAttribute.size();
        size_t end = text.find_first_of("\r\n\\\"", value);
        if (end == std::string::npos) end = text.size();
        if (end > value) edits.Mask(value, end);
        at = end;
    }
    return edits.Finish();
}

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || IsOneOfChars(c, "+-.");
}

// The user and password of a TURN server's address ("turn:user:password@host",
// "turns://user:password@host"): the user part goes too, as the two are handed out together.
std::string RedactTurnCredentials(const std::string& text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    Edits edits(text);
    for (size_t at = lower.find("turn"); at != std::string::npos; at = lower.find("turn", at + 1)) {
        if (at > 0 && IsSchemeChar(text[at - 1])) continue;
        size_t start = at + 4;
        if (start < text.size() && lower[start] == 's') ++start;
        if (start >= text.size() || text[start] != ':') continue;
        ++start;
        if (text.compare(start, 2, "//") == 0) start += 2;
        size_t end = start;
        while (end < text.size() && !IsSpace(text[end]) &&
               !IsOneOfChars(text[end], "\r\n\"',\\<>")) {
            ++end;
        }
        const size_t atSign = text.rfind('@', end == 0 ? 0 : end - 1);
        if (atSign == std::string::npos || atSign < start || atSign >= end) continue;
        if (atSign > start) edits.Mask(start, atSign);
        at = atSign;
    }
    return edits.Finish();
}

std::string RedactText(const std::string& text) {
    if (text.find_first_of("=:") == std::string::npos) return text;
    return RedactPairs(
        RedactQuotedMembers(RedactNamedValues(RedactTurnCredentials(RedactIcePasswords(text)))));
}

struct Put {
    void operator()(json_object* node) const { json_object_put(node); }
};
using Node = std::unique_ptr<json_object, Put>;

// The whole text as one JSON object or array, or nothing.
Node ParseWhole(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) return nullptr;
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(),
                                                                        &json_tokener_free);
    if (!tokener) return nullptr;
    Node node(json_tokener_parse_ex(tokener.get(), text.c_str(), static_cast<int>(text.size())));
    if (!node || json_tokener_get_error(tokener.get()) != json_tokener_success) return nullptr;
    const size_t used = json_tokener_get_parse_end(tokener.get());
    if (text.find_first_not_of(" \t\r\n", used) != std::string::npos) return nullptr;
    return node;
}

// Masks every secret member at any depth and the secrets inside other strings; true when
// anything changed. `name` is the member name that holds `node` ("" for the top).
bool RedactTree(json_object* node, std::string_view name = {});

// An error resource ({"error": {"code": "nameAlreadyExists", "innerError": {"code": ...}}})
// names what went wrong in its "code": a log reader needs it, and it grants nothing.
bool IsErrorObjectName(std::string_view name) {
    return EqualsIgnoringCase(name, "error") || EqualsIgnoringCase(name, "innerError");
}

bool RedactMember(json_object* parent, std::string_view parentName, const char* key,
                  json_object* value) {
    if (!value) return false;
    const bool bErrorCode = IsCodeName(key) && (IsErrorObjectName(parentName) ||
                                                !json_object_is_type(value, json_type_string));
    if (IsSecretName(key) && !bErrorCode) {
        json_object_object_add(parent, key, json_object_new_string_len(kMask.data(), kMask.size()));
        return true;
    }
    return RedactTree(value, key);
}

bool RedactTree(json_object* node, std::string_view name) {
    bool bChanged = false;
    switch (json_object_get_type(node)) {
        case json_type_object: {
            // Replacing a member's value while iterating keeps the member in place.
            json_object_object_foreach(node, key, value) {
                bChanged = RedactMember(node, name, key, value) || bChanged;
            }
            break;
        }
        case json_type_array: {
            const size_t length = json_object_array_length(node);
            for (size_t i = 0; i < length; ++i) {
                bChanged = RedactTree(json_object_array_get_idx(node, i)) || bChanged;
            }
            break;
        }
        case json_type_string: {
            const std::string text(json_object_get_string(node),
                                   static_cast<size_t>(json_object_get_string_len(node)));
            const std::string redacted = RedactText(text);
            if (redacted != text) {
                json_object_set_string_len(node, redacted.c_str(),
                                           static_cast<int>(redacted.size()));
                bChanged = true;
            }
            break;
        }
        default:
            break;
    }
    return bChanged;
}

}  // namespace

std::string Redact_Secrets(const std::string& text) {
    if (text.find_first_of("=:") == std::string::npos) return text;
    if (Node tree = ParseWhole(text)) {
        if (!RedactTree(tree.get())) return text;
        const size_t first = text.find_first_not_of(" \t\r\n");
        const size_t last = text.find_last_not_of(" \t\r\n");
        return text.substr(0, first) +
               json_object_to_json_string_ext(tree.get(), JSON_C_TO_STRING_SPACED) +
               text.substr(last + 1);
    }
    return RedactText(text);
}

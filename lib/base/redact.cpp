#include "base/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace {

// Keys whose values are secrets, as they appear in OAuth forms, token files, the
// services' replies and the web API's session handling.
constexpr std::array<std::string_view, 23> kSecretKeys = {
    "access_token", "refresh_token", "id_token",
    "token",        "client_secret", "secret",
    "code",         "auth_code",     "authorization_code",
    "device_code",  "password",      "passwd",
    "pwd",          "pass",          "session_id",
    "sessionid",    "sid",           "session",
    "ssid",         "ticket",        "api_key",
    "apikey",       "authorization"};

constexpr std::array<std::string_view, 5> kSecretHeaders = {"authorization", "proxy-authorization",
                                                            "cookie", "set-cookie", "x-auth-token"};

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

bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

// key=value in URLs, query strings, form bodies and cookies.
std::string RedactPairs(const std::string& text) {
    std::string out;
    size_t copied = 0;
    for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
        size_t start = eq;
        while (start > 0 && IsKeyChar(text[start - 1])) --start;
        if (start == eq) continue;
        if (start > 0 &&
            std::string_view("?&; \t\r\n\"'").find(text[start - 1]) == std::string_view::npos) {
            continue;
        }
        if (!IsOneOf(std::string_view(text).substr(start, eq - start), kSecretKeys)) continue;
        size_t end = text.find_first_of("&; \t\r\n\"'", eq + 1);
        if (end == std::string::npos) end = text.size();
        out.append(text, copied, eq + 1 - copied);
        out += "***";
        copied = end;
        eq = end - 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// "key": "value" and "key": 123 in JSON texts.
std::string RedactJson(const std::string& text) {
    std::string out;
    size_t copied = 0;
    size_t quote = text.find('"');
    while (quote != std::string::npos) {
        size_t close = text.find('"', quote + 1);
        if (close == std::string::npos) break;
        std::string_view key = std::string_view(text).substr(quote + 1, close - quote - 1);
        size_t next = close + 1;
        while (next < text.size() && IsSpace(text[next])) ++next;
        if (next < text.size() && text[next] == ':' && IsOneOf(key, kSecretKeys)) {
            size_t value = next + 1;
            while (value < text.size() && IsSpace(text[value])) ++value;
            size_t end = value;
            if (value < text.size() && text[value] == '"') {
                end = value + 1;
                while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
                end = std::min(end + 1, text.size());
            } else {
                while (end < text.size() &&
                       (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
                    ++end;
                }
            }
            if (end > value) {
                out.append(text, copied, value - copied);
                out += "\"***\"";
                copied = end;
                quote = text.find('"', end);
                continue;
            }
        }
        quote = text.find('"', close + 1);
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Authorization and cookie headers, one per line.
std::string RedactHeaders(const std::string& text) {
    std::string out;
    size_t copied = 0;
    for (size_t colon = text.find(':'); colon != std::string::npos;
         colon = text.find(':', colon + 1)) {
        size_t nameEnd = colon;
        while (nameEnd > 0 && IsSpace(text[nameEnd - 1])) --nameEnd;
        size_t start = nameEnd;
        while (start > 0 && (IsKeyChar(text[start - 1]) || text[start - 1] == '-')) --start;
        size_t before = start;
        while (before > 0 && IsSpace(text[before - 1])) --before;
        if (before > 0 && std::string_view("\r\n\"").find(text[before - 1]) == std::string::npos) {
            continue;
        }
        if (!IsOneOf(std::string_view(text).substr(start, nameEnd - start), kSecretHeaders)) {
            continue;
        }
        size_t value = colon + 1;
        while (value < text.size() && IsSpace(text[value])) ++value;
        size_t end = text.find_first_of("\r\n\"", value);
        if (end == std::string::npos) end = text.size();
        out.append(text, copied, value - copied);
        out += "***";
        copied = end;
        colon = end - 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

std::string Redact_Secrets(const std::string& text) {
    if (text.find_first_of("=:") == std::string::npos) return text;
    return RedactPairs(RedactJson(RedactHeaders(text)));
}

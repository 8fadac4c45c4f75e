/*
 * Gathers the request's parameters from the query string and the form body into one map, and
 * answers the lookups from it. The first lookup triggers the gathering, and the result is kept for
 * the life of the process, so one process can serve one request only. Nothing changes the map
 * afterwards, which keeps the returned text pointers valid. Number parsing is built on the same
 * lookup and reports failures as negative errno values.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/cgi.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" that does not start two hexadecimal digits stays as it is.
std::string Decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A". The result is not decoded again: "%2541" becomes
            // "%41", and "%2B" a real plus sign.
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

bool IsFormContentType(const char* type) {
    static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    if (!type || strncasecmp(type, kForm.data(), kForm.size()) != 0) return false;
    // The prefix matched in full, so this index is at most the terminator. "; charset=utf-8" may
    // follow, while a longer type name that merely starts alike is refused.
    const char next = type[kForm.size()];
    return next == '\0' || next == ';' || next == ' ' || next == '\t';
}

// A form body's length: CONTENT_LENGTH when it is a plain number, else none.
std::optional<unsigned long long> BodyLength() {
    const char* method = getenv("REQUEST_METHOD");
    if (!method || strcmp(method, "POST") != 0 || !IsFormContentType(getenv("CONTENT_TYPE"))) {
        return std::nullopt;
    }
    const char* lengthText = getenv("CONTENT_LENGTH");
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into the largest
    // value; the digits-only test rules both out.
    if (!lengthText || !*lengthText || strspn(lengthText, "0123456789") != strlen(lengthText)) {
        return std::nullopt;
    }
    // strtoull leaves errno alone on success, so a stale ERANGE would otherwise pass for an
    // overflow.
    errno = 0;
    const unsigned long long length = strtoull(lengthText, nullptr, 10);
    // Any length past the range is over the bound as well.
    return errno == ERANGE ? ULLONG_MAX : length;
}

struct Request {
    std::map<std::string, std::string> params;
    bool bBodyOverBound = false;
};

// The form body of a POST: exactly CONTENT_LENGTH bytes, or nothing when the length is not
// a plain number, exceeds the bound, or the input ends before it.
std::string ReadBody(bool& bOverBound) {
    const std::optional<unsigned long long> length = BodyLength();
    if (!length) return {};
    // Tested before the buffer is allocated, so the client's stated length cannot size it beyond
    // the bound.
    if (*length > kCgiMaxBody) {
        bOverBound = true;
        return {};
    }
    std::string body(*length, '\0');
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = read(STDIN_FILENO, body.data() + got, body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error drops the bytes already received, so a cut-off body never
        // yields a truncated value.
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    return body;
}

// The request's parameters, gathered on first use: standard input can be read only once.
const Request& TheRequest() {
    static const Request request = [] {
        Request gathered;
        if (const char* query = getenv("QUERY_STRING")) Cgi_Decode_Form(query, gathered.params);
        // Decoded after the query string, because a later pair replaces an earlier one: "?a=1"
        // with the body "a=2" gives "2".
        Cgi_Decode_Form(ReadBody(gathered.bBodyOverBound), gathered.params);
        return gathered;
    }();
    return request;
}

const std::string* FindParam(const char* name) {
    if (!name) return nullptr;
    const auto& params = TheRequest().params;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
}

}  // namespace

void Cgi_Decode_Form(std::string_view text, std::map<std::string, std::string>& params) {
    size_t start = 0;
    // With the last pair, end is text.size() and start moves one past it, which ends the loop.
    // Empty text makes one pass with an empty pair, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view pair = text.substr(start, end - start);
        if (!pair.empty()) {
            size_t equals = pair.find('=');
            // Splitting comes before decoding, so "a=x%26y" stays one pair with the value "x&y".
            // Without "=", substr takes the whole pair as the name.
            std::string name = Decode(pair.substr(0, equals));
            params[name] =
                equals == std::string_view::npos ? std::string() : Decode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
}

const char* Trevik_Cgi_Get_Param(const char* name) {
    const std::string* value = FindParam(name);
    return value ? value->c_str() : nullptr;
}

bool Cgi_Param_Holds_Nul(const char* name) {
    const std::string* value = FindParam(name);
    return value && value->find('\0') != std::string::npos;
}

std::vector<std::string> Cgi_Param_Names() {
    std::vector<std::string> names;
    for (const auto& [name, value] : TheRequest().params) names.push_back(name);
    return names;
}

bool Cgi_Body_Over_Bound() {
    return TheRequest().bBodyOverBound;
}

int Cgi_Parse_Decimal(const char* text, long long* value) {
    if (!text || !value) return -EINVAL;
    const char* digits = (*text == '-' || *text == '+') ? text + 1 : text;
    // Refuses a lone sign, blanks and trailing text, which strtoll would let through: "-5" passes,
    // "5x" and " 5" do not.
    if (!*digits || strspn(digits, "0123456789") != strlen(digits)) return -EINVAL;
    errno = 0;
    const long long parsed = strtoll(text, nullptr, 10);
    if (errno == ERANGE) return -ERANGE;
    *value = parsed;
    return 0;
}

int Trevik_Cgi_Get_Integer_Param(const char* name, int* value) {
    long long parsed = 0;
    const int rc = Cgi_Parse_Decimal(Trevik_Cgi_Get_Param(name), &parsed);
    if (rc != 0 || !value) return rc != 0 ? rc : -EINVAL;
    // 2147483648 fits long long but not a 32-bit int, so it ends here with *value untouched.
    if (parsed < INT_MIN || parsed > INT_MAX) return -ERANGE;
    *value = static_cast<int>(parsed);
    return 0;
}

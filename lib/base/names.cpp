/*
 * Builds and recognises file names for conflicting copies, and brings names to a common form for
 * comparison. GetConflictName and IsConflictNameOf must change together: both start from
 * StripFileName, split at the last dot and rely on the same pattern between stem and extension.
 * The Unicode functions take a short way for plain ASCII and fall back, with a log entry, when the
 * bytes are not valid UTF-8.
 */
#include "base/names.h"

#include <glib.h>

#include <ctime>
#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "base/strprintf.h"

namespace {

struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFree>;

bool HasHighByte(const std::string& text) {
    // Read as unsigned, since a signed char would never compare as 0x80 or more.
    for (unsigned char byte : text) {
        if (byte >= 0x80) return true;
    }
    return false;
}

std::string AsciiLower(std::string text) {
    for (char& byte : text) {
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    }
    return text;
}

}  // namespace

// Swaps byte for byte, so the length stays the same and multi-byte UTF-8 characters are untouched:
// a:b?.txt becomes a_b_.txt.
std::string StripFileName(std::string name) {
    for (char& c : name) {
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '/':
            case '\\':
            case '|':
            case '?':
            case '*':
                c = '_';
                break;
            default:
                break;
        }
    }
    return name;
}

// With n = 2, a.b.txt becomes a.b_Y-M-D_conflict (2).txt, where Y-M-D is the local day without
// padding zeros. With n = 0 the name is only stripped.
std::string GetConflictName(std::string name, int n) {
    std::string stripped = StripFileName(std::move(name));
    if (n == 0) return stripped;
    time_t now = ClockTime();
    struct tm local = {};
    localtime_r(&now, &local);
    int year = local.tm_year + 1900;
    int month = local.tm_mon + 1;
    int day = local.tm_mday;
    auto dot = stripped.rfind('.');
    if (dot == std::string::npos) {
        return StrPrintf("%s_%d-%d-%d_conflict (%d)", stripped.c_str(), year, month, day, n);
    }
    return StrPrintf("%s_%d-%d-%d_conflict (%d).%s", stripped.substr(0, dot).c_str(), year, month,
                     day, n, stripped.substr(dot + 1).c_str());
}

namespace {

// Consumes one or more digits of `text` at `at`.
bool SkipDigits(const std::string& text, size_t& at) {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
}

// Moves on only after a match, so the position never passes the end of the text, where compare
// would throw.
bool SkipText(const std::string& text, size_t& at, const std::string& expected) {
    if (text.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
}

}  // namespace

bool IsConflictNameOf(const std::string& name, const std::string& original) {
    const std::string stripped = StripFileName(original);
    const size_t dot = stripped.rfind('.');
    const std::string stem = dot == std::string::npos ? stripped : stripped.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : stripped.substr(dot);
    // Must precede the subtractions below, which would wrap around for a name shorter than the
    // extension. It also turns away the stripped original itself.
    if (name.size() <= stem.size() + ext.size()) return false;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string middle = name.substr(0, name.size() - ext.size());
    size_t at = 0;
    // Each step starts where the last one stopped, and the final test refuses leftover text.
    // Digits are not checked as a calendar day.
    return SkipText(middle, at, stem + "_") && SkipDigits(middle, at) &&
           SkipText(middle, at, "-") && SkipDigits(middle, at) && SkipText(middle, at, "-") &&
           SkipDigits(middle, at) && SkipText(middle, at, "_conflict (") &&
           SkipDigits(middle, at) && SkipText(middle, at, ")") && at == middle.size();
}

// Cuts at the last dot only: a.tar.gz gives a.tar, and a name whose sole dot comes first gives an
// empty string.
std::string GetFileNameWithoutExt(std::string name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsNFCRequiredCloud(const std::string& type) {
    return type == "dropbox" || type == "onedrive";
}

bool IsCaseInsensitiveCloud(const std::string& type) {
    return type == "dropbox" || type == "onedrive" || type == "lumora";
}

std::string Normalize_To_NFC(const std::string& text) {
    // ASCII text is already in NFC, so it needs no GLib call.
    if (text.empty() || !HasHighByte(text)) return text;
    if (!g_utf8_validate(text.c_str(), -1, nullptr)) {
        LogPrintf("Warning: Invalid UTF-8 sequence, fallback to raw: %s\n", text.c_str());
        return text;
    }
    GText normalized(g_utf8_normalize(text.c_str(), -1, G_NORMALIZE_NFC));
    return normalized ? std::string(normalized.get()) : text;
}

std::string Casefold_UTF8(const std::string& text) {
    if (text.empty()) return text;
    if (!HasHighByte(text)) return AsciiLower(text);
    if (!g_utf8_validate(text.c_str(), -1, nullptr)) {
        LogPrintf("Warning: Invalid UTF-8 sequence in Casefold_UTF8, fallback to ASCII lower: %s\n",
                  text.c_str());
        return AsciiLower(text);
    }
    // Folding can change the length, as ß becomes ss, and does not normalise: composed and
    // decomposed forms of a letter stay different.
    GText folded(g_utf8_casefold(text.c_str(), -1));
    return folded ? std::string(folded.get()) : text;
}

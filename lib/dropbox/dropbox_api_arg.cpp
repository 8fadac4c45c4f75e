#include "dropbox/dropbox_api_arg.h"

#include <cstdint>

#include "base/strprintf.h"
#include "base/throw.h"

namespace {

// The character whose UTF-8 form starts at `text[at]`, with `at` moved past it; -1 for an
// ill-formed sequence (a stray continuation byte, a cut or overlong form, a surrogate, or a
// value above U+10FFFF).
int32_t NextCharacter(const std::string& text, size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    int length = 0;
    int32_t value = 0;
    int32_t least = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - at < static_cast<size_t>(length)) return -1;
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return -1;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    at += length;
    return value;
}

}  // namespace

std::string HeaderSafeJson(const std::string& json) {
    std::string safe;
    safe.reserve(json.size());
    for (size_t at = 0; at < json.size();) {
        const int32_t character = NextCharacter(json, at);
        if (character < 0) THROW_RUNTIME_ERROR("Dropbox-API-Arg: the text is not UTF-8.");
        if (character < 0x7F) {
            safe += static_cast<char>(character);
        } else if (character <= 0xFFFF) {
            safe += StrPrintf("\\u%04x", static_cast<unsigned>(character));
        } else {
            const int32_t above = character - 0x10000;
            safe += StrPrintf("\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (above >> 10)),
                              static_cast<unsigned>(0xDC00 + (above & 0x3FF)));
        }
    }
    return safe;
}

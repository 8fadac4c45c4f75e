#include "dropbox/dropbox_api_arg.h"

#include <glib.h>

#include "base/strprintf.h"
#include "base/throw.h"

std::string HeaderSafeJson(const std::string& json) {
    // Embedded NULs are refused as well: JSON text escapes them.
    if (!g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) {
        THROW_RUNTIME_ERROR("Dropbox-API-Arg: the text is not UTF-8.");
    }
    std::string safe;
    safe.reserve(json.size());
    const char* const end = json.data() + json.size();
    for (const char* at = json.data(); at < end; at = g_utf8_next_char(at)) {
        const gunichar character = g_utf8_get_char(at);
        if (character < 0x7F) {
            safe += static_cast<char>(character);
        } else if (character <= 0xFFFF) {
            safe += StrPrintf("\\u%04x", static_cast<unsigned>(character));
        } else {
            const gunichar above = character - 0x10000;
            safe += StrPrintf("\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (above >> 10)),
                              static_cast<unsigned>(0xDC00 + (above & 0x3FF)));
        }
    }
    return safe;
}

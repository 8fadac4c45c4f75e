#include "storage/text_name.h"

#include <glib.h>

#include <memory>

#include "base/throw.h"
#include "storage/file_system.h"

void RequireTextName(const std::string& name) {
    if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return;
    // Shown with its bad bytes replaced: the log and the error text stay text.
    std::unique_ptr<gchar, decltype(&g_free)> shown(
        g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())), &g_free);
    THROW_SYSTEM_ERROR_MSG(
        kNameRefused,
        std::string("name not allowed by the service (not UTF-8 text): ") + shown.get());
}

/*
 * Starts GStreamer on the first call and remembers the outcome for later ones.
 */
#include "rtc_gst_glue.h"

#include <mutex>
#include <string>

#include "base/throw.h"

namespace rtc {

void EnsureGstreamer() {
    static std::once_flag once;
    static std::string strError;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            strError = error != nullptr ? error->message : "GStreamer cannot start";
            g_clear_error(&error);
        }
    });
    // A failed start is not retried: later calls raise the same text again.
    if (!strError.empty()) THROW_RUNTIME_ERROR(strError);
}

}  // namespace rtc

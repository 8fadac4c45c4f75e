/*
 * Converts between epoch seconds and UTC text; 0 gives "1970-01-01T00:00:00Z".
 */
#include "base/timetext.h"

#include <ctime>

std::string TimeToString(long long seconds) {
    time_t value = static_cast<time_t>(seconds);
    struct tm fields;
    if (!gmtime_r(&value, &fields)) return "";
    char buffer[64] = {};
    strftime(buffer, sizeof(buffer), "%FT%TZ", &fields);
    return buffer;
}

long StringtoTime(const std::string& text) {
    // Zeroed because strptime leaves the fields it does not reach untouched.
    struct tm fields = {};
    strptime(text.c_str(), "%FT%TZ", &fields);
    return static_cast<long>(timegm(&fields));
}

/*
 * Lets vasprintf allocate a buffer of the needed size and copies it into a string.
 */
#include "base/strprintf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/throw.h"

std::string StrPrintf(const char* format, ...) {
    char* buffer = nullptr;
    va_list args;
    va_start(args, format);
    // Cleared first, so that a nonzero value after a failure stems from this call.
    errno = 0;
    int length = vasprintf(&buffer, format, args);
    va_end(args);
    if (length < 0) {
        if (errno != 0) THROW_SYSTEM_ERROR_MSG(errno, "vasprintf");
        THROW_RUNTIME_ERROR("vasprintf");
    }
    std::unique_ptr<char, decltype(&free)> owned(buffer, &free);
    return std::string(owned.get());
}

#pragma once
// Raising with the "Throw" log entry that announces every raise. The macros capture the
// raise site, so the entry names the file and line where the error was raised.

#include <string>
#include <system_error>

#include "base/log.h"

[[noreturn]] void ThrowRuntimeErrorAt(const char* file, int line, const std::string& message);
// "Throw system_error %d %s": a code only; the text is the system's description.
[[noreturn]] void ThrowSystemErrorAt(const char* file, int line, int code,
                                     const std::error_category& category);
// "Throw system_error %s": a code and a message.
[[noreturn]] void ThrowSystemErrorMsgAt(const char* file, int line, int code,
                                        const std::string& message,
                                        const std::error_category& category);

#define THROW_RUNTIME_ERROR(message) ThrowRuntimeErrorAt(__FILE__, __LINE__, (message))
#define THROW_SYSTEM_ERROR(code) \
    ThrowSystemErrorAt(__FILE__, __LINE__, (code), std::system_category())
#define THROW_SYSTEM_ERROR_MSG(code, message) \
    ThrowSystemErrorMsgAt(__FILE__, __LINE__, (code), (message), std::system_category())
// Code 4 (a local-socket read that timed out) travels in the generic category.
#define THROW_GENERIC_ERROR_MSG(code, message) \
    ThrowSystemErrorMsgAt(__FILE__, __LINE__, (code), (message), std::generic_category())

// For the system's own exception classes: logs the given entry, then raises `exception`.
#define THROW_LOGGED(exception, ...) \
    do {                             \
        LogPrintf(__VA_ARGS__);      \
        throw exception;             \
    } while (0)

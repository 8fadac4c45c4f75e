/*
 * Logs each error with the caller's file and line before raising it, so the entry exists even when
 * the exception is caught.
 */
#include "base/throw.h"

#include <cstring>
#include <stdexcept>

void ThrowRuntimeErrorAt(const char* file, int line, const std::string& message) {
    LogPrintfAt(file, line, "Throw %s\n", message.c_str());
    throw std::runtime_error(message);
}

void ThrowSystemErrorAt(const char* file, int line, int code, const std::error_category& category) {
    // The logged text comes from strerror whatever `category` is; the exception takes its own from
    // `category`.
    LogPrintfAt(file, line, "Throw system_error %d %s\n", code, strerror(code));
    throw std::system_error(code, category);
}

void ThrowSystemErrorMsgAt(const char* file, int line, int code, const std::string& message,
                           const std::error_category& category) {
    LogPrintfAt(file, line, "Throw system_error %s\n", message.c_str());
    throw std::system_error(code, category, message);
}

#pragma once
// What a call raised, as one line that a test compares: "AuthFailed: ", "HttpException: ",
// "system_error <code>: ", "runtime_error: " and the text, or "no error". The system's words
// for a code, which the library appends to a system_error's text, are left out.

#include <functional>
#include <string>

std::string ErrorText(const std::function<void()>& call);

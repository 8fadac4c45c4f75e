#pragma once
// The argument of a content request travels in the "Dropbox-API-Arg" header, which the
// service reads as ASCII only: a name with any other character would be refused there, while
// the same name in an RPC body travels as plain UTF-8.

#include <string>

// `json` (UTF-8 JSON text) with DEL and every character above it written as a "\uXXXX"
// escape, a surrogate pair above U+FFFF, so the text holds only bytes below 0x7F. Text that
// is not well-formed UTF-8 names nothing the service could store: std::runtime_error.
std::string HeaderSafeJson(const std::string& json);

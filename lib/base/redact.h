#pragma once
// The one redaction helper: every copy of a URL, query string, form, header block or JSON
// text that goes to a log or an error text passes through it first. What is sent or
// returned is never redacted.

#include <string>

// Replaces the values of secret-bearing keys (tokens, client secrets, authorisation codes,
// passwords, session ids) in "key=value" pairs and JSON members, and the value of
// Authorization and Cookie headers, by "***".
std::string Redact_Secrets(const std::string& text);

#pragma once
// Base64 text (standard alphabet, "=" padding, no line break) through OpenSSL's filter.

#include <string>

// Never raises.
std::string Base64Encode(const unsigned char* data, unsigned long length);

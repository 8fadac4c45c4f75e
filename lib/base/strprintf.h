#pragma once

#include <string>

// printf-style formatting into a string of exactly the needed size.
std::string StrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

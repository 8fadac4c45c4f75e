#pragma once
// Times as the services write them: UTC "%FT%TZ".

#include <string>

std::string TimeToString(long long seconds);
// Parses as far as the text matches; fractions and offsets are ignored, never an error.
long StringtoTime(const std::string& text);

#pragma once
// The wait that a "Retry-After" header asks for. HTTP allows two forms: a number of seconds,
// and a date after which to retry. A server's header is outside input, so reading it never
// raises: text that is neither form, or a wait too long to count in an int, is as if the
// header were absent.

#include <optional>
#include <string_view>

// Seconds to wait, at least 0: delta seconds as they stand, or an HTTP date (any of the
// three forms that recipients accept) less the clock seam's now. Blanks around the value
// are ignored. Empty when the value cannot be read.
std::optional<int> ParseRetryAfter(std::string_view value) noexcept;

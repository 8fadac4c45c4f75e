#pragma once
// Large upload sources that cost no disk: sparse files whose every MiB starts with a word
// naming its offset, and whose last byte is set, so that a piece placed at the wrong offset
// or a lost tail changes the content's hash.

#include <cstdint>
#include <string>

// Writes such a file of `size` bytes at `path` (made afresh) and returns the path.
std::string WriteMarkedSparseFile(const std::string& path, int64_t size);

#pragma once
// The byte stream that layer peers send in tests and benchmarks: every byte depends on its
// offset, so a lost, doubled or reordered message shows, and both ends can check it without
// keeping it.

#include <cstddef>
#include <cstdint>

inline std::byte PatternByte(uint64_t offset) {
    return std::byte(uint8_t(offset ^ (offset >> 9) ^ (offset >> 17)));
}

inline void FillPattern(std::byte* data, size_t size, uint64_t offset) {
    for (size_t i = 0; i < size; ++i) data[i] = PatternByte(offset + i);
}

// The offset of the first byte in `data` that is not the pattern's, or `size` when all are.
inline size_t FirstMismatch(const std::byte* data, size_t size, uint64_t offset) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != PatternByte(offset + i)) return i;
    }
    return size;
}

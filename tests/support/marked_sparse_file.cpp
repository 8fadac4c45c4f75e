#include "marked_sparse_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/autofd.h"

std::string WriteMarkedSparseFile(const std::string& path, int64_t size) {
    AutoFD fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_GE(fd.fd, 0) << path;
    EXPECT_EQ(ftruncate(fd.fd, size), 0);
    for (int64_t offset = 0; offset < size; offset += 1048576) {
        const uint64_t word = static_cast<uint64_t>(offset) * 2654435761ULL + 17;
        const size_t length = static_cast<size_t>(std::min<int64_t>(8, size - offset));
        EXPECT_EQ(pwrite(fd.fd, &word, length, offset), static_cast<ssize_t>(length));
    }
    if (size > 0) {
        EXPECT_EQ(pwrite(fd.fd, "!", 1, size - 1), 1);
    }
    return path;
}

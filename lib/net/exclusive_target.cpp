/*
 * Makes uniquely named files inside a folder held by descriptor and recognises such names later. A
 * caller opens the folder, or brings its own descriptor, and CreateExclusiveTarget tries random
 * suffixes there until an exclusive create succeeds. The suffix form that RandomSuffix writes and
 * IsExclusiveTargetName tests must stay the same.
 */
#include "net/exclusive_target.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/log.h"
#include "base/throw.h"

namespace {

// Names are guessed again only when one is taken, which a random suffix makes rare.
constexpr int kAttempts = 100;
constexpr size_t kSuffixLength = 16;

std::string RandomSuffix() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
        THROW_SYSTEM_ERROR(errno != 0 ? errno : EIO);
    }
    // Sixteen hex digits hold all 64 bits, zero-padded so that the length is fixed; one more byte
    // takes the terminator.
    char text[kSuffixLength + 1];
    snprintf(text, sizeof(text), "%016" PRIx64, value);
    return text;
}

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

int OpenTargetFolder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because logging may change errno.
        const int code = errno;
        LogPrintf("Target folder %s\n", path.c_str());
        THROW_SYSTEM_ERROR(code);
    }
    return fd;
}

std::string CreateExclusiveTarget(int folderFD, const std::string& prefix, AutoFD& fd) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string name = prefix + RandomSuffix();
        const int created =
            openat(folderFD, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   kNewFileMode);
        if (created >= 0) {
            // What `fd` held before is given up only once the new file exists.
            fd.Close();
            fd.fd = created;
            return name;
        }
        // Only a taken name is worth another guess; other errors would come back each time.
        if (errno != EEXIST) {
            const int code = errno;
            LogPrintf("Target %s\n", name.c_str());
            THROW_SYSTEM_ERROR(code);
        }
    }
    THROW_SYSTEM_ERROR(EEXIST);
}

bool IsExclusiveTargetName(const std::string& name) {
    // The name must be longer than the suffix, so sixteen bare hex digits do not count.
    if (name.size() <= kSuffixLength) return false;
    for (size_t i = name.size() - kSuffixLength; i < name.size(); ++i) {
        if (!IsLowerHex(name[i])) return false;
    }
    return true;
}

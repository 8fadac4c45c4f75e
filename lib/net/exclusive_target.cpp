#include "net/exclusive_target.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/paths.h"
#include "base/throw.h"

namespace {

// Names are guessed again only when one is taken, which a random suffix makes rare.
constexpr int kAttempts = 100;

std::string RandomSuffix() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
        THROW_SYSTEM_ERROR(errno != 0 ? errno : EIO);
    }
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, value);
    return text;
}

}  // namespace

std::string CreateExclusiveTarget(const std::string& folder, const std::string& prefix,
                                  AutoFD& fd) {
    AutoFD dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        const int code = errno;
        LogPrintf("Target folder %s\n", folder.c_str());
        THROW_SYSTEM_ERROR(code);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string name = prefix + RandomSuffix();
        const int created = openat(dir.fd, name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (created >= 0) {
            fd.Close();
            fd.fd = created;
            return Path_Join(folder, name);
        }
        if (errno != EEXIST) {
            const int code = errno;
            LogPrintf("Target %s in %s\n", name.c_str(), folder.c_str());
            THROW_SYSTEM_ERROR(code);
        }
    }
    THROW_SYSTEM_ERROR(EEXIST);
}

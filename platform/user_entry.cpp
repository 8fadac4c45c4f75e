/*
 * Wraps the re-entrant passwd calls and getgrouplist, retrying with a larger buffer when the first
 * is too small.
 */
#include "platform/user_entry.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t kDefaultBuffer = 16384;
constexpr size_t kLargestBuffer = 1 << 20;

template <typename Key, typename Reader>
int LookUp(Key key, UserEntry& entry, Reader lookUp) {
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    entry.storage.assign(hint > 0 ? static_cast<size_t>(hint) : kDefaultBuffer, '\0');
    for (;;) {
        struct passwd* found = nullptr;
        const int rc =
            lookUp(key, &entry.record, entry.storage.data(), entry.storage.size(), &found);
        // ERANGE means the strings did not fit. From 16384 bytes, six doublings reach the limit of
        // 1048576; after that ERANGE goes to the caller.
        if (rc == ERANGE && entry.storage.size() < kLargestBuffer) {
            entry.storage.resize(entry.storage.size() * 2);
            continue;
        }
        if (rc != 0) return rc;
        // The call reports a missing user as success with a null result.
        return found ? 0 : ENOENT;
    }
}

}  // namespace

int Look_Up_User(const char* name, UserEntry& entry) {
    if (!name) return ENOENT;
    return LookUp(name, entry, getpwnam_r);
}

int Look_Up_User(uid_t uid, UserEntry& entry) {
    return LookUp(uid, entry, getpwuid_r);
}

std::vector<gid_t> User_Groups(const char* name, gid_t gid) {
    int count = 32;
    std::vector<gid_t> groups(count);
    for (int attempt = 0; name && attempt < 4; ++attempt) {
        int wanted = count;
        // When the array is too small, wanted receives the number needed: with 40 groups the first
        // pass fails at 32 and the second fits.
        if (getgrouplist(name, gid, groups.data(), &wanted) >= 0) {
            groups.resize(wanted);
            return groups;
        }
        // Without a larger count, another try would fail the same way.
        if (wanted <= count) break;
        count = wanted;
        groups.resize(count);
    }
    return {gid};
}

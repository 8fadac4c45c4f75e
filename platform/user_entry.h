#pragma once
// Look-ups in the passwd and group databases. The re-entrant forms need a buffer for the
// entry's strings; it starts at the size the system suggests and grows until the entry fits.

#include <pwd.h>
#include <sys/types.h>

#include <vector>

// One passwd entry together with the storage its strings point into.
struct UserEntry {
    UserEntry() = default;
    UserEntry(const UserEntry&) = delete;
    UserEntry& operator=(const UserEntry&) = delete;

    struct passwd record {};
    std::vector<char> storage;
};

// 0 with `entry` filled, ENOENT when there is no such user, otherwise the look-up's errno.
int Look_Up_User(const char* name, UserEntry& entry);
int Look_Up_User(uid_t uid, UserEntry& entry);

// The groups a process of user `name` carries: its primary group `gid` and its supplementary
// groups. Only `gid` when the list cannot be had, so that a caller that switches to the user
// never keeps groups of its own.
std::vector<gid_t> User_Groups(const char* name, gid_t gid);

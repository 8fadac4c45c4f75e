#pragma once
// What a folder tree holds, entry by entry, so that a test can tell whether anything in it
// was created, removed, rewritten, given away or re-moded by the code under test.

#include <sys/types.h>

#include <map>
#include <string>

struct TreeEntry {
    char cType = '?';  // 'd' folder, 'f' regular file, 'l' symbolic link, 's' socket, '?' other
    mode_t mode = 0;   // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    std::string strContent;  // a file's bytes or a link's target

    bool operator==(const TreeEntry&) const = default;
};

// Paths relative to the root ("." for the root itself) to what they are.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Walks `root` without following any symbolic link, the root included.
TreeSnapshot SnapshotTree(const std::string& root);

// One line per path that differs ("added", "removed", or "changed" with what changed);
// empty when the two are the same.
std::string TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after);

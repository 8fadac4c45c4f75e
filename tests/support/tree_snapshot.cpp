/*
 * Records a folder tree as a map from relative path to type, permissions, owner and content, and
 * reports how two such records differ. Walk fills the map recursively, and TreeChanges compares
 * two finished maps without touching the disk. Identical trees give an empty text, so a test can
 * compare the result with "".
 */
#include "tree_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

// Kinds without a letter of their own, such as pipes and devices, become '?'; their mode and owner
// are still recorded, but no content.
char TypeOf(mode_t mode) {
    if (S_ISDIR(mode)) return 'd';
    if (S_ISREG(mode)) return 'f';
    if (S_ISLNK(mode)) return 'l';
    if (S_ISSOCK(mode)) return 's';
    return '?';
}

// The root itself is stored under ".", and its children drop that prefix: "a", then "a/b", not
// "./a/b".
void Walk(const std::string& root, const std::string& relative, TreeSnapshot& snapshot) {
    const std::string path = relative == "." ? root : root + "/" + relative;
    struct stat st;
    // lstat describes a symbolic link itself, so a dangling link is recorded without an error and
    // a link to a folder is not entered, which also rules out loops through links.
    if (lstat(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "lstat " + path);
    }
    TreeEntry entry;
    entry.cType = TypeOf(st.st_mode);
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type
    // bits.
    entry.mode = st.st_mode & 07777;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    if (entry.cType == 'f') {
        std::ifstream in(path, std::ios::binary);
        entry.strContent.assign(std::istreambuf_iterator<char>(in), {});
    } else if (entry.cType == 'l') {
        // A link's content is its target text, so pointing it elsewhere counts as a content
        // change.
        entry.strContent = std::filesystem::read_symlink(path).string();
    }
    snapshot[relative] = entry;
    if (entry.cType != 'd') return;
    for (const auto& child : std::filesystem::directory_iterator(path)) {
        const std::string name = child.path().filename().string();
        Walk(root, relative == "." ? name : relative + "/" + name, snapshot);
    }
}

std::string Describe(const TreeEntry& was, const TreeEntry& now) {
    std::ostringstream text;
    if (was.cType != now.cType) text << " type " << was.cType << " -> " << now.cType;
    // The octal setting stays on the stream, which is why the owner part switches back to decimal.
    // A change from 0644 to 0600 reads " mode 644 -> 600".
    if (was.mode != now.mode) text << std::oct << " mode " << was.mode << " -> " << now.mode;
    if (was.uid != now.uid || was.gid != now.gid) {
        text << std::dec << " owner " << was.uid << ":" << was.gid << " -> " << now.uid << ":"
             << now.gid;
    }
    if (was.strContent != now.strContent) text << " content";
    return text.str();
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string& root) {
    TreeSnapshot snapshot;
    Walk(root, ".", snapshot);
    return snapshot;
}

std::string TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::string changes;
    // This pass finds removals and changes, and the next one finds additions. A renamed file
    // therefore appears as "removed" under its old path and "added" under the new one.
    for (const auto& [path, entry] : before) {
        auto now = after.find(path);
        if (now == after.end()) {
            changes += "removed " + path + "\n";
        } else if (!(now->second == entry)) {
            changes += "changed " + path + ":" + Describe(entry, now->second) + "\n";
        }
    }
    for (const auto& [path, entry] : after) {
        if (!before.count(path)) {
            changes += "added " + path + " owned by " + std::to_string(entry.uid) + ":" +
                       std::to_string(entry.gid) + "\n";
        }
    }
    return changes;
}

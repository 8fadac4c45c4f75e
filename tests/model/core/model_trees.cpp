/*
 * Reads the local and the remote side into trees of one shape, so that the two can be compared
 * path by path. Keys start with a slash and are relative to the synced root, which has no entry
 * itself. The local walk reads the disk, the remote one the in-memory file system, and both
 * recurse into a folder after entering it. The path helpers work on the same form of path.
 */
#include "model_trees.h"

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

constexpr const char* kTempPrefix = ".@tarnwell_temp_";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WalkLocal(const std::string& root, const std::string& path, ModelTree& tree) {
    DIR* dir = opendir((root + path).c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The prefix is skipped only directly under the root, where path is still empty; deeper
        // down such a name is kept.
        if (path.empty() && name.rfind(kTempPrefix, 0) == 0) continue;
        names.push_back(name);
    }
    // The names are gathered first so that the stream is closed before the recursion, which then
    // holds no descriptor per level.
    closedir(dir);
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st {};
        // An entry that went after the listing is left out. As lstat does not follow links, a link
        // to a folder is not descended into.
        if (lstat((root + child).c_str(), &st) != 0) continue;
        ModelNode node;
        node.i64MTime = st.st_mtim.tv_sec;
        if (S_ISDIR(st.st_mode)) {
            node.bFolder = true;
            tree[child] = node;
            WalkLocal(root, child, tree);
        } else {
            node.strContent = ReadAll(root + child);
            tree[child] = node;
        }
    }
}

void WalkRemote(MemoryFileSystem& memory, const std::string& id, const std::string& path,
                ModelTree& tree) {
    std::unique_ptr<FileList> list = memory.ListFolder(id);
    while (list->HasMore()) {
        while (list->HasNext()) {
            std::unique_ptr<FileInfo> entry = list->Next();
            const std::string child = path + "/" + entry->GetName();
            // The listing gives the name and id; type, content and time come from this separate
            // lookup.
            const MemoryFileSystem::Entry stored = memory.Lookup(entry->GetID());
            ModelNode node;
            node.bFolder = stored.iType == FileInfo::Folder;
            node.strContent = stored.strContent;
            node.i64MTime = stored.i64ModifiedTime;
            tree[child] = node;
            if (node.bFolder) WalkRemote(memory, entry->GetID(), child, tree);
        }
    }
}

}  // namespace

ModelTree LocalTree(const std::string& root) {
    ModelTree tree;
    WalkLocal(root, "", tree);
    return tree;
}

ModelTree RemoteTree(MemoryFileSystem& memory, const std::string& rootId) {
    // The engine may remove a folder while the walk is between two listings: walk again
    // until one walk sees a whole tree.
    for (int attempt = 0;; ++attempt) {
        // Each attempt starts with an empty tree, so nothing of a broken-off walk remains.
        ModelTree tree;
        if (memory.Lookup(rootId).bDeleted) return tree;
        try {
            WalkRemote(memory, rootId, "", tree);
            return tree;
        } catch (const std::system_error& e) {
            // Only ENOENT leads to another walk, and the 101st such failure is passed on.
            if (e.code().value() != ENOENT || attempt >= 100) throw;
        }
    }
}

// Climbs from the entry to the root, putting each name in front: "/b.txt" becomes "/docs/b.txt".
// The root itself gives "/", a deleted link in the chain or a top other than rootId gives "".
std::string RemotePathOf(const MemoryFileSystem& memory, const std::string& rootId,
                         const std::string& id) {
    std::string path;
    for (std::string current = id; current != rootId;) {
        const MemoryFileSystem::Entry entry = memory.Lookup(current);
        if (entry.bDeleted || entry.strParent.empty()) return "";
        path = "/" + entry.strName + path;
        current = entry.strParent;
    }
    return path.empty() ? "/" : path;
}

bool WithinPath(const std::string& path, const std::string& top) {
    if (top == "/") return true;
    // The slash check keeps siblings apart: "/a/b" is within "/a", "/ab" is not.
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == '/');
}

ModelTree Subtree(const ModelTree& tree, const std::string& top) {
    ModelTree result;
    for (const auto& [path, node] : tree) {
        if (WithinPath(path, top)) result.emplace(path, node);
    }
    return result;
}

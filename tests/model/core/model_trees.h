#pragma once
// Both sides of a model run as plain trees: every entry below a task's root by its task path,
// with its kind, content and modification time, read straight from the local folder and
// from the in-memory side (no fault of the in-memory side fires for these reads).

#include <cstdint>
#include <map>
#include <string>

#include "support/memory_file_system.h"

struct ModelNode {
    bool bFolder = false;
    std::string strContent;
    int64_t i64MTime = 0;
};

// Task path ("/a/b") to entry; the root itself is not listed.
using ModelTree = std::map<std::string, ModelNode>;

// The local tree below `root`, leaving out the engine's temporary folders at the top.
ModelTree LocalTree(const std::string& root);
// The live tree below the in-memory folder `rootId`.
ModelTree RemoteTree(MemoryFileSystem& memory, const std::string& rootId);
// The task path of an in-memory entry, or "" when it does not lie below `rootId`.
std::string RemotePathOf(const MemoryFileSystem& memory, const std::string& rootId,
                         const std::string& id);
// `path` itself or an entry below it.
bool WithinPath(const std::string& path, const std::string& top);
// The entries of `tree` at or below `top`.
ModelTree Subtree(const ModelTree& tree, const std::string& top);

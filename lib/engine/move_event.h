#pragma once
// The word the event log gives a move: a rename keeps the entry in its folder.

#include <string>

#include "base/paths.h"

inline std::string MoveEventType(const std::string& sourcePath, const std::string& targetPath) {
    return Dirname(sourcePath) == Dirname(targetPath) ? "rename" : "move";
}

#pragma once
// The settings files of a folder that match a pattern: the connection list, a connection's
// tasks and failed lists, and the files of one task.

#include <string>
#include <vector>

// Paths under `folder` matching the glob `pattern` (which may hold "/"), sorted in byte order.
// The folder is taken as it is written, so a home folder whose name holds "*", "?" or "["
// matches nothing but itself. No match, a missing folder or an unreadable one give an empty
// list.
std::vector<std::string> GlobPaths(const std::string& folder, const std::string& pattern);

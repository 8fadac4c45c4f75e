#pragma once
// Folders that a task's local root may not lie in, whatever path or link led there: the
// user's settings folder, where the daemon writes its own log, index and tokens (a task
// syncing it would upload them and feed on its own log lines), and a share's recycle bin.

#include <string>

// Why the folder at `realRoot` (an absolute path with every link resolved) may not be a
// local root of `user`'s task, or "" when it may. A folder that merely holds one of them,
// such as the home folder, may: the local side never lists them.
std::string RefusedLocalRootReason(const std::string& realRoot, const std::string& user);

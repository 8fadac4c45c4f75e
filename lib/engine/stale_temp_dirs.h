#pragma once
// Temporary folders of sync tasks that a daemon killed during transfers left in a local
// root: ".@tarnwell_temp_<pid>" or ".@tarnwell_temp_<pid>_<i>", holding partial downloads.

#include <string>

// Removes those in `localRoot` that are real folders (not links) of this process's user
// whose pid does not run this program (the process ended, or the pid now runs something
// else). Nothing else in the root is touched; failures are logged and left.
void RemoveStaleTempDirs(const std::string& localRoot);

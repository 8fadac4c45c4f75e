#pragma once
// SQLite's quick check of a task index file, on a connection of its own: it reads every page,
// seconds on a large index, and shares no lock with the task's own connection meanwhile.

#include <functional>
#include <string>

// The damage that the quick check of the index file at `path` finds, in SQLite's words as
// IndexDamage gives them ("database disk image is malformed (<first finding>)", "file is not
// a database"); "" when it finds none or no file is there yet. `bGoOn` is asked now and then
// while the check runs: once it says no, the check ends with an error that is not damage.
// Any other failure to check is raised.
std::string QuickCheckIndexFile(const std::string& path, const std::function<bool()>& bGoOn);

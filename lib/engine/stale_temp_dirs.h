#pragma once
// Temporary folders of sync tasks that a daemon killed during transfers left in a local
// root: ".@tarnwell_temp_<pid>" or ".@tarnwell_temp_<pid>_<i>", holding partial downloads.

// Clears those in the root open at `rootFD` that are folders (not links) of this process's
// user with mode 0700 and whose pid does not run this program (the process ended, or the pid
// now runs something else): their partial downloads go, then the folder when that leaves it
// empty. Nothing else is removed; failures are logged and left.
void RemoveStaleTempDirs(int rootFD);

#pragma once
// Folder times of the model's local tree on the clock in force. The kernel stamps a folder
// with the real time whenever an entry comes or goes in it, and whole seconds of real time
// fall at other points of every run, while the engine compares folder times with its own
// clock; each folder the kernel stamped since the last call takes the clock's file time
// instead.
// A kernel's time has nanoseconds; a time set here has none, so that a folder set here and
// not changed since keeps its time.

#include <string>

// Every folder at or below `root` (the engine's own hidden temporary folders aside) that the
// kernel stamped takes the clock's current file time.
void RestampFolders(const std::string& root);

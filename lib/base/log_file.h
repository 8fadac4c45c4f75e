#pragma once
// The log file of a program that keeps one (the daemon, the device-address manager).

#include <string>

// Opens `path` for the process log, truncated, and makes it the log file. The file is not
// followed through a link (it lies in a folder its user controls) and is not passed on to
// the programs the process starts. Returns its descriptor, or -1 when it cannot be opened:
// then the log goes to standard error alone.
int OpenLogFile(const std::string& path);

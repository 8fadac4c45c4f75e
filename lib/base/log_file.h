#pragma once
// The log file of a program that keeps one (the daemon, the device-address manager, the
// tunnel), bounded by the process log's rewind.

#include <sys/types.h>

#include <string>

// Opens `path` for a log, truncated: created with `mode`, and a file already there is given
// `mode` too, so a log that an older version left readable to others does not stay so (one
// whose mode cannot be set is not used). The file is not followed through a link (it lies in
// a folder its user controls) and is not passed on to the programs the process starts.
// Returns its descriptor, or -1.
int OpenLogDescriptor(const std::string& path, mode_t mode);

// Opens `path` as OpenLogDescriptor does and makes it the log file. Returns its descriptor,
// or -1 when it cannot be opened: then the log goes to standard error alone.
int OpenLogFile(const std::string& path, mode_t mode);

// Makes standard error the log file when it is a regular file (navix_manager gives each tunnel
// its log file so): each entry is then written to it once and the file is rewound at the same
// bound. Returns whether it was one.
bool KeepLogOnStandardError();

#pragma once
// The process log: one free-text trace per process, to standard error and, when the
// program opened one, to a self-rewinding log file.

#include <cstdio>
#include <mutex>

// The log file, or null. Only the main functions of the daemon, the device-address manager
// and the tunnel set it, once, at start; entries read it under log_mutex. It may be standard
// error itself (the tunnel's, when that is a file).
extern FILE* pLogFile;
// Held for the whole of every entry; always the last lock taken.
extern std::recursive_mutex log_mutex;

// The file position past which the log file is rewound to its start.
inline constexpr long kLogFileBound = 52428800;

// Writes one entry for the call site at `file`:`line`. Never raises.
void LogPrintfAt(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define LogPrintf(...) LogPrintfAt(__FILE__, __LINE__, __VA_ARGS__)

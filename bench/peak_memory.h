#pragma once
// This process's own peak resident memory. getrusage's ru_maxrss is no use here: it keeps
// the peak from before exec, so a benchmark started from a large process reports that
// process's figure. VmHWM in /proc/self/status belongs to this program alone.

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The figure of `key` ("VmHWM:") in /proc/self/status in KiB, or -1 when /proc is not there.
inline long StatusKiB(const char* key) {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    long kib = -1;
    char line[256];
    const size_t length = strlen(key);
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, key, length) == 0) {
            kib = strtol(line + length, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return kib;
}

inline long PeakMemoryKiB() {
    return StatusKiB("VmHWM:");
}

// The resident memory now.
inline long ResidentMemoryKiB() {
    return StatusKiB("VmRSS:");
}

#pragma once
// This process's own peak resident memory. getrusage's ru_maxrss is no use here: it keeps
// the peak from before exec, so a benchmark started from a large process reports that
// process's figure. VmHWM in /proc/self/status belongs to this program alone.

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The figure of `key` ("VmHWM:") in /proc/<process>/status in KiB, or -1 when it is not
// there.
inline long StatusKiB(const char* key, const char* process = "self") {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/status", process);
    FILE* status = fopen(path, "r");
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

// The peak of another process of ours (a daemon the benchmark started), while it lives.
inline long PeakMemoryKiBOf(long pid) {
    char process[32];
    snprintf(process, sizeof process, "%ld", pid);
    return StatusKiB("VmHWM:", process);
}

// The resident memory now.
inline long ResidentMemoryKiB() {
    return StatusKiB("VmRSS:");
}

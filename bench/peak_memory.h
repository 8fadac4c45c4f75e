#pragma once
// This process's own peak resident memory. getrusage's ru_maxrss is no use here: it keeps
// the peak from before exec, so a benchmark started from a large process reports that
// process's figure. VmHWM in /proc/self/status belongs to this program alone.

#include <cstdio>
#include <cstdlib>
#include <cstring>

// KiB, or -1 when /proc is not there.
inline long PeakMemoryKiB() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtol(line + 6, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return kib;
}

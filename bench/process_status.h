#pragma once
// What a benchmark reads of its own process, and a quiet standard error while the library
// logs every record it writes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A "<field> <n> kB" line of /proc/self/status ("VmRSS:", "VmHWM:"), in KiB; 0 when missing.
inline long ReadStatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
    }
    return 0;
}

// Standard error goes to /dev/null while it lives, or until Restore.
class QuietLog {
  public:
    QuietLog() : iSaved(dup(STDERR_FILENO)) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietLog() { Restore(); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;
    void Restore() {
        if (iSaved < 0) return;
        dup2(iSaved, STDERR_FILENO);
        close(iSaved);
        iSaved = -1;
    }

  private:
    int iSaved;
};

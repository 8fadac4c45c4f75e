#include "base/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

FILE* pLogFile = nullptr;
// libstdc++ gives the recursive mutex a constant initialiser, so it is usable from
// static initialisation on.
std::recursive_mutex log_mutex;

namespace {

const char* SourceField(const char* file) {
    const char* slash = std::strrchr(file, '/');
    return slash ? slash : file;
}

}  // namespace

void LogPrintfAt(const char* file, int line, const char* format, ...) {
    std::lock_guard<std::recursive_mutex> guard(log_mutex);
    const char* source = SourceField(file);
    unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid));
    char timeText[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(timeText, sizeof(timeText), "%H:%M:%S", &local);

    // The entry is put together first and written at once: processes sharing the stream do
    // not cut into each other's entries, and a busy logger (the tunnel logs every packet)
    // pays one system call per entry instead of four.
    char small[1536];
    std::string large;
    int headLength =
        snprintf(small, sizeof(small), "[%s:%4d]-[%s]:[%lu]->\t", source, line, timeText, tid);
    if (headLength < 0) headLength = 0;
    // A source name too long for the buffer is cut; the rest of the entry still fits.
    const size_t head = std::min(static_cast<size_t>(headLength), sizeof(small) / 2);
    va_list args;
    va_start(args, format);
    int bodyLength = vsnprintf(small + head, sizeof(small) - head, format, args);
    va_end(args);
    if (bodyLength < 0) bodyLength = 0;
    const char* entry = small;
    size_t length = head + static_cast<size_t>(bodyLength);
    if (length >= sizeof(small)) {
        large.assign(small, head);
        large.resize(length + 1);
        va_start(args, format);
        vsnprintf(large.data() + head, large.size() - head, format, args);
        va_end(args);
        entry = large.data();
    }

    fwrite(entry, 1, length, stderr);
    fflush(stderr);

    if (pLogFile && !ferror(pLogFile)) {
        // Standard error kept as the log file has the entry already.
        if (pLogFile != stderr) {
            fwrite(entry, 1, length, pLogFile);
            fflush(pLogFile);
        }
        long position = ftell(pLogFile);
        if (position > kLogFileBound) fseek(pLogFile, 0, SEEK_SET);
    }
}

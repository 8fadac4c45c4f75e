#include "base/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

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

    fprintf(stderr, "[%s:%4d]", source, line);
    fflush(stderr);
    fprintf(stderr, "-[%s]:", timeText);
    fflush(stderr);
    fprintf(stderr, "[%lu]->\t", tid);
    fflush(stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);

    if (pLogFile && !ferror(pLogFile)) {
        fprintf(pLogFile, "[%s:%4d]-[%s]:[%lu]->\t", source, line, timeText, tid);
        va_start(args, format);
        vfprintf(pLogFile, format, args);
        va_end(args);
        fflush(pLogFile);
        long position = ftell(pLogFile);
        if (position > kLogFileBound) fseek(pLogFile, 0, SEEK_SET);
    }
}

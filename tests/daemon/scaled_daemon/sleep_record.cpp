#include "sleep_record.h"

#include <unistd.h>

#include <cstdio>

#include "base/settings.h"

void SleepRecord::SleepFor(std::chrono::nanoseconds duration) {
    const bool bStoppedBefore = g_bExitProgram.load();
    inner.SleepFor(duration);
    if (!g_bExitProgram.load()) return;
    char line[96];
    const int length = snprintf(line, sizeof(line), "%d %lld %d\n", static_cast<int>(gettid()),
                                static_cast<long long>(duration.count()), bStoppedBefore ? 1 : 0);
    // One write per line on a descriptor opened for appending: lines of threads never mix.
    if (length > 0) (void)!write(iFD, line, static_cast<size_t>(length));
}

// The daemon for tests only, never installed: every wait it makes through the clock seam
// (settle times, polls, back-offs, the request spacing) passes TARNWELL_TEST_CLOCK_SCALE
// times faster. With TARNWELL_TEST_SLEEP_RECORD naming a file, the sleeps that go on once the
// daemon is asked to stop are written there (sleep_record.h). With TARNWELL_TEST_KILL_AT
// naming a kill point (base/kill_point.h), the daemon ends itself with SIGKILL the first time
// it reaches that point, as a crash there would end it. The installed daemon never reads
// these variables.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/kill_point.h"
#include "daemon/daemon.h"
#include "sleep_record.h"
#include "support/scaled_clock.h"

// Never destroyed: the transfer queue's monitor, built before main and ended after it,
// sleeps on these clocks to the very end of the process. Kept in globals that the leak check
// sees.
ScaledClock* pScaledClock = nullptr;
ScopedClock* pInstalledClock = nullptr;
SleepRecord* pSleepRecord = nullptr;
ScopedClock* pInstalledRecord = nullptr;

namespace {

constexpr const char* kKillAtVariable = "TARNWELL_TEST_KILL_AT";

void KillAtNamedPoint(const char* name) {
    const char* named = getenv(kKillAtVariable);
    if (!named || strcmp(name, named) != 0) return;
    // Said on the daemon's output first, so that a test tells this end from any other.
    const std::string line = std::string("Killed at ") + name + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // The kill below is what counts.
    }
    kill(getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    const char* text = getenv("TARNWELL_TEST_CLOCK_SCALE");
    const int scale = text ? atoi(text) : 1;
    if (scale > 1) {
        pScaledClock = std::make_unique<ScaledClock>(scale).release();
        pInstalledClock = std::make_unique<ScopedClock>(*pScaledClock).release();
    }
    if (const char* record = getenv("TARNWELL_TEST_SLEEP_RECORD")) {
        const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return 2;
        pSleepRecord = std::make_unique<SleepRecord>(Clock(), fd).release();
        pInstalledRecord = std::make_unique<ScopedClock>(*pSleepRecord).release();
    }
    std::unique_ptr<ScopedKillPointHandler> killPoint;
    if (const char* named = getenv(kKillAtVariable); named && *named) {
        killPoint = std::make_unique<ScopedKillPointHandler>(&KillAtNamedPoint);
    }
    return DaemonMain(argc, argv);
}

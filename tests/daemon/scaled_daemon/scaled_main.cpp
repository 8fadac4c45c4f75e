// The daemon for tests only, never installed: every wait it makes through the clock seam
// (settle times, polls, back-offs, the request spacing) passes TARNWELL_TEST_CLOCK_SCALE
// times faster. The installed daemon never reads that variable.

#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "daemon/daemon.h"
#include "support/scaled_clock.h"

// Never destroyed: the transfer queue's monitor, built before main and ended after it,
// sleeps on this clock to the very end of the process. Kept in globals that the leak check
// sees.
ScaledClock* pScaledClock = nullptr;
ScopedClock* pInstalledClock = nullptr;

int main(int argc, char** argv) {
    const char* text = getenv("TARNWELL_TEST_CLOCK_SCALE");
    const int scale = text ? atoi(text) : 1;
    if (scale > 1) {
        pScaledClock = std::make_unique<ScaledClock>(scale).release();
        pInstalledClock = std::make_unique<ScopedClock>(*pScaledClock).release();
    }
    return DaemonMain(argc, argv);
}

// The device-address manager for tests only, never installed: every wait it makes through the
// clock seam (the tunnel's restart rule, the back-offs) passes TARNWELL_TEST_CLOCK_SCALE
// times faster. The installed program never reads this variable.

#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "navix/manager.h"
#include "support/scaled_clock.h"

int main() {
    const char* text = getenv("TARNWELL_TEST_CLOCK_SCALE");
    const int scale = text ? atoi(text) : 1;
    std::unique_ptr<ScaledClock> clock;
    std::unique_ptr<ScopedClock> installed;
    if (scale > 1) {
        clock = std::make_unique<ScaledClock>(scale);
        installed = std::make_unique<ScopedClock>(*clock);
    }
    return NavixManagerMain();
}

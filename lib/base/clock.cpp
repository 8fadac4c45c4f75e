#include "base/clock.h"

#include <atomic>
#include <memory>
#include <thread>

#include "base/local_socket.h"

namespace {

class RealClock final : public ClockSource {
  public:
    std::chrono::system_clock::time_point WallNow() override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point SteadyNow() override {
        return std::chrono::steady_clock::now();
    }
    void SleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

RealClock& TheRealClock() {
    // Never destroyed: process-wide threads (the transfer queue's monitor) may still sleep
    // on it while the process exits.
    static RealClock& clock = *std::make_unique<RealClock>().release();
    return clock;
}

std::atomic<ClockSource*> g_pClock{nullptr};

}  // namespace

bool ClockSource::WaitReadable(int fd, std::chrono::milliseconds timeout) {
    return IsFDReadyToRead(fd, static_cast<int>(timeout.count()));
}

ClockSource& Clock() {
    ClockSource* source = g_pClock.load();
    return source ? *source : TheRealClock();
}

time_t ClockTime() {
    return std::chrono::system_clock::to_time_t(Clock().WallNow());
}

void ClockSleep(std::chrono::nanoseconds duration) {
    Clock().SleepFor(duration);
}

ScopedClock::ScopedClock(ClockSource& source) : pPrevious(g_pClock.exchange(&source)) {}

ScopedClock::~ScopedClock() {
    g_pClock.store(pPrevious);
}

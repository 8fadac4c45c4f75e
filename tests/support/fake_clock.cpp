#include "fake_clock.h"

#include <thread>

FakeClock::FakeClock(time_t wall)
    : wallNow(std::chrono::system_clock::from_time_t(wall)),
      steadyNow(std::chrono::steady_clock::time_point() + std::chrono::hours(1)),
      scope(*this) {}

FakeClock::~FakeClock() = default;

std::chrono::system_clock::time_point FakeClock::WallNow() {
    std::lock_guard<std::mutex> guard(mutexClock);
    return wallNow;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() {
    std::lock_guard<std::mutex> guard(mutexClock);
    return steadyNow;
}

void FakeClock::SleepFor(std::chrono::nanoseconds duration) {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard<std::mutex> guard(mutexClock);
        wallNow += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        steadyNow += duration;
        slept += duration;
        hook = sleepHook;
    }
    ++iSleeps;
    if (hook) hook(duration);
    // Background loops that sleep on this clock must not spin a core.
    std::this_thread::yield();
}

void FakeClock::Advance(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> guard(mutexClock);
    wallNow += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    steadyNow += duration;
}

void FakeClock::SetWall(time_t wall) {
    std::lock_guard<std::mutex> guard(mutexClock);
    wallNow = std::chrono::system_clock::from_time_t(wall);
}

std::chrono::nanoseconds FakeClock::TotalSlept() const {
    std::lock_guard<std::mutex> guard(mutexClock);
    return slept;
}

void FakeClock::SetSleepHook(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard<std::mutex> guard(mutexClock);
    sleepHook = std::move(hook);
}

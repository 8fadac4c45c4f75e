/*
 * Meters bytes with a bucket: GetAvailableSize refills it from the wall-clock time since the last
 * refill and drains it by what it grants, and PushBack returns the unused part. SetBandwidth sets
 * refill rate and ceiling together; until then the rate is 0 and requests are granted whole. One
 * mutex guards the level and the refill time.
 */
#include "net/bandwidth_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/clock.h"

BandwidthLimiter::WallTime BandwidthLimiter::Now() {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock().WallNow().time_since_epoch())
            .count();
    WallTime now;
    now.i64Seconds = micros / 1000000;
    now.i64Microseconds = micros % 1000000;
    return now;
}

BandwidthLimiter::BandwidthLimiter() : tvLast(Now()) {}

void BandwidthLimiter::SetBandwidth(double rate) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // At 100 KiB/s the bucket gains 102400 bytes a second and holds at most 204800, so an idle
    // spell saves up two seconds' worth.
    dRate = 1024 * rate;
    dCapacity = 1024 * (2 * rate);
}

double BandwidthLimiter::TimeDiff() {
    WallTime now = Now();
    // The microsecond part may be negative: from 10.9 s to 12.1 s gives 2 - 0.8 = 1.2.
    return static_cast<double>(now.i64Seconds - tvLast.i64Seconds) +
           static_cast<double>(now.i64Microseconds - tvLast.i64Microseconds) / 1000000.0;
}

uint64_t BandwidthLimiter::GetAvailableSize(uint64_t size, uint64_t count) {
    if (size == 0 || count == 0) return 0;
    if (dRate == 0) return count;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // Read again under the lock, as the limit may have been switched off since the first test.
    const double rate = dRate;
    if (rate == 0) return count;
    // A wall clock stepped backwards must not drain the bucket: no refill for that span.
    double elapsed = std::max(0.0, TimeDiff());
    dAvailable = std::min(dCapacity, dAvailable + elapsed * rate);
    tvLast = Now();
    const double itemSize = static_cast<double>(size);
    if (itemSize > dAvailable) return 0;
    // Whole items only: 2500 bytes in the bucket and items of 1000 grant 2 and keep 500.
    uint64_t n = std::min(static_cast<uint64_t>(std::trunc(dAvailable / itemSize)), count);
    dAvailable -= static_cast<double>(n) * itemSize;
    return n;
}

void BandwidthLimiter::PushBack(uint64_t bytes) {
    if (dRate == 0) return;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    dAvailable += static_cast<double>(bytes);
    if (dAvailable > dCapacity) dAvailable = dCapacity;
}

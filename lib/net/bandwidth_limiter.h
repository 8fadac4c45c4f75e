#pragma once
// A token bucket that caps the byte rate of the transfers it is attached to. It never
// sleeps: the transfer callbacks ask for a grant and wait in their own loop, so that an
// abort can end the wait.

#include <atomic>
#include <cstdint>
#include <mutex>

class BandwidthLimiter {
  public:
    BandwidthLimiter();
    ~BandwidthLimiter() = default;
    BandwidthLimiter(const BandwidthLimiter&) = delete;
    BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

    // Rate in KiB/s; 0 switches limiting off. The bucket level is kept.
    void SetBandwidth(double rate);
    // Seconds of wall clock since the last refill.
    double TimeDiff();
    // How many items of `size` bytes may move now, between 0 and `count`; never waits.
    uint64_t GetAvailableSize(uint64_t size, uint64_t count);
    // Gives granted bytes that were not moved back to the bucket.
    void PushBack(uint64_t bytes);

  private:
    struct WallTime {
        int64_t i64Seconds = 0;
        int64_t i64Microseconds = 0;
    };
    static WallTime Now();

    WallTime tvLast;
    std::recursive_mutex mutex;
    double dCapacity = 0;
    double dAvailable = 0;
    // Read without the lock on the unlimited fast path, so that transfers without a limit
    // never wait for one another.
    std::atomic<double> dRate{0};
};

#pragma once
// A driver's waits on the fake clock in whole seconds. A wait is made of steps of at most a
// second, so the steps slept between two requests of the fake count as one wait.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "fake_service.h"

class SleepRecorder {
  public:
    // From now on each sleep of `clock` is kept with the number of requests `fake` had
    // logged when it was made; what was kept before is dropped.
    void Start(FakeClock& clock, FakeService& fake);
    std::vector<long> Waits() const;

  private:
    struct Kept {
        std::mutex mutex;
        std::vector<std::pair<int, long>> sleeps;
    };
    // Shared with the clock's hook, which may outlive this object in a test's last sleep.
    std::shared_ptr<Kept> spKept = std::make_shared<Kept>();
};

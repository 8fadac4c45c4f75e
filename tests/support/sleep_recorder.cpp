#include "sleep_recorder.h"

#include <chrono>

void SleepRecorder::Start(FakeClock& clock, FakeService& fake) {
    std::shared_ptr<Kept> kept = spKept;
    {
        std::lock_guard<std::mutex> guard(kept->mutex);
        kept->sleeps.clear();
    }
    FakeService* service = &fake;
    clock.SetSleepHook([kept, service](std::chrono::nanoseconds slept) {
        const int requests = service->Requests().GetArraySize();
        std::lock_guard<std::mutex> guard(kept->mutex);
        kept->sleeps.emplace_back(
            requests,
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(slept).count()));
    });
}

std::vector<long> SleepRecorder::Waits() const {
    std::lock_guard<std::mutex> guard(spKept->mutex);
    std::vector<long> waits;
    int last = -1;
    for (const auto& [requests, seconds] : spKept->sleeps) {
        if (requests == last) {
            waits.back() += seconds;
        } else {
            waits.push_back(seconds);
            last = requests;
        }
    }
    return waits;
}

#include "net/throttle.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/stop_sleep.h"
#include "base/throw.h"
#include "net/retry_after.h"

bool IsThrottledError(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && system->code().value() == kThrottled;
}

Throttle::Throttle(std::function<void()> tellPacer, const std::atomic<bool>* pRunning)
    : tellPacer(std::move(tellPacer)), pRunning(pRunning) {}

Throttle::Throttle(std::function<void()> tellPacer, const std::atomic<bool>* pRunning,
                   std::function<bool()> stopped)
    : tellPacer(std::move(tellPacer)), pRunning(pRunning), stopped(std::move(stopped)) {}

bool Throttle::IsThrottling(int status, const Headers& headers) {
    if (status == 429) return true;
    // A 503 without the header is an outage, not a request to slow down.
    return status == 503 && headers.count("Retry-After") > 0;
}

std::chrono::seconds Throttle::NextWait(std::optional<int> headerSeconds,
                                        std::optional<int> serviceSeconds) {
    if (!headerSeconds && !serviceSeconds) {
        const std::chrono::seconds wait = growth;
        growth = std::min(growth * 2, kLongestGrowth);
        return wait;
    }
    // A wait of 0 (or a date gone by) would send the same refused request in a tight loop
    // that never reaches the bound.
    const int asked = std::max({headerSeconds.value_or(0), serviceSeconds.value_or(0), 1});
    return std::chrono::seconds(asked);
}

bool Throttle::WaitOut(int status, const Headers& headers, std::optional<int> serviceSeconds) {
    if (!IsThrottling(status, headers)) return false;
    if (tellPacer) tellPacer();
    std::optional<int> headerSeconds;
    auto found = headers.find("Retry-After");
    if (found != headers.end()) headerSeconds = ParseRetryAfter(found->second);
    if (serviceSeconds && *serviceSeconds < 0) serviceSeconds.reset();
    const std::chrono::seconds wait = NextWait(headerSeconds, serviceSeconds);
    if (waited + wait > kMaxThrottleWait) {
        THROW_SYSTEM_ERROR_MSG(kThrottled, "throttled: HTTP " + std::to_string(status) + " asks " +
                                               std::to_string(wait.count()) + "s more after " +
                                               std::to_string(waited.count()) + "s");
    }
    LogPrintf("HTTP %d throttled, waiting %lds\n", status, static_cast<long>(wait.count()));
    for (std::chrono::seconds left = wait; left.count() > 0; left -= std::chrono::seconds(1)) {
        if ((stopped && stopped()) ||
            !SleepUnlessExiting(std::min(left, std::chrono::seconds(1)), pRunning)) {
            THROW_RUNTIME_ERROR("Program is exiting.");
        }
    }
    waited += wait;
    return true;
}

HttpClient Throttle::Send(const std::function<HttpClient()>& attempt,
                          const std::function<std::optional<int>(HttpClient&)>& serviceSeconds) {
    for (;;) {
        HttpClient client = attempt();
        std::optional<int> asked;
        if (serviceSeconds && IsThrottling(client)) asked = serviceSeconds(client);
        if (!WaitOut(client, asked)) return client;
    }
}

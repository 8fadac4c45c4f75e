#include "net/api_queries_limiter.h"

#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/throw.h"

APIQueriesLimiter::APIQueriesLimiter(int maxQueries, int periodSeconds)
    : iQuota(maxQueries), iMaxQuota(maxQueries), iPeriod(periodSeconds) {}

APIQueriesLimiter::APIQueriesLimiter(const APIQueriesLimiter& other)
    : iQuota(other.iMaxQuota), iMaxQuota(other.iMaxQuota), iPeriod(other.iPeriod) {}

int APIQueriesLimiter::GetQuota() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return iQuota;
}

void APIQueriesLimiter::GetAPIQueries(const std::function<bool()>& stopped) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (;;) {
        const int64_t now = ClockTime();
        if (now < tThrottled) tThrottled = now;
        // A cut that the service no longer asks for must not pace the account for half an
        // hour: a whole window without a throttling reply gives the whole allowance back.
        if (iQuota < iMaxQuota && now - tThrottled >= iPeriod) {
            iQuota = iMaxQuota;
            tRestore = now;
        }
        // The allowance is never below 1 in the divisions, even for a maximum of 0.
        const int32_t quota = std::max<int32_t>(iQuota, 1);
        if (iQuota < iMaxQuota && tRestore != now) {
            if (now < tRestore) {
                // The wall clock went back: count the regain from here instead of
                // taking allowance away.
                tRestore = now;
            } else {
                const int64_t step = iPeriod / quota + 1;
                const int64_t k = (now - tRestore) / step;
                if (iQuota + k >= iMaxQuota) {
                    tRestore = now;
                    iQuota = iMaxQuota;
                } else {
                    tRestore += step * k;
                    iQuota += static_cast<int32_t>(k);
                }
            }
        }
        const int count = GetAPICurrentQueriesSize();
        const int64_t spacing = std::max<int64_t>(1, iPeriod / std::max<int32_t>(iQuota, 1));
        if (count < iQuota && (dequeTime.empty() || now - dequeTime.back() >= spacing)) {
            dequeTime.push_back(now);
            dequeTid.push_back(static_cast<int32_t>(gettid()));
            dequeCount.push_back(count);
            return;
        }
        if (g_bExitProgram.load() || (stopped && stopped())) {
            THROW_RUNTIME_ERROR("Program is exiting.");
        }
        ClockSleepSeconds(1);
    }
}

int APIQueriesLimiter::GetAPICurrentQueriesSize() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    const int64_t now = ClockTime();
    if (!dequeTime.empty() && dequeTime.back() > now) {
        // The wall clock went back: calls recorded "in the future" count as made now, so
        // they hold the window for one period instead of until the clock catches up.
        for (auto& t : dequeTime) t = std::min(t, now);
    }
    while (!dequeTime.empty() && now - dequeTime.front() > iPeriod) {
        dequeTime.pop_front();
        dequeTid.pop_front();
        dequeCount.pop_front();
    }
    return static_cast<int>(dequeTime.size());
}

void APIQueriesLimiter::TriggerAPIQueriesLimit() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    tRestore = ClockTime();
    tThrottled = tRestore;
    const int32_t tid = static_cast<int32_t>(gettid());
    int c = 0;
    for (size_t i = dequeTid.size(); i-- > 0;) {
        if (dequeTid[i] == tid) {
            c = dequeCount[i];
            break;
        }
    }
    const int current = GetAPICurrentQueriesSize();
    if (c < 1) c = current;
    iQuota = std::max(std::min(iQuota, static_cast<int32_t>(0.7 * c)), iQuota / 5 + 1);
    LogPrintf("APIQuota TriggerAPIQueriesLimit @ %d set to %d\n", current, iQuota);
}

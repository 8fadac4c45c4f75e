#pragma once
// Keeps one account's calls to a service's API within a quota per time window, spaces the
// calls, cuts the quota when the service says it is throttling and regains it slowly; after
// a whole window without a throttling reply the configured quota holds again.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>

class APIQueriesLimiter {
  public:
    APIQueriesLimiter(int maxQueries, int periodSeconds);
    // Same configuration, full allowance, nothing recorded: limiters are kept by value in
    // maps keyed by API name.
    APIQueriesLimiter(const APIQueriesLimiter& other);
    APIQueriesLimiter& operator=(const APIQueriesLimiter&) = delete;
    ~APIQueriesLimiter() = default;

    // Blocks until one more call may be made and records it. Raises std::runtime_error
    // "Program is exiting." when g_bExitProgram is set, or `stopped` returns true (the
    // caller's task stopped or its transfer was aborted), while it waits.
    void GetAPIQueries(const std::function<bool()>& stopped = {});
    // Forgets calls that left the window; returns how many remain.
    int GetAPICurrentQueriesSize();
    // Lowers the allowance after a throttling reply.
    void TriggerAPIQueriesLimit();

    // The allowance now (for status and tests).
    int GetQuota();

  private:
    std::deque<int64_t> dequeTime;
    std::deque<int32_t> dequeTid;
    std::deque<int32_t> dequeCount;
    std::recursive_mutex mutex;
    int64_t tRestore = 0;
    // The last throttling reply.
    int64_t tThrottled = 0;
    int32_t iQuota;
    int32_t iMaxQuota;
    int32_t iPeriod;
};

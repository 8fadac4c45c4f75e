#pragma once
// How every driver meets a service that pushes back. A throttling reply (429 on any request,
// or 503 that carries "Retry-After") is waited out and the same request is sent again: the
// wait is what the service asked for, by its "Retry-After" header (seconds or an HTTP date)
// or a field of its own in the reply, and grows from one second when it asked for nothing.
// A request that would wait more than kMaxThrottleWait in all ends as a throttled try, an
// error of its own code.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/http_client.h"

// std::system_error code of a request that the service kept throttling past the bound.
inline constexpr int kThrottled = 16;

inline constexpr std::chrono::seconds kMaxThrottleWait{15 * 60};

// Whether `error` is the throttled try above.
bool IsThrottledError(const std::exception& error);

// One request's dealings with throttling replies; a fresh one for every request.
class Throttle {
  public:
    // The longest single wait when the service named none: 1, 2, 4, ... up to this.
    static constexpr std::chrono::seconds kLongestGrowth{64};

    // `tellPacer`, when given, is called on every throttling reply (the connection's API-call
    // limiter lowers its allowance); the wait ends when `pRunning`, when given, is cleared or
    // the process exits.
    Throttle(std::function<void()> tellPacer, const std::atomic<bool>* pRunning);
    // The same, the wait ending also once `stopped` returns true (a transfer's abort).
    Throttle(std::function<void()> tellPacer, const std::atomic<bool>* pRunning,
             std::function<bool()> stopped);

    using Headers = std::map<std::string, std::string, HeaderNameLess>;

    static bool IsThrottling(int status, const Headers& headers);
    static bool IsThrottling(const HttpClient& client) {
        return IsThrottling(client.GetHttpCode(), client.mapResponseHeader);
    }

    // False for a reply that is not throttling. Otherwise tells the pacer, waits and returns
    // true: the caller sends the same request again. `serviceSeconds` is the wait that the
    // service gave in its own reply body, if any; with a header too, the longer one counts.
    // Raises std::system_error kThrottled, without waiting, when the wait would take this
    // request past kMaxThrottleWait in all, and std::runtime_error "Program is exiting." when
    // stopped during the wait.
    bool WaitOut(int status, const Headers& headers,
                 std::optional<int> serviceSeconds = std::nullopt);
    bool WaitOut(const HttpClient& client, std::optional<int> serviceSeconds = std::nullopt) {
        return WaitOut(client.GetHttpCode(), client.mapResponseHeader, serviceSeconds);
    }

    // Sends `attempt` (which builds, fills and performs a fresh request) until its reply is
    // not throttling, and returns that reply. `serviceSeconds`, when given, reads the
    // service's own wait from a throttling reply.
    HttpClient Send(const std::function<HttpClient()>& attempt,
                    const std::function<std::optional<int>(HttpClient&)>& serviceSeconds = {});

    // The wait before the next try: the longer of the two waits asked for, at least one
    // second; when neither was asked, the next step of the growing wait.
    std::chrono::seconds NextWait(std::optional<int> headerSeconds,
                                  std::optional<int> serviceSeconds);

  private:
    std::function<void()> tellPacer;
    const std::atomic<bool>* pRunning;
    std::function<bool()> stopped;
    std::chrono::seconds growth{1};
    std::chrono::seconds waited{0};
};

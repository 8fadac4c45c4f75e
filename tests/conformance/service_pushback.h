#pragma once
// The pushback hooks of a cloud side, alike for every fake: a throttling reply, a refused
// access token and a 503 without a body, aimed at one call by a rule of the fake's fault
// table. Each side gives the addresses of its calls and what its service's controls take.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "storage_sides.h"

class FakeClock;
class FakeService;

// Which requests of the fake a call sends, as the core's fault matchers take them.
struct FakeRoute {
    std::string strMethod;
    std::string strPath;
    std::string strPathPrefix;
    std::string strPathRegex;
    std::vector<std::pair<std::string, std::string>> query;

    Json Rule() const;
    // Whether an entry of the fake's request log is one of these requests.
    bool Matches(const Json& logEntry) const;
};

class ServicePushback {
  public:
    struct Service {
        // The prefix of the fake's controls: "<prefix>/throttle", "/clock", "/refuse_token".
        std::string strControls;
        // Where the driver renews its token.
        std::string strTokenPath;
        std::function<FakeRoute(Side::Call)> route;
        // Members that the throttle control takes besides the matchers and the wait.
        Json throttleExtra;
        // The service's throttling reply names no wait: the driver's own first wait, 1 s,
        // is the least the next try keeps to.
        bool bThrottleNamesNoWait = false;
    };

    ServicePushback(FakeService& fake, FakeClock& clock, Service service);

    double ThrottleNext(Side::Call call, Side::RetryAfterForm form, int seconds);
    std::vector<double> TriesOf(Side::Call call);
    void RefuseCurrentToken();
    int Renewals();
    void FailWith503Empty(Side::Call call);
    void Clear();

  private:
    FakeService& fake;
    FakeClock& clock;
    Service service;
};

/*
 * Makes a fake cloud service push back on one chosen kind of call and measures how the driver
 * reacts. A FakeRoute describes the call's requests once and serves two ends: Rule() turns it into
 * a matcher for the fake, and Matches() finds the same requests in its log. A test first sets up
 * the trouble, which for throttling and refused tokens also empties the log, then lets the driver
 * work and reads TriesOf() or Renewals().
 */
#include "service_pushback.h"

#include <chrono>
#include <cmath>
#include <regex>

#include "fake_clock.h"
#include "fake_service.h"

namespace {

// The value of `name` in a query string as the log keeps it (not decoded: the values the
// routes name are plain).
bool QueryHas(const std::string& query, const std::string& name, const std::string& value) {
    // Compares whole pairs, so "alt=media" is not found in "alt=mediaX". In "a=1&alt=media", 13
    // characters long, start goes from 0 to 4 and the second pair matches; without a match it
    // would become 14 and end the loop.
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        if (query.compare(start, end - start, name + "=" + value) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Json FakeRoute::Rule() const {
    Json rule;
    if (!strMethod.empty()) rule.AddObject("method", strMethod);
    if (!strPath.empty()) rule.AddObject("path", strPath);
    if (!strPathPrefix.empty()) rule.AddObject("path_prefix", strPathPrefix);
    if (!strPathRegex.empty()) rule.AddObject("path_regex", strPathRegex);
    if (!query.empty()) {
        Json values;
        for (const auto& [name, value] : query) values.AddObject(name, value);
        rule.AddObject("query", values);
    }
    return rule;
}

// A field left empty sets no condition, and those that are set must all hold, so an empty route
// matches every entry.
bool FakeRoute::Matches(const Json& logEntry) const {
    const std::string path = logEntry["path"].ToString();
    if (!strMethod.empty() && logEntry["method"].ToString() != strMethod) return false;
    if (!strPath.empty() && path != strPath) return false;
    if (!strPathPrefix.empty() && path.rfind(strPathPrefix, 0) != 0) return false;
    if (!strPathRegex.empty() && !std::regex_search(path, std::regex(strPathRegex))) {
        return false;
    }
    const std::string queryText = logEntry["query"].ToString();
    for (const auto& [name, value] : query) {
        if (!QueryHas(queryText, name, value)) return false;
    }
    return true;
}

ServicePushback::ServicePushback(FakeService& fake, FakeClock& clock, Service service)
    : fake(fake), clock(clock), service(std::move(service)) {}

double ServicePushback::ThrottleNext(Side::Call call, Side::RetryAfterForm form, int seconds) {
    // The fake's clock follows every wait of the driver, so that its log shows how far apart
    // the tries came and a date it writes is read against the same time.
    FakeService& serviceFake = fake;
    const std::string clockControl = service.strControls + "/clock";
    clock.SetSleepHook([&serviceFake, clockControl](std::chrono::nanoseconds slept) {
        Json advance;
        advance.AddObject("advance", std::chrono::duration<double>(slept).count());
        serviceFake.Control(clockControl, advance.ToJsonString(false));
    });
    // Both clocks on the same whole second: an HTTP date, which carries whole seconds, then
    // names exactly the wait asked.
    const double wall = std::chrono::duration<double>(clock.WallNow().time_since_epoch()).count();
    // With the wall clock at 1000.25 this moves it forward by 0.75 to 1001, and the fake is then
    // set to 1001 as well. A clock already on a whole second does not move.
    clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::ceil(wall) - wall)));
    Json now;
    now.AddObject("now", std::ceil(wall));
    fake.Control(clockControl, now.ToJsonString(false));

    Json rule = service.route(call).Rule();
    json_object* extra = service.throttleExtra.GetJsonC();
    const Json extraHeld(extra);  // adopts the reference GetJsonC handed out
    json_object_object_foreach(extra, key, value) {
        // json_object_get takes a further reference for the new Json to own, since extra keeps its
        // own.
        rule.AddObject(key, Json(json_object_get(value)));
    }
    if (!service.bThrottleNamesNoWait) {
        rule.AddObject("retry_after", seconds);
        rule.AddObject("retry_after_form", form == Side::RetryAfterForm::Date ? "date" : "seconds");
    }
    // Emptied before the throttle is set, so that TriesOf() starts with the throttled try and not
    // with earlier requests.
    fake.ClearRequests();
    fake.Control(service.strControls + "/throttle", rule.ToJsonString(false));
    return service.bThrottleNamesNoWait ? 1.0 : seconds;
}

std::vector<double> ServicePushback::TriesOf(Side::Call call) {
    const FakeRoute route = service.route(call);
    std::vector<double> moments;
    const Json log = fake.Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (route.Matches(log[i])) moments.push_back(log[i]["at"].ToDouble());
    }
    return moments;
}

void ServicePushback::RefuseCurrentToken() {
    fake.Control(service.strControls + "/refuse_token");
    // Token requests made up to now, such as the one at sign-in, must not count as Renewals().
    fake.ClearRequests();
}

int ServicePushback::Renewals() {
    FakeRoute route;
    route.strPath = service.strTokenPath;
    int count = 0;
    const Json log = fake.Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (route.Matches(log[i])) ++count;
    }
    return count;
}

void ServicePushback::FailWith503Empty(Side::Call call) {
    Json rule = service.route(call).Rule();
    // A negative count keeps the rule in force until Clear().
    rule.AddObject("status", 503).AddObject("body", "").AddObject("times", -1);
    fake.AddFault(rule.ToJsonString(false));
}

void ServicePushback::Clear() {
    fake.ClearFaults();
}

#pragma once
// Running test code on the tunnel client's event-loop thread, where every tunnel object lives.

#include <functional>

#include "velmira_rtc_client.h"

// Runs `work` on the client's event-loop thread and waits for it; what it raises is raised
// here.
void RunOnLoop(Velmira_RTC_Client& client, const std::function<void()>& work);

template <typename Result>
Result GetOnLoop(Velmira_RTC_Client& client, const std::function<Result()>& work) {
    Result result{};
    RunOnLoop(client, [&] { result = work(); });
    return result;
}

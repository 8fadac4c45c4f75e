#include "run_on_loop.h"

#include <exception>
#include <future>

void RunOnLoop(Velmira_RTC_Client& client, const std::function<void()>& work) {
    std::promise<void> done;
    client.RunInEventLoop([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

#pragma once
// The thread on which the WebRTC layer calls its users' handlers. GStreamer's streaming and
// ICE threads only queue work here, so a handler may be slow, may call back into the layer and
// may even drop the last reference to its own object without stalling or deadlocking the
// media pipeline.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc {

class HandlerThread {
  public:
    HandlerThread();
    // Tasks still queued are dropped. Destroyed from one of its own tasks, the thread is let
    // go and ends once that task has returned.
    ~HandlerThread();
    HandlerThread(const HandlerThread&) = delete;
    HandlerThread& operator=(const HandlerThread&) = delete;

    // Runs `task` after every task posted before it; any thread may call it.
    void Post(std::function<void()> task);

  private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;
        bool bStop = false;
    };
    static void Run(std::shared_ptr<Queue> queue);

    std::shared_ptr<Queue> queue;
    std::thread thread;
};

// Guards the handlers of one object: once Detach has returned, none of them runs. A handler
// that is running on another thread is waited for; one running on the calling thread (a
// teardown from inside a handler) is not, since it is the caller itself.
class HandlerGate {
  public:
    // Runs `call` unless the gate is detached; returns whether it ran.
    bool Run(const std::function<void()>& call);
    void Detach();
    bool IsDetached();

  private:
    std::mutex mutex;
    std::condition_variable cv;
    bool bDetached = false;
    int iRunning = 0;
    std::thread::id runner;
};

}  // namespace rtc

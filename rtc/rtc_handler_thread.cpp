/*
 * Runs queued tasks one after another on a thread of their own, and gates an object's handlers so
 * that they can be shut off for good. The queue is shared between HandlerThread and its loop, so
 * the loop can outlive the object. The gate knows nothing of the queue: a posted task passes its
 * handler call through HandlerGate::Run.
 */
#include "rtc_handler_thread.h"

#include <utility>

namespace rtc {

HandlerThread::HandlerThread()
    : queue(std::make_shared<Queue>()), thread(&HandlerThread::Run, queue) {}

HandlerThread::~HandlerThread() {
    {
        std::lock_guard<std::mutex> guard(queue->mutex);
        queue->bStop = true;
    }
    queue->cv.notify_all();
    // A task may destroy this object, and a thread cannot join itself; once detached, it finds
    // bStop through its own share of the queue.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void HandlerThread::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> guard(queue->mutex);
        if (queue->bStop) return;
        queue->tasks.push_back(std::move(task));
    }
    queue->cv.notify_one();
}

void HandlerThread::Run(std::shared_ptr<Queue> queue) {
    std::unique_lock<std::mutex> lock(queue->mutex);
    while (true) {
        queue->cv.wait(lock, [&] { return queue->bStop || !queue->tasks.empty(); });
        if (queue->bStop) break;
        std::function<void()> task = std::move(queue->tasks.front());
        queue->tasks.pop_front();
        lock.unlock();
        task();
        // The task's captures go here, outside the lock: they may hold the last reference
        // to this very thread's owner.
        task = nullptr;
        lock.lock();
    }
    // Tasks that did not run are destroyed after the unlock, so destructors of their captures may
    // call Post.
    std::deque<std::function<void()>> dropped;
    dropped.swap(queue->tasks);
    lock.unlock();
}

bool HandlerGate::Run(const std::function<void()>& call) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (bDetached) return false;
        ++iRunning;
        runner = std::this_thread::get_id();
    }
    // The count drops in a destructor, so a handler that throws does not leave Detach waiting.
    struct Leave {
        HandlerGate& gate;
        ~Leave() {
            {
                std::lock_guard<std::mutex> guard(gate.mutex);
                --gate.iRunning;
            }
            gate.cv.notify_all();
        }
    } leave{*this};
    call();
    return true;
}

void HandlerGate::Detach() {
    std::unique_lock<std::mutex> lock(mutex);
    bDetached = true;
    cv.wait(lock, [&] { return iRunning == 0 || runner == std::this_thread::get_id(); });
}

bool HandlerGate::IsDetached() {
    std::lock_guard<std::mutex> guard(mutex);
    return bDetached;
}

}  // namespace rtc

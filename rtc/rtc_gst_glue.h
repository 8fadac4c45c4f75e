#pragma once
// What the peer connection and its data channels share in their dealings with GStreamer:
// start-up, and the lifeline through which GStreamer's callbacks reach an object of the layer.
// Inside the layer only.

#include <glib-object.h>
#include <gst/gst.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace rtc {

// Initialises GStreamer once per process; raises std::runtime_error when it cannot start.
void EnsureGstreamer();

// GStreamer calls back on its own threads, and may do so while the object is being torn down.
// Every callback gets a reference to a lifeline instead of the object: it enters the lifeline
// before it touches the object, and the object closes the lifeline (waiting for callbacks
// inside it) before it goes.
template <class T>
class Lifeline {
  public:
    explicit Lifeline(T* target) : pTarget(target) {}

    // The object, or null once closed; non-null keeps it alive until the Use ends.
    class Use {
      public:
        explicit Use(Lifeline& life) : life(life) {
            std::lock_guard<std::mutex> guard(life.mutex);
            if (life.pTarget == nullptr) return;
            ++life.iInside;
            pTarget = life.pTarget;
        }
        ~Use() {
            if (pTarget == nullptr) return;
            {
                std::lock_guard<std::mutex> guard(life.mutex);
                --life.iInside;
            }
            life.cv.notify_all();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        T* operator->() const { return pTarget; }
        explicit operator bool() const { return pTarget != nullptr; }

      private:
        Lifeline& life;
        T* pTarget = nullptr;
    };

    void Close() {
        std::unique_lock<std::mutex> lock(mutex);
        pTarget = nullptr;
        cv.wait(lock, [&] { return iInside == 0; });
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    T* pTarget;
    int iInside = 0;
};

// A heap copy of the lifeline's reference as GLib user data, released by GLib when the signal
// handler or promise is gone (never while a callback holds it).
template <class T>
gpointer LifelineData(const std::shared_ptr<Lifeline<T>>& life) {
    return std::make_unique<std::shared_ptr<Lifeline<T>>>(life).release();
}
template <class T>
void FreeLifelineData(gpointer data) {
    // Owned again here, released at the end of the scope.
    std::unique_ptr<std::shared_ptr<Lifeline<T>>> owned(
        static_cast<std::shared_ptr<Lifeline<T>>*>(data));
}
template <class T>
void FreeLifelineClosureData(gpointer data, GClosure*) {
    FreeLifelineData<T>(data);
}
template <class T>
Lifeline<T>& LifelineOf(gpointer data) {
    return **static_cast<std::shared_ptr<Lifeline<T>>*>(data);
}
template <class T>
gulong ConnectToLifeline(gpointer instance, const char* signal, GCallback callback,
                         const std::shared_ptr<Lifeline<T>>& life) {
    return g_signal_connect_data(instance, signal, callback, LifelineData(life),
                                 &FreeLifelineClosureData<T>, GConnectFlags(0));
}

}  // namespace rtc

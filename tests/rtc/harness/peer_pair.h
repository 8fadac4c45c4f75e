#pragma once
// A layer peer of the test's own (in-process, in the first namespace of a NamespacePair) and a
// layer peer process in the second, whose descriptions and candidates the pair carries over
// the process's standard input and output.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net_namespaces.h"
#include "peer_process.h"
#include "rtc_peer_connection.h"

// A value that handlers on other threads change and the test waits on.
template <class T>
class Watched {
  public:
    explicit Watched(T initial = T()) : value(initial) {}
    void Change(const std::function<void(T&)>& change) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            change(value);
        }
        cv.notify_all();
    }
    T Get() {
        std::lock_guard<std::mutex> guard(mutex);
        return value;
    }
    bool WaitFor(const std::function<bool(const T&)>& done, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, bound, [&] { return done(value); });
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    T value;
};

class PeerPair {
  public:
    // The process runs `program` with its role ("--answer", or "--offer <label>" when the local
    // peer answers) followed by `modeArgs`.
    PeerPair(const NamespacePair& ns, const std::string& program, bool bLocalOffers,
             const std::string& label, const std::vector<std::string>& modeArgs);
    ~PeerPair();

    // Waits until the channel is open on both sides; the local peer offers by making it now.
    // The process reports its open as the event "open".
    bool Open(std::chrono::milliseconds bound);

    struct Seen {
        std::vector<std::string> sentTypes;  // descriptions the local peer sent
        int candidatesSent = 0;
        int candidatesReceived = 0;
        int opened = 0;  // the local channel's open handler runs
        int closed = 0;
        rtc::PeerConnection::State state = rtc::PeerConnection::State::New;
    };
    Watched<Seen> seen;
    std::shared_ptr<rtc::PeerConnection> local;
    // The local end of the channel, once made or handed over.
    std::shared_ptr<rtc::DataChannel> channel;
    std::unique_ptr<PeerProcess> remote;

  private:
    void Watch(const std::shared_ptr<rtc::DataChannel>& made);

    bool bLocalOffers;
    std::string strLabel;
};

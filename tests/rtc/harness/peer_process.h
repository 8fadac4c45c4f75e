#pragma once
// A layer peer running as a process of its own inside a network namespace (the test program
// "layer_peer"), with its signalling and events as JSON lines on its standard input and output.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/autofd.h"
#include "base/json.h"

class PeerProcess {
  public:
    // Signalling messages ("type" offer, answer or candidate) the process prints go to
    // `signalling`, on the reader thread; events are kept for WaitForEvent.
    PeerProcess(const std::string& prefix, const std::vector<std::string>& args,
                std::function<void(const Json&)> signalling);
    // Asks the process to quit, then stops it.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void Send(const Json& message);
    // The first event named `name`, or a null Json after `bound`.
    Json WaitForEvent(const std::string& name, std::chrono::milliseconds bound);
    pid_t Pid() const { return pid; }

  private:
    void Read();

    pid_t pid = -1;
    AutoFD input;
    AutoFD output;
    std::function<void(const Json&)> signalling;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> vecEvent;
    bool bEnded = false;
    std::thread reader;
};

// Two layer peer processes, one in each namespace, whose signalling the pair carries between
// them: `offerArgs` run in the first namespace, `answerArgs` in the second.
class PeerProcessPair {
  public:
    PeerProcessPair(const std::string& prefixA, const std::vector<std::string>& offerArgs,
                    const std::string& prefixB, const std::vector<std::string>& answerArgs);
    ~PeerProcessPair();

    std::unique_ptr<PeerProcess> offerer;
    std::unique_ptr<PeerProcess> answerer;

  private:
    std::mutex mutex;
};

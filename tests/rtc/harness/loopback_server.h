#pragma once
// A TCP server on 127.0.0.1 that stands for the device port behind the tunnel's far end:
// an echo server, or a sink that keeps what each connection sent until its end.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/autofd.h"

class LoopbackServer {
  public:
    enum class Mode { Echo, Sink };

    // `held`: each connection is left unread until Release(), so that the sender's credit
    // runs out.
    explicit LoopbackServer(Mode mode, bool held = false);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return iPort; }
    size_t Accepted();
    // Held connections are read from now on.
    void Release();
    // Sink: waits until `count` connections have ended (each read to its end) and returns
    // what each one received, in the order they ended; fewer after `timeoutMs`.
    std::vector<std::string> WaitEnded(size_t count, int timeoutMs);

  private:
    void AcceptLoop();
    void Serve(int fd);

    Mode eMode;
    bool bHeld;
    int iPort = 0;
    AutoFD listenFd;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> vecOpen;
    std::vector<std::string> vecEnded;
    size_t iAccepted = 0;
    bool bStopping = false;
    std::vector<std::thread> vecThreads;
    std::thread acceptThread;
};

#pragma once
// Stand-ins for the recycle-bin service on its abstract name: a scripted one in a thread of
// the test, and the real `recycled` program as a child process.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Answers every request with `strReply`, or closes without a reply when it is empty.
class ScriptedBinService {
  public:
    explicit ScriptedBinService(std::string reply);
    ~ScriptedBinService();
    std::vector<std::string> Requests();
    int Connections() const { return iConnections.load(); }

  private:
    void Serve();

    std::string strReply;
    int iListenFD = -1;
    std::atomic<bool> bStop{false};
    std::atomic<int> iConnections{0};
    std::mutex mutexRequests;
    std::vector<std::string> vecRequests;
    std::thread thread;
};

// Binds the service name as `uid` in a child process and reports whether a request came.
class ForeignBinService {
  public:
    explicit ForeignBinService(uid_t uid);
    ~ForeignBinService();
    // Waits for the child: true when it received a request.
    bool GotRequest();

  private:
    pid_t pid = -1;
    int iStatus = -1;
};

// The real recycled program.
class RecycledProcess {
  public:
    RecycledProcess();
    ~RecycledProcess();
    bool Started() const { return pid > 0; }

  private:
    pid_t pid = -1;
};

// Binds the service's abstract name; -1 on failure.
int BindBinName();

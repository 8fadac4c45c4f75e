#pragma once
// The tunnel program run the way its parent runs it: this process is the parent, the child's
// environment holds "WEBRTC_INFO" and nothing else of the program's (the sanitizers' own
// options pass, as they configure the runtime, not the program), it may run inside a network
// namespace, and the SIGUSR1s it sends are counted. Its standard error goes to a file that the
// test reads. One such child at a time per process: the SIGUSR1 count is process-wide.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

class TunnelProgram {
  public:
    // No `info`: the child gets no "WEBRTC_INFO". `nsFd` >= 0: the child joins that network
    // namespace before it runs `program`. `standardError` >= 0: the child's standard error is
    // that descriptor, as navix_manager gives it one (Log() is then empty). Raises
    // std::runtime_error when it cannot start.
    TunnelProgram(const std::string& program, const std::optional<std::string>& info, int nsFd = -1,
                  int standardError = -1);
    // Kills the child when it still runs and reaps it.
    ~TunnelProgram();
    TunnelProgram(const TunnelProgram&) = delete;
    TunnelProgram& operator=(const TunnelProgram&) = delete;

    pid_t Pid() const { return pid; }
    // The wait status once the child ended within `bound`; nothing otherwise.
    std::optional<int> WaitExit(std::chrono::milliseconds bound);
    // Resources the child used, once WaitExit has seen it end.
    const rusage& Usage() const { return usage; }

    // SIGUSR1s that the child sent so far.
    int Signals() const;
    // Waits until the child has sent a SIGUSR1 or ended; true on the signal.
    bool WaitForSignal(std::chrono::milliseconds bound);
    // From the start to the first SIGUSR1, when one came.
    std::optional<std::chrono::nanoseconds> SignalDelay() const;
    std::chrono::steady_clock::time_point Started() const { return started; }

    // What the child wrote to its standard error so far.
    std::string Log() const;

  private:
    pid_t pid = -1;
    bool bReaped = false;
    int iStatus = 0;
    rusage usage{};
    std::string strLogPath;
    std::chrono::steady_clock::time_point started;
};

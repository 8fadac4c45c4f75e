#pragma once
// The stand-in tunnel program (tests/fakes/velmira_rtc_stand_in.py) in a test application
// folder: where the manager starts "<app>/bin/velmira_rtc", the stand-in records how it was
// started, answers the identity probe on its local port, and signals, ends or stays silent
// as the test orders.

#include <string>
#include <vector>

#include "base/json.h"

class TunnelStandIn {
  public:
    // Copies the stand-in to `appDir` + "/bin/velmira_rtc", mode 0755.
    explicit TunnelStandIn(const std::string& appDir);

    const std::string& ProgramPath() const { return strProgram; }

    struct Orders {
        // "signal": SIGUSR1 to its parent; "exit": ends without serving; "silent": serves
        // and never signals.
        std::string strThen = "signal";
        // What its identity probe answers as "result".
        std::string strPassport;
        double dDelay = 0;
        int iExitCode = 0;
        // After its signal, ends this many seconds later (a tunnel that lost its peer);
        // below 0: never.
        double dExitAfter = -1;
    };
    // Orders for every start from now on.
    void SetOrders(const Orders& orders) const;
    // Without orders, a start only records itself and ends with 3.
    void RemoveOrders() const;

    // One object per start, oldest first: "pid", "ppid", "argv" (the script's path first:
    // the kernel puts it in place of argv[0]), "environ" (the block as passed, in order),
    // "local_port", "bind_error", "fds" (the descriptors it was started with), "blocked" (its
    // signal mask at start, SigBlk in hex).
    std::vector<Json> Starts() const;
    // One object per request to a stand-in's local port: "pid", "target", "message".
    std::vector<Json> Requests() const;

  private:
    std::string strFolder;
    std::string strProgram;
};

#pragma once
// This host's IPv4 interfaces, and the seams through which the manager meets its host: the
// interface list, the random source of the back-off, the probe's time-out, the SIGKILLs it
// sends and where its tunnels log. Production values by default; tests put their own in an
// entry.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// One IPv4 address of an interface, both in dotted form.
struct LocalInterface {
    std::string strName;
    std::string strAddress;
    std::string strNetmask;
};

// Every IPv4 address of this host's interfaces; empty when they cannot be listed.
std::vector<LocalInterface> ListLocalInterfaces();

// A whole number drawn uniformly from [low, high] from a non-deterministic source.
int DrawUniform(int low, int high);

struct NavixSeams {
    std::function<std::vector<LocalInterface>()> fnInterfaces = &ListLocalInterfaces;
    std::function<int(int, int)> fnDraw = &DrawUniform;
    std::chrono::seconds probeTimeout{10};
    // Told of each pid just before SIGKILL is sent to it.
    std::function<void(pid_t)> fnKilled;
    // Given to each tunnel child as its standard error, its only log; below 0 the child keeps
    // the manager's own.
    int iTunnelLogFD = -1;
    // The store of the devices' keys; empty: the user's own.
    std::string strKeyStore;
};

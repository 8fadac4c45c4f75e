#include "net_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

NamespacePair::NamespacePair(const std::string& tag, const std::string& addressA,
                             const std::string& addressB) {
    const std::string pid = std::to_string(getpid());
    strName[0] = tag + "-" + pid + "-a";
    strName[1] = tag + "-" + pid + "-b";
    strAddress[0] = addressA;
    strAddress[1] = addressB;
    if (geteuid() != 0) {
        strWhy = "needs root: the test makes network namespaces";
        return;
    }
    // A namespace left by a killed run of the same pid would make "add" fail.
    Delete();
    const std::string& a = strName[0];
    const std::string& b = strName[1];
    // Interface names have at most 15 characters; inside its namespace each is alone.
    const std::string linkA = "tw" + pid + "a";
    const std::string linkB = "tw" + pid + "b";
    bReady = Run("ip netns add " + a) && Run("ip netns add " + b) &&
             Run("ip -n " + a + " link add " + linkA + " type veth peer name " + linkB + " netns " +
                 b) &&
             Run("ip -n " + a + " addr add " + addressA + "/24 dev " + linkA) &&
             Run("ip -n " + b + " addr add " + addressB + "/24 dev " + linkB) &&
             Run("ip -n " + a + " link set " + linkA + " up") &&
             Run("ip -n " + b + " link set " + linkB + " up") &&
             Run("ip -n " + a + " link set lo up") && Run("ip -n " + b + " link set lo up");
    // A veth end reports its carrier a moment after both ends are up; until then ICE agents
    // and servers in the namespace see the loopback alone.
    for (int round = 0; bReady && round < 100; ++round) {
        if (Run("ip -n " + a + " link show " + linkA + " | grep -q LOWER_UP") &&
            Run("ip -n " + b + " link show " + linkB + " | grep -q LOWER_UP")) {
            break;
        }
        usleep(50 * 1000);
    }
    for (int side = 0; bReady && side < 2; ++side) {
        fdNs[side].fd = open(("/var/run/netns/" + strName[side]).c_str(), O_RDONLY | O_CLOEXEC);
        bReady = fdNs[side].fd >= 0;
    }
    if (!bReady) {
        strWhy = "network namespaces cannot be made here (ip netns)";
        Delete();
    }
}

NamespacePair::~NamespacePair() {
    Delete();
}

void NamespacePair::Delete() {
    fdNs[0].Close();
    fdNs[1].Close();
    Run("ip netns del " + strName[0]);
    Run("ip netns del " + strName[1]);
}

InNamespace::InNamespace(int fd) {
    fdOriginal.fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fdOriginal.fd < 0) throw std::system_error(errno, std::system_category(), "ns/net");
    if (setns(fd, CLONE_NEWNET) != 0) {
        throw std::system_error(errno, std::system_category(), "setns");
    }
}

InNamespace::~InNamespace() {
    setns(fdOriginal.fd, CLONE_NEWNET);
}

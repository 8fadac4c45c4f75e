#pragma once
// Two network namespaces joined by a veth pair, for tests whose two sides must meet over a
// real interface and nothing else: private addresses, loopback up in each, no route out.
// Only root can make them; the names carry the test's pid so that parallel tests do not meet,
// and both are deleted when the object goes, also after a failed assertion.

#include <string>

#include "base/autofd.h"

class NamespacePair {
  public:
    // "<tag>-<pid>-a" holds `addressA`, "<tag>-<pid>-b" holds `addressB`, both /24.
    NamespacePair(const std::string& tag, const std::string& addressA, const std::string& addressB);
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // False when not root or when iproute2 cannot make them; Why() then tells.
    bool Ready() const { return bReady; }
    const std::string& Why() const { return strWhy; }
    // Side 0 or 1.
    const std::string& Name(int side) const { return strName[side]; }
    const std::string& Address(int side) const { return strAddress[side]; }
    int Fd(int side) const { return fdNs[side].fd; }
    // Prefix of a shell command that runs it inside `side`: "ip netns exec <name> ".
    std::string Exec(int side) const { return "ip netns exec " + strName[side] + " "; }

  private:
    void Delete();

    bool bReady = false;
    std::string strWhy;
    std::string strName[2];
    std::string strAddress[2];
    AutoFD fdNs[2];
};

// Moves the calling thread into the namespace `fd` until the scope ends. What the thread makes
// meanwhile (sockets, threads) stays in that namespace. Raises std::system_error on failure.
class InNamespace {
  public:
    explicit InNamespace(int fd);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

  private:
    AutoFD fdOriginal;
};

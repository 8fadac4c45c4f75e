#pragma once
// A test peer in tests/fakes/ that needs Debian's own Python packages (websockets, aiortc),
// run as a child process with the build's Python interpreter, optionally inside a network
// namespace. The peer reports what happens as lines on its standard output, which the test
// reads with a bound.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/autofd.h"

class PythonPeer {
  public:
    // `script` is a file name in FAKES_DIR; `netns` non-empty: the peer runs in that network
    // namespace ("ip netns exec"). Raises std::runtime_error when it cannot be started.
    PythonPeer(const std::string& script, const std::vector<std::string>& args,
               const std::string& netns = "");
    // Asks the peer to end, then kills it when it does not.
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // The next line, without its newline. Raises std::runtime_error when none comes within
    // `bound` or the peer ended; the text holds the lines read so far.
    std::string ReadLine(std::chrono::milliseconds bound);
    // Reads lines until one starts with `prefix` and returns it, bounded as ReadLine.
    std::string WaitFor(const std::string& prefix, std::chrono::milliseconds bound);
    // "listening <port>": the port.
    int WaitForPort(std::chrono::milliseconds bound = std::chrono::seconds(20));

  private:
    pid_t pid = -1;
    AutoFD fdStdout;
    std::string strPending;
    std::string strSeen;
};

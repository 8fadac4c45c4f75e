#pragma once
// Runs one fake of a cloud service (a script in tests/fakes/) as a child process for a
// test: starts it with the build's Python interpreter, waits (bounded) for its "listening <port>"
// line, talks to its control endpoints (over TLS when it serves HTTPS), and stops it when the
// object goes.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

class FakeService {
  public:
    // Where and how a fake listens; a fake takes these only when its script passed its
    // parser through fake_core.add_listener_arguments.
    struct Listener {
        // A numeric IPv4 or IPv6 address.
        std::string strBind = "127.0.0.1";
        // 0: one the system chooses.
        int iPort = 0;
        // Both set: the fake serves HTTPS with this PEM certificate and key.
        std::string strCertFile;
        std::string strKeyFile;
        // Where the test reaches it, when not at `strBind` (a fake bound to every address of
        // another network namespace is reached at that namespace's own address).
        std::string strReach;
    };

    // `script` is a file name in FAKES_DIR, e.g. "oauth_fake.py". Raises std::runtime_error
    // when the fake does not announce its port within `startBound`.
    explicit FakeService(const std::string& script, const std::vector<std::string>& args = {},
                         std::chrono::milliseconds startBound = std::chrono::seconds(20));
    FakeService(const std::string& script, const Listener& listener,
                const std::vector<std::string>& args = {},
                std::chrono::milliseconds startBound = std::chrono::seconds(20));
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int Port() const { return iPort; }
    bool IsHttps() const { return !listener.strCertFile.empty(); }
    // "http://127.0.0.1:<port>" followed by `path`; "https://" for a fake that serves HTTPS,
    // and the address it is reached at ("[::1]" for IPv6) in place of 127.0.0.1.
    std::string Url(const std::string& path = "") const;

    // Adds one entry (or an array of entries) to the fault table; see fake_core.Fault.
    void AddFault(const std::string& faultJson);
    void ClearFaults();
    // The request log, oldest first, without control requests.
    Json Requests();
    // The logged requests whose path starts with `prefix`, oldest first.
    std::vector<Json> RequestsUnder(const std::string& prefix);
    // The exact body bytes of request `index` of the log.
    std::string RequestBody(int index);
    void ClearRequests();

    struct Reply {
        int iStatus = 0;
        std::string strBody;
        std::map<std::string, std::string> mapHeaders;  // names in lower case
    };
    // A plain request to the fake that does not go through the code under test; `headers`
    // are whole lines such as "Range: bytes=0-1".
    Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
               const std::vector<std::string>& headers = {});
    // POST /_control/<name> with a JSON body; the reply body parsed.
    Json Control(const std::string& name, const std::string& json = "{}");

    void Stop();

  private:
    void Start(const std::string& script, std::vector<std::string> args,
               std::chrono::milliseconds startBound);
    const std::string& ReachAddress() const {
        return listener.strReach.empty() ? listener.strBind : listener.strReach;
    }

    Listener listener;
    pid_t pid = -1;
    int iStdout = -1;
    int iPort = 0;
};

#pragma once
// A lighttpd web server on loopback for tests of the web API, started and stopped like the
// fakes. It runs the repository's example configuration (examples/lighttpd.conf) with its
// own port and folders filled in: tarnwell.cgi from the application folder's "bin" (a link
// to the program under test is put there when none is), at "/auth/tarnwell.cgi" behind basic
// authentication (the program sees REMOTE_USER) and at "/open/tarnwell.cgi" without, with
// TARNWELL_APP_DIR in its environment.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

class WebServer {
  public:
    // `program` is a tarnwell.cgi; `users` maps the names the server accepts to their
    // passwords. Raises
    // std::runtime_error when lighttpd does not accept connections within `startBound`.
    WebServer(const std::string& program, const std::string& appDir,
              const std::map<std::string, std::string>& users,
              std::chrono::milliseconds startBound = std::chrono::seconds(20));
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    int Port() const { return iPort; }
    // "/auth/<name>" and "/open/<name>".
    std::string AuthPath() const;
    std::string OpenPath() const;

    struct Reply {
        long iStatus = 0;
        std::string strBody;
    };
    // A GET (no body) or a POST of a form body, signed in as `user` when it is not empty.
    Reply Get(const std::string& target, const std::string& user = "");
    Reply Post(const std::string& target, const std::string& body, const std::string& user = "");

    // "name=value&..." with both sides percent-encoded.
    static std::string Form(const std::vector<std::pair<std::string, std::string>>& params);

    // What the served program wrote to its standard error.
    std::string ProgramLog() const;

    void Stop();

  private:
    bool Start(std::chrono::milliseconds startBound);
    Reply Request(const std::string& target, const std::string* body, const std::string& user);

    TempDir dir;
    std::string strProgram;
    std::string strAppDir;
    std::map<std::string, std::string> mapUsers;
    pid_t pid = -1;
    int iPort = 0;
};

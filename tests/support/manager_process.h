#pragma once
// A running device-address manager for a test user with a temporary home: "nobody" (the home
// chowned to it) when the tests run as root, otherwise the user running them. The program
// is started the way start-stop-daemon leaves it: standard streams on /dev/null and no other
// descriptor of the test open.

#include <sys/types.h>

#include <string>

#include "base/json.h"
#include "temp_dir.h"

class ManagerHome {
  public:
    // Makes the home and lets the test user read `appDir` and `pkiFolder` and record in
    // `appDir`/bin (the stand-in tunnel writes there).
    ManagerHome(const std::string& appDir, const std::string& pkiFolder);

    // platform.json's "home"."users" entry for the user, with `caFile` as "ca_file".
    void WritePlatformJson(const std::string& appDir, const std::string& caFile) const;

    std::string Settings(const std::string& relative) const {
        return strHome + "/.tarnwell/" + relative;
    }

    TempDir dir;
    std::string strUser;
    std::string strHome;
    uid_t uid = 0;
    gid_t gid = 0;
};

class ManagerProcess {
  public:
    // Starts `program` as the home's user; with `scale` above 1 the scaled build's clock runs
    // that much faster. Returns once the socket takes connections (or the process ended).
    ManagerProcess(const std::string& program, const ManagerHome& home, int scale = 1);
    // Kills the process if it still runs.
    ~ManagerProcess();
    ManagerProcess(const ManagerProcess&) = delete;
    ManagerProcess& operator=(const ManagerProcess&) = delete;

    // One request on a connection of its own, made as the home's user (the manager answers
    // no one else); raises what the socket raises.
    Json Ask(const Json& request) const;
    Json Ask(const std::string& act, const std::string& navix) const;
    // SIGTERM, then the wait status (-1 when it did not end within seconds).
    int Terminate();

    pid_t Pid() const { return pid; }
    const std::string& SocketPath() const { return strSocket; }

  private:
    pid_t pid = -1;
    std::string strUser;
    std::string strSocket;
};

// Whether /proc shows `pid` at all (a zombie included).
bool ProcessExists(pid_t pid);
// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when there is no such process.
char ProcessState(pid_t pid);

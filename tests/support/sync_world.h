#pragma once
// A whole sync set-up on one machine: the fake of a cloud service (Google Drive unless the
// options name another service's adapter), an application folder and a home folder, a
// connection signed in through the fake with one two-way task between "/Home/Sync" and the
// folder "Sync" at the top of the fake's drive, and the daemon process of that connection, as
// the end-to-end tests and the daemon benchmark drive them.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "fake_service.h"
#include "sync_service.h"
#include "temp_dir.h"

// A daemon program: the installed one, or the test build that runs its waits `iScale` times
// faster (0: the real clock).
struct DaemonProgram {
    std::string strPath;
    int iScale = 0;
};

// What a tree holds: relative path to the MD5 of the content, "/" for a folder.
using TreeContent = std::map<std::string, std::string>;

class SyncWorld {
  public:
    struct Options {
        // Access tokens that outlive a scaled-clock run, so that it does not refresh them
        // every few real seconds.
        bool bLongTokens = false;
        int iConcurrentTransfer = 4;
        // Starts the service's fake and gives its adapter; empty: Google Drive.
        std::function<std::unique_ptr<SyncService>()> startService;
        // Completes the application folder (its path given) once its settings are written and
        // before the sign-in: further platform settings, programs the sign-in starts.
        std::function<void(const std::string&)> prepareApp;
    };

    SyncWorld();
    explicit SyncWorld(const Options& options);
    ~SyncWorld();
    SyncWorld(const SyncWorld&) = delete;
    SyncWorld& operator=(const SyncWorld&) = delete;

    SyncService& Service() { return *upService; }
    FakeService& Fake() { return upService->Fake(); }
    const std::string& User() const { return strUser; }
    int ConnectionId() const { return iConnectionId; }
    // The task's local folder (absolute) and the fake's id of its remote folder.
    const std::string& LocalRoot() const { return strLocalRoot; }
    const std::string& RemoteRoot() const { return strRemoteRoot; }
    std::string ConnectionDir() const;

    // Starts the connection's daemon; its standard streams go to "daemon.out" in the work
    // folder.
    void StartDaemon(const DaemonProgram& program);
    pid_t DaemonPid() const { return daemonPid; }
    // What the daemons of this world wrote to their standard streams, their log among it.
    std::string DaemonOutput() const;
    // SIGTERM, then waits up to `bound`: the exit status, or -1 when it did not end in time
    // (it is then killed) or ended by a signal.
    int StopDaemon(std::chrono::seconds bound);
    // SIGKILL, as a crash would end it.
    void KillDaemon();
    // Processes that the daemon started and left behind when it ended (this process adopts
    // them while a world lives).
    std::set<pid_t> LeftoverProcesses() const;

    // Both sides of the task, without the daemon's own temporary folders.
    TreeContent LocalTree() const;
    TreeContent RemoteTree();

    // Local changes, by path inside the task's folder.
    void WriteLocal(const std::string& path, const std::string& content) const;
    void MakeLocalFolder(const std::string& path) const;
    void RenameLocal(const std::string& from, const std::string& to) const;
    void RemoveLocal(const std::string& path) const;

    // Remote changes through the fake's controls, by path inside the remote folder.
    std::string RemoteId(const std::string& path);  // "" when there is none
    std::string CreateRemote(const std::string& path, const std::string& content);
    std::string CreateRemoteFolder(const std::string& path);
    void EditRemote(const std::string& path, const std::string& content);
    void RenameRemote(const std::string& path, const std::string& newName);
    void TrashRemote(const std::string& path);

    // "connection_status" of the daemon's "get_connection_status".
    Json Status() const;
    // Its "status" text, or "" while the daemon does not answer.
    std::string StatusText() const;
    // Whether the daemon reports "done" with nothing left to sync.
    bool Idle() const;

    // Polls `condition` every `interval` until it holds or `bound` (real time) passes.
    static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(100));

  private:
    std::string RemoteParentId(const std::string& path, std::string* name);
    void Reap(int* status);

    TempDir work;
    std::string strPreviousAppDir;
    bool bHadAppDir = false;
    std::unique_ptr<SyncService> upService;
    std::string strUser;
    std::string strLocalRoot;
    std::string strRemoteRoot;
    int iConnectionId = 0;
    pid_t daemonPid = -1;
    std::set<pid_t> setChildrenBefore;
};

std::string Md5Hex(const std::string& content);

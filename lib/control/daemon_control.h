#pragma once
// Starting, testing and stopping a connection's sync daemon. Nothing here runs or signals the
// daemon itself: "/sbin/start-stop-daemon" does, run as the user who owns the connection,
// with "-x <app>/bin/tarnwell" so that only a process of that program is ever found or
// signalled, and the pid file "pid" in the connection folder. That file is the user's: it is
// checked before each run and dropped unless it names this connection's daemon, and each run
// is bounded (see control/pid_file.h).

#include <memory>
#include <string>

#include "base/fdlock.h"

std::string Get_Daemon_Path();

// The connection's control lock ("control_lock" in the connection folder, exclusive, the
// user's alone). Every start, stop and daemon request of one connection runs under it, in
// whatever process; a process that holds it may take it again without waiting for itself.
// Opened as the user; raises std::system_error for a user without ids.
class DaemonControlLock {
  public:
    DaemonControlLock(std::string user, int connection_id);
    ~DaemonControlLock() = default;
    DaemonControlLock(const DaemonControlLock&) = delete;
    DaemonControlLock& operator=(const DaemonControlLock&) = delete;

  private:
    std::unique_ptr<FDLock> lock;
};

// Starts the daemon and waits, under the control lock, until it is seen running (at most
// 5 s); a start that could not be run, that start-stop-daemon refused or that was killed at
// its bound, or a daemon not seen running in time raises. A daemon that already runs is left as it
// is.
void StartConnectionDaemon(std::string user, int connection_id);
// Whether start-stop-daemon finds the daemon running; a test killed at its bound reads as not
// running. Takes no lock.
bool IsConnectionDaemonRunning(std::string user, int connection_id);
// Sends SIGTERM, waits up to `timeout_ms` in 50 ms steps and sends SIGKILL when the daemon
// still runs; whether the kill worked is not checked. A stop or kill run killed at its bound
// raises. A user without ids has no daemon: nothing is done.
void StopConnectionDaemon(std::string user, int connection_id, int timeout_ms);

// Every connection of the user in turn; the first failure is raised.
void StartDaemon(std::string user);
void StopUserDaemon(std::string user);

// Every connection of every user in the start list. A failing user or connection does not
// stop the walk: the others are still started or stopped, and one error naming each failed
// one is raised at the end. Each user's connections have 60 s: those not begun by then are
// failed, so that one user's folders cannot hold up the other users' daemons.
void StartAllDaemon();
void StopAllDaemon();

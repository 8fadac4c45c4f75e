#pragma once
// A user's connections: listing them with their status, adding one after a sign-in and
// removing one, never overlapping for one user in any process. The per-user lock is
// "<run_dir>/tarnwell_locks/<user>_connection_list_lock" (run_dir of platform.json).

#include <memory>
#include <string>
#include <vector>

#include "base/fdlock.h"
#include "config/connection_conf.h"
#include "config/sync_status.h"

// The user's list lock, held in `mode` (1 shared, 2 exclusive). The lock folder must be a
// real folder of this process's user that no one else may write; otherwise this raises.
std::unique_ptr<FDLock> GetConnectionListLock(std::string user, int mode);
// The status of every readable connection. A connection whose token or settings file has
// gone and whose daemon does not run is removed.
std::vector<ConnectionStatus> ListUserConnectionStatus(std::string user);
// Gives `conf` the next free id, creates the connection and moves the pending sign-in's
// token file into it; a failed move raises std::system_error "rename oauth failed".
void AddConnection(ConnectionConf& conf, std::string user);
// Stops the connection's daemon and removes its folder; the user leaves the start list with
// the last connection.
void RemoveConnection(std::string user, int connection_id);

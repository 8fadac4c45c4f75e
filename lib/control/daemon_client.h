#pragma once
// Reading and changing a connection through its daemon's control socket "sock" when the
// daemon runs, and on the stored files when it does not, so that callers get the same
// answers either way. Each call runs under the connection's control lock.

#include <string>
#include <vector>

#include "base/json.h"
#include "config/connection_conf.h"
#include "config/sync_status.h"
#include "config/task_conf.h"

// From a running daemon, retried for 10 s (each reply awaited 3 s); a daemon that keeps
// failing to answer is stopped. Otherwise from the stored files with the status "pause",
// starting a detached refresh of the account cache when it is missing or stale. A missing
// token or settings file raises std::system_error 2.
ConnectionStatus GetConnectionStatus(std::string user, int connection_id);
// The daemon's running transfers; empty when it is stopped.
Json ListTransStatus(std::string user, int connection_id);
std::vector<TaskStatus> ListTaskStatus(std::string user, int connection_id);
// Stores or applies `conf` (task id 0 adds a task) and leaves the settings as stored in it.
// Without a daemon, a change of either root drops the task's index and change cursor, and
// an unknown task id raises std::system_error 2.
void SetTaskSetting(std::string user, int connection_id, TaskConf& conf);
// Removes the task; the connection goes with its last task, and the user leaves the start
// list with the last connection.
void RemoveTask(std::string user, int connection_id, int task_id);
void SetConnectionSetting(std::string user, ConnectionConf& conf);
// Starts the detached account refresh and returns.
void UpdateConnectionUserInfo(std::string user, int connection_id);

#pragma once
// Where the tunnel children log, and the manager's own line for a tunnel that ended: the
// manager sees only how the child ended, the child's log says why.

#include <sys/types.h>

// In the user's ".tarnwell" folder beside the manager's own log. Every tunnel of one manager
// writes to it, each entry under the tunnel's process id.
inline constexpr char kTunnelLogName[] = "velmira_rtc_log.txt";

// Logs that the tunnel child `pid` ended, with what its wait status tells: its exit status or
// the signal that ended it.
void LogTunnelEnd(pid_t pid, int status);

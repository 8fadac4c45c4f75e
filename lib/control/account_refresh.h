#pragma once
// The background refresh of a connection's account cache ("user_info.json"): a process
// detached by a double fork asks the service for the account's name and space and writes
// the cache, one refresh of a connection at a time under "user_info.json.update.lock".

#include <string>

// Forks the refresh and waits only for the first child. `bCloseStd` closes that child's
// standard streams before the second fork. Failures are logged, never raised.
void StartAccountRefresh(const std::string& user, int connection_id, bool bCloseStd);
// The refresh itself, in the calling process; raises what the service or the cache raise.
void RefreshAccountCache(const std::string& user, int connection_id);

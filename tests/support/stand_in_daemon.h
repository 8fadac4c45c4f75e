#pragma once
// A stand-in for another application's daemon: a copy of sleep run from a given program path
// as a given user, so that tests can see whether something asked it to end and how.

#include <sys/types.h>

#include <string>

// Copies /bin/sleep to `program` (making its folders), runs it as `uid`/`gid` (ignoring
// SIGTERM when `bIgnoreTerm`) and returns its pid once its executable is `program`; -1 when
// it could not be started.
pid_t StartStandInDaemon(const std::string& program, uid_t uid, gid_t gid, bool bIgnoreTerm);
// How the stand-in ended: the signal that ended it (the child is reaped and `pid` set to
// -1), 0 while it still runs, -1 when it ended without a signal.
int StandInEndingSignal(pid_t& pid);
// Kills and reaps the stand-in when it still runs.
void StopStandInDaemon(pid_t& pid);

#pragma once
// The sync daemon of one connection: its start-up, the sign-in with growing pauses, the weekly
// schedule that starts and stops the tasks, and the shutdown. The process-wide objects these
// work on are in daemon/state.h.

#include <functional>
#include <memory>

#include "storage/file_system.h"

// Builds the connection's account driver; building it is the sign-in check.
using DriverBuilder = std::function<std::unique_ptr<FileSystem>()>;

// The program: `argv[1]` is the connection id. Returns 0 after the usage message or a
// completed shutdown, 1 when start-up fails or the instance lock cannot be had.
int DaemonMain(int argc, char** argv);

// SIGTERM and SIGINT clear the run flag and set the exit flag; SIGPIPE is only logged, so a
// write to a peer that went fails instead of ending the process.
void InstallSignalHandlers();
void sigint_handler(int signal);
void sigpipe_handler(int signal);
// Where the handlers also write their line: the log file's descriptor, or -1.
void SetSignalLogFD(int fd);

// Calls `build` until it gives the account driver (kept in upConnRemoteFS) or the run flag is
// cleared, recording each failure's connection error state and pausing 16, 32, 64, then 128
// seconds. A root the account can no longer reach ends the attempts for good. Returns whether
// a driver exists.
bool SignInLoop(const DriverBuilder& build);
// After a sign-in: clears the sign-in error states, publishes the hash type and stores the
// account's information (a failure to fetch it is logged and left to the schedule loop).
void AfterSignIn();
// Until the run flag is cleared, once a minute: starts every task when the schedule begins to
// allow the current hour, stops them when it stops allowing it, and refreshes the account's
// information while the schedule allows syncing.
void ScheduleLoop();
// Stops every task and the transfer queue for the end of the process.
void ShutdownTasks();

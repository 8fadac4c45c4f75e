#pragma once
// Ending a child process that a test started (a fake, a web server).

#include <sys/types.h>

#include <chrono>

// Asks `pid` to end (SIGTERM), waits for it up to `grace`, then kills it; reaps it either way.
void StopChildProcess(pid_t pid, std::chrono::milliseconds grace);

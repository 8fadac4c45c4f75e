#pragma once
// The live processes that run one program file, found through /proc: the detached work and
// the daemons that the programs under test leave behind, which a test waits for or ends by
// their ids.

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

// The processes whose executable is `program`, of the user `uid` (any user when it is -1)
// and, unless `marker` is empty, whose environment holds the entry `marker` ("NAME=value"):
// tests that run at once tell their own processes apart by their application folder.
// Zombies run nothing and are left out.
std::set<pid_t> ProcessesOf(const std::string& program, uid_t uid = static_cast<uid_t>(-1),
                            const std::string& marker = "");

// The processes that run `program` (a link to it is resolved first, as the kernel names a
// process's program by its real path) with `argument` among their arguments: what a call
// that was cut short may have left behind.
std::vector<pid_t> ProcessesWithArgument(const std::string& program, const std::string& argument);

// Waits up to `bound` until no process with `marker` runs `program`; true when none is left.
bool WaitUntilNoneRuns(const std::string& program, const std::string& marker,
                       std::chrono::milliseconds bound = std::chrono::seconds(10));

// Kills the processes of `uid` that run `program` and waits (bounded) until they are gone.
void KillProcessesOf(const std::string& program, uid_t uid);

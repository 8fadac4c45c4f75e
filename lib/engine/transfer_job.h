#pragma once
// The frame every transfer job of a sync task runs in: the three handlers that weigh and
// record a failure, and the wake-up of the sync loop at every end.

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "base/task.h"

class SyncTask;

// What a job's own handling of a std::system_error code did.
enum class JobCode {
    Unhandled,  // the common handling: weight 1 and the "failed" row
    Recorded,   // handled; the "failed" row is still written
    Silent,     // handled; nothing more is written
};

// Runs `body`; every failure it raises is recorded for `path` in the job's direction with
// the size `size` holds at that moment. `special` handles the job's own system-error codes
// (28, no space, is common to all and never reaches it). Sets the task's new-event flag at the
// end.
void RunTransferJob(SyncTask& task, Task::TaskType type, const std::string& path,
                    const int64_t& size, const std::function<void()>& body,
                    const std::function<JobCode(const std::system_error&)>& special);

// The task's id, read under its settings lock.
int TaskIdOf(SyncTask& task);

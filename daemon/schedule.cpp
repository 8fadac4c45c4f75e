// The daemon's weekly schedule and its shutdown of the tasks.

#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/stop_sleep.h"
#include "daemon/daemon.h"
#include "daemon/state.h"

// Acts only on changes: bScheduleRunning remembers the last decision, so an hour that stays
// allowed does not start the tasks again. It needs the driver in upConnRemoteFS, so it runs only
// after SignInLoop returned true.
void ScheduleLoop() {
    while (bRunning) {
        try {
            const bool bAllowed = IsScheduledRunning(ClockTime());
            if (bAllowed && !bScheduleRunning) {
                LogPrintf("Schedule running\n");
                std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
                bScheduleRunning = true;
                for (auto& [id, task] : mSyncTask) task->Start();
            } else if (!bAllowed && bScheduleRunning) {
                LogPrintf("Schedule waiting\n");
                // Taken before the flag is cleared and the tasks are told to stop, so it keeps the
                // status from before the pause.
                lastStatus = GetSyncStatus();
                bScheduleRunning = false;
                std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
                for (auto& [id, task] : mSyncTask) task->SendStop();
                transManager.SendAbortAll();
                for (auto& [id, task] : mSyncTask) task->Stop();
                transManager.SendAbortAll();
            }
            SleepWhileRunning(std::chrono::seconds(60), bRunning);
            // If this throws, the catch adds its one-second pause, so the next fetch comes about
            // 61 seconds later.
            if (bScheduleRunning) SetUserInfo(upConnRemoteFS->GetConnectionUserInfo());
        } catch (const std::exception& e) {
            LogPrintf("catch exception %s\n", e.what());
            SleepWhileRunning(std::chrono::seconds(1), bRunning);
        }
    }
}

// DaemonMain also calls this when the sign-in never succeeded, so Stop has to cope with tasks that
// were never started.
void ShutdownTasks() {
    LogPrintf("stoping task\n");
    std::lock_guard<std::recursive_mutex> guard(mutexSyncTask);
    // Every task begins to wind down before the first is waited for.
    for (auto& [id, task] : mSyncTask) {
        LogPrintf("stop task %d\n", id);
        task->SendStop();
    }
    transManager.SendAbortAll();
    for (auto& [id, task] : mSyncTask) {
        LogPrintf("Waittings task %d stop\n", id);
        task->Stop();
    }
    transManager.AbortAll();
    LogPrintf("connection exit\n");
}

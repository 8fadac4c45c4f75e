// Start and stop of a sync task's run, and the pause that every loop of the task uses.

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "config/execute_by.h"
#include "daemon/state.h"
#include "engine/sync_task.h"

void SyncTask::Sleep(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (!bTaskRunning) return;
        ClockSleepSeconds(1);
    }
}

void SyncTask::Start() {
    std::lock_guard<std::recursive_mutex> guard(mutexStartStop);
    if (fInitial.valid()) return;
    bTaskRunning = true;
    bNewEvent = true;
    eRunStatus = SyncStatus::SYNCING;
    LogPrintf("fInitial.start\n");
    fInitial = std::async(std::launch::async, [this] { Supervise(); });
}

void SyncTask::Supervise() {
    while (bTaskRunning) {
        try {
            Initial();
            return;
        } catch (const std::exception& e) {
            LogPrintf("Initial failed %s \n", e.what());
            Sleep(10);
        }
    }
}

void SyncTask::SendStop() {
    std::lock_guard<std::recursive_mutex> guard(mutexStartStop);
    bTaskRunning = false;
}

void SyncTask::Stop() {
    std::lock_guard<std::recursive_mutex> guard(mutexStartStop);
    int iTaskID = 0;
    {
        std::lock_guard<std::recursive_mutex> confGuard(mutexConf);
        iTaskID = taskConf.iTaskID;
    }
    LogPrintf("Stop task %d\n", iTaskID);
    bTaskRunning = false;
    transManager.SendAbortTaskID(iTaskID);
    if (fInitial.valid()) {
        try {
            fInitial.get();
        } catch (const std::exception& e) {
            LogPrintf("fInitial.get() %s\n", e.what());
        }
    }
    transManager.WaitTaskID(iTaskID);
    upLocalRoot.reset();
    upRemoteRoot.reset();
    pLocalFS = nullptr;
    upLocalFS.reset();
    pRemoteFS = nullptr;
    upRemoteFS.reset();
    upFileDB.reset();
    eRunStatus = SyncStatus::PAUSE;
    RemoveTempDir();
}

void SyncTask::RemoveTempDir() {
    if (strTempDir.empty()) return;
    if (rmdir(strTempDir.c_str()) == 0) return;
    // Only the daemon's own folder is emptied: another user may have put something else
    // under the name since.
    struct stat st {};
    if (lstat(strTempDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        return;
    }
    Execute_By(true, nullptr, "/bin/rm", "rm", "-r", strTempDir.c_str(), nullptr);
}

// A sync task's run: its start, the supervisor that prepares the run and keeps the three
// workers going, the workers' pauses and error states, the stop, and the status record.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/stop_sleep.h"
#include "base/throw.h"
#include "daemon/state.h"
#include "dropbox/dropbox.h"
#include "engine/sync_task.h"
#include "engine/transfer_job.h"
#include "lumora/lumora.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/peer_key.h"

namespace {

// A change cursor that the service no longer accepts.
constexpr int kCursorInvalid = 33;

// Seconds between attempts to prepare a run; a damaged index stays damaged until the user
// saves the task's settings, so it is looked at once a minute.
constexpr int kInitialRetry = 10;
constexpr int kDamagedIndexRetry = 60;

// Launched, and its thread has ended.
bool Ended(std::future<void>& worker) {
    return worker.valid() && worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Collects a worker at the supervisor's end, waiting for its thread.
void CollectAtEnd(std::future<void>& worker, bool bRemote) {
    if (!worker.valid()) return;
    try {
        ClockJoin(worker);
        worker.get();
    } catch (const HttpException& e) {
        LogPrintf(bRemote ? "fRemoteIndex.get() HttpException %s\n" : "Init thread %s\n", e.what());
    } catch (const std::exception& e) {
        LogPrintf(bRemote ? "fRemoteIndex.get() %s\n" : "Init thread %s\n", e.what());
    } catch (...) {
        LogPrintf("Init thread %s\n", "exception of unknown type");
    }
}

// The remote indexer's failures that the task reports as error states.
void CollectRemoteIndex(SyncTask& task) {
    try {
        task.fRemoteIndex.get();
    } catch (const PeerKeyChanged& e) {
        // No network fault: the indexer held for a new sign-in, which the task's state told.
        LogPrintf("fRemoteIndex.get() %s\n", e.what());
    } catch (const HttpException& e) {
        task.SetTaskError(SyncStatus::DISCONNECTED);
        LogPrintf("fRemoteIndex.get() HttpException %s\n", e.what());
    } catch (const LumoraException& e) {
        task.SetTaskError(SyncStatus::LUMORA_VOLUME_FAILED);
        LogPrintf("fRemoteIndex.get() LumoraException %s\n", e.what());
    } catch (const Dropbox::InvalidRoot& e) {
        task.SetTaskError(SyncStatus::DROPBOX_INVALID_ROOT);
        LogPrintf("fRemoteIndex.get() InvalidRoot %s\n", e.what());
        // The root will not come back by itself: the other workers go on, and the remote
        // indexer waits for the next run.
        while (task.bTaskRunning && bRunning) {
            SleepWhileRunning(std::chrono::seconds(1), task.bTaskRunning);
        }
    } catch (const std::exception& e) {
        LogPrintf("fRemoteIndex.get() %s\n", e.what());
    }
}

// The supervisor tries the service again after spaced waits; the indexer starts over once a
// request goes through.
void WaitForSignIn(SyncTask& task) {
    task.HoldForSignIn();
    while (task.bTaskRunning && task.IsTaskError(SyncStatus::AUTH_FAILED)) task.Sleep(1);
}

void RunRemoteIndex(SyncTask& task) {
    {
        std::lock_guard<std::recursive_mutex> guard(task.mutexRemoteIndexedPath);
        task.bRemoteIndexed = false;
        task.mapRemoteIndexedPath.clear();
    }
    try {
        task.fnIndexRemote();
    } catch (const AuthFailed&) {
        WaitForSignIn(task);
        throw;
    } catch (const PeerKeyChanged&) {
        // Only the user can accept the device's new key, by signing in to it again: no
        // retry of the indexer's brings the recorded one back.
        WaitForSignIn(task);
        throw;
    } catch (const HttpException&) {
        task.SetTaskError(SyncStatus::DISCONNECTED);
        task.Sleep(30);
        throw;
    } catch (const std::system_error& e) {
        if (e.code().value() == kCursorInvalid) {
            LogPrintf("ResetRemoteCursor\n");
            task.SetRemoteCursor("");
        } else if (e.code().value() == ENOENT && task.IsTaskError(SyncStatus::LOST_REMOTE_FOLDER)) {
            task.Sleep(30);
        }
        throw;
    } catch (const std::exception& e) {
        task.NoteIndexDamage(e);
        throw;
    }
}

// A worker's failure: a damaged index ends the worker at once, for the supervisor to hold
// the run; any other failure pauses it for `seconds` before it is launched again.
void PauseAfterFailure(SyncTask& task, const std::exception& error, int seconds) {
    task.NoteIndexDamage(error);
    if (task.upFileDB && !task.upFileDB->Damage().empty()) return;
    task.Sleep(seconds);
}

void RunLocalIndex(SyncTask& task) {
    task.bLocalIndexed = false;
    try {
        task.fnIndexLocal();
    } catch (const std::exception& e) {
        LogPrintf("IndexLocal thread exit %s\n", e.what());
        PauseAfterFailure(task, e, 10);
        throw;
    }
    LogPrintf("IndexLocal thread exit\n");
    task.Sleep(10);
}

void RunSync(SyncTask& task) {
    try {
        task.fnDoSync();
    } catch (const std::exception& e) {
        LogPrintf("fSync exit %s\n", e.what());
        PauseAfterFailure(task, e, 30);
        throw;
    }
    task.Sleep(30);
}

}  // namespace

void SyncTask::Sleep(int seconds) {
    // Only the task's own flag: its loops go round while it is set, so a pause that ended
    // on the process exit flag alone would only start their next pass early.
    SleepWhileRunning(std::chrono::seconds(seconds), bTaskRunning);
}

void SyncTask::Start() {
    std::lock_guard<std::recursive_mutex> guard(mutexStartStop);
    if (fInitial.valid()) return;
    {
        std::lock_guard<std::mutex> flag(mutexRunFlag);
        bStopAsked = false;
        bTaskRunning = true;
    }
    bNewEvent = true;
    eRunStatus = SyncStatus::SYNCING;
    iSignInRefusals = 0;
    bIndexChecked = false;
    LogPrintf("fInitial.start\n");
    fInitial = ClockAsync("supervise", [this] { Supervise(); });
}

void SyncTask::Supervise() {
    while (Prepare()) {
        const std::string damage = RunWorkers();
        if (damage.empty()) break;
        HoldDamagedIndex();
    }
    LogPrintf("fInitial exit\n");
}

bool SyncTask::Prepare() {
    while (bTaskRunning) {
        try {
            CheckIndex();
            Initial();
            return true;
        } catch (const std::exception& e) {
            LogPrintf("Initial failed %s \n", e.what());
            Sleep(bIndexDamaged ? kDamagedIndexRetry : kInitialRetry);
        }
    }
    return false;
}

void SyncTask::CheckIndex() {
    if (bIndexChecked) return;
    // The open reads the schema only: a damaged page elsewhere would first show in whichever
    // worker reads it.
    const std::string path = IndexPath();
    std::string damage;
    try {
        damage = fnCheckIndex(path, [this] { return !StopAsked(); });
    } catch (...) {
        // Held as a failed open of the index is, unless the check ended for a stop.
        if (!StopAsked()) SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
        throw;
    }
    if (damage.empty()) {
        bIndexChecked = true;
        return;
    }
    {
        // Told as the preparation tells a damaged open: this run's earlier state goes.
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        ClearTaskError();
        ClearFailedFileInfo();
        ReportIndexDamage(path, damage);
        SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
    }
    THROW_RUNTIME_ERROR(damage);
}

bool SyncTask::StopAsked() {
    std::lock_guard<std::mutex> guard(mutexRunFlag);
    return bStopAsked;
}

std::string SyncTask::RunWorkers() {
    std::string damage;
    try {
        while (bTaskRunning) {
            ProbeSignIn();
            if (Ended(fRemoteIndex)) CollectRemoteIndex(*this);
            if (Ended(fLocalIndex)) {
                try {
                    fLocalIndex.get();
                } catch (const std::exception& e) {
                    LogPrintf("fLocalIndex exception %s\n", e.what());
                }
            }
            if (Ended(fSync)) {
                try {
                    fSync.get();
                } catch (const std::exception& e) {
                    LogPrintf("fSync exception %s\n", e.what());
                }
            }
            // Any reader or writer of the index may have met the damage, and may have handled
            // the failure as its own: no worker goes on with the index after that.
            damage = upFileDB->Damage();
            if (!damage.empty()) break;
            if (bTaskRunning && !fRemoteIndex.valid()) {
                LogPrintf("fRemoteIndex async\n");
                fRemoteIndex = ClockAsync("remote index", [this] { RunRemoteIndex(*this); });
            }
            if (bTaskRunning && !fLocalIndex.valid()) {
                fLocalIndex = ClockAsync("local index", [this] { RunLocalIndex(*this); });
            }
            if (bTaskRunning && !fSync.valid()) {
                fSync = ClockAsync("sync", [this] { RunSync(*this); });
            }
            SleepWhileRunning(std::chrono::seconds(1), bTaskRunning);
        }
    } catch (const std::exception& e) {
        // A worker that cannot be launched, for instance: no further launches, and the task
        // stays marked running until it is stopped.
        LogPrintf("Init thread %s\n", e.what());
    }
    if (!damage.empty()) {
        {
            // Said at once, while the workers wind down: the status shows it from now on.
            std::lock_guard<std::recursive_mutex> guard(mutexConf);
            ReportIndexDamage(IndexPath(), damage);
            SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
        }
        SetRunFlag(false);
        transManager.SendAbortTaskID(TaskIdOf(*this));
    }
    CollectAtEnd(fRemoteIndex, true);
    CollectAtEnd(fLocalIndex, false);
    CollectAtEnd(fSync, false);
    return damage;
}

void SyncTask::HoldDamagedIndex() {
    transManager.WaitTaskID(TaskIdOf(*this));
    ReleaseRun();
    // What the workers met may lie in a part that a quick check passes over (an index that
    // no longer matches its table): the log says what the check finds, and the run holds
    // until the next preparation either way.
    try {
        const std::string found = fnCheckIndex(IndexPath(), [this] { return !StopAsked(); });
        LogPrintf("Task index quick check after the damage: %s\n",
                  found.empty() ? "ok" : found.c_str());
    } catch (const std::exception& e) {
        LogPrintf("Task index quick check after the damage failed: %s\n", e.what());
    }
    SetRunFlag(true);
    Sleep(kDamagedIndexRetry);
}

void SyncTask::SetRunFlag(bool bRun) {
    std::lock_guard<std::mutex> guard(mutexRunFlag);
    bTaskRunning = bRun && !bStopAsked;
}

void SyncTask::SendStop() {
    std::lock_guard<std::recursive_mutex> guard(mutexStartStop);
    std::lock_guard<std::mutex> flag(mutexRunFlag);
    bStopAsked = true;
    bTaskRunning = false;
}

void SyncTask::Stop() {
    std::lock_guard<std::recursive_mutex> guard(mutexStartStop);
    const int iTaskID = TaskIdOf(*this);
    LogPrintf("Stop task %d\n", iTaskID);
    {
        std::lock_guard<std::mutex> flag(mutexRunFlag);
        bStopAsked = true;
        bTaskRunning = false;
    }
    transManager.SendAbortTaskID(iTaskID);
    if (fInitial.valid()) {
        LogPrintf("fInitial.get\n");
        try {
            ClockJoin(fInitial);
            fInitial.get();
        } catch (const std::exception& e) {
            LogPrintf("fInitial.get() %s\n", e.what());
        }
        LogPrintf("fInitial.get end\n");
    }
    transManager.WaitTaskID(iTaskID);
    ReleaseRun();
    eRunStatus = SyncStatus::PAUSE;
}

void SyncTask::ReleaseRun() {
    std::lock_guard<std::recursive_mutex> guard(mutexConf);
    upLocalRoot.reset();
    upRemoteRoot.reset();
    pLocalFS = nullptr;
    upLocalFS.reset();
    pRemoteFS = nullptr;
    upRemoteFS.reset();
    upFileDB.reset();
    RemoveTempDir();
}

void SyncTask::RemoveTempDir() {
    if (strTempDir.empty()) return;
    // Only the folder bound at the start, and in it only what the daemon wrote: another user
    // may have renamed it or put something else under its name since.
    tempFolder.Remove();
}

TaskStatus SyncTask::GetTaskStatus() {
    std::lock_guard<std::recursive_mutex> guard(mutexConf);
    TaskStatus status(taskConf);
    for (auto& [path, info] : GetFailedFileInfo()) status.vecFailedList.push_back(info);
    status.eStatus = GetStatus();
    return status;
}

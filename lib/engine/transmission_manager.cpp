/*
 * Queues transfer jobs and runs a limited number of them at once. AddTask puts a job in the
 * waiting list, and a monitor thread polls: it collects ended jobs from the running list, then
 * moves waiting ones over while there is room. Each list has its own recursive lock, and code that
 * holds both takes the running one first, an order that new code must keep to avoid a deadlock.
 * Once bRunning is false the manager accepts and starts nothing more.
 */
#include "engine/transmission_manager.h"

#include <chrono>
#include <exception>

#include "base/clock.h"
#include "base/log.h"

namespace {

constexpr std::chrono::milliseconds kMonitorPoll(10);
constexpr std::chrono::milliseconds kAddTaskPoll(10);
constexpr std::chrono::milliseconds kWaitTaskPoll(20);

}  // namespace

TransmissionManager::TransmissionManager()
    : callback(
          [](const std::runtime_error& e, Task::TaskType type, int iTaskID, std::string strPath) {
              LogPrintf("Default Execption CB %s %s %d %s\n", e.what(),
                        Task::TypeName[type].c_str(), iTaskID, strPath.c_str());
          }) {
    futureMonitor = ClockAsync("transfers", [this] {
        // Mointer has its own loop, so this one goes round again only after an exception has
        // thrown the monitor out of it.
        while (bRunning) {
            try {
                Mointer();
            } catch (const std::exception& e) {
                LogPrintf("TaskManager runtime_error %s\n", e.what());
                // A failure that repeats must not turn the monitor into a busy loop.
                if (bRunning) ClockSleep(kMonitorPoll);
            }
        }
    });
}

TransmissionManager::~TransmissionManager() {
    bRunning = false;
    // With the monitor ended first, no other thread collects or starts jobs while AbortAll empties
    // the lists.
    if (futureMonitor.valid()) futureMonitor.wait();
    AbortAll();
}

bool TransmissionManager::AddTask(Task::Job job, Task::TaskType type, int iTaskID,
                                  const std::string& strPath, std::atomic<bool>& bTaskRunning) {
    LogPrintf("AddTask waitting.\n");
    while (bRunning && bTaskRunning) {
        {
            std::lock_guard<std::recursive_mutex> guard(mutexWaiting);
            // The flags are tested again under the lock because AbortAll clears bRunning while
            // holding it: a job cannot slip into the list after it was emptied. With the list
            // full, the caller keeps polling until there is room or either flag goes false.
            if (bRunning && bTaskRunning &&
                static_cast<int64_t>(listWaiting.size()) < i64MaxWaiting) {
                auto task = std::make_unique<Task>(type, iTaskID, strPath);
                task->SetTask(std::move(job));
                // The task gets its own copy, so a callback set later applies only to jobs added
                // after it.
                task->SetExceptionCallBack(callback);
                listWaiting.push_back(std::move(task));
                CountWaiting();
                return true;
            }
        }
        ClockSleep(kAddTaskPoll);
    }
    LogPrintf("AddTask waitting over.\n");
    return false;
}

void TransmissionManager::SetExceptionCallBack(Task::ExceptionCallBack newCallback) {
    std::lock_guard<std::recursive_mutex> guard(mutexWaiting);
    callback = std::move(newCallback);
}

void TransmissionManager::SetMaxRunningSize(int size) {
    std::lock_guard<std::recursive_mutex> guard(mutexRunning);
    // With a limit of 0 StartWaiting would never start a job. Lowering the limit stops nothing
    // that runs; new jobs just wait until the running list is shorter than the limit.
    if (size < 1) {
        LogPrintf("Running limit %d refused, 1 used\n", size);
        size = 1;
    }
    i64MaxRunning = size;
}

// Reads the counts without the list locks, so it does not wait while the monitor joins a job. A
// job on its way between the lists may briefly count as 2.
int TransmissionManager::GetTaskSize() {
    return iRunningCount + iWaitingCount;
}

Json TransmissionManager::GetTransList() {
    Json list(Json::Array);
    std::lock_guard<std::recursive_mutex> guardRunning(mutexRunning);
    std::lock_guard<std::recursive_mutex> guardWaiting(mutexWaiting);
    for (const auto& task : listRunning) {
        if (task->IsFinish()) continue;
        Json status = task->GetTransStatus();
        if (status) list.ArrayAdd(status);
    }
    return list;
}

std::vector<std::string> TransmissionManager::GetPathFromTaskID(int iTaskID) {
    std::vector<std::string> paths;
    std::lock_guard<std::recursive_mutex> guardRunning(mutexRunning);
    std::lock_guard<std::recursive_mutex> guardWaiting(mutexWaiting);
    for (const auto& task : listWaiting) {
        if (task->GetTaskID() == iTaskID) paths.push_back(task->GetFilePath());
    }
    for (const auto& task : listRunning) {
        if (task->GetTaskID() == iTaskID) paths.push_back(task->GetFilePath());
    }
    return paths;
}

void TransmissionManager::SendAbortAll() {
    std::lock_guard<std::recursive_mutex> guardRunning(mutexRunning);
    std::lock_guard<std::recursive_mutex> guardWaiting(mutexWaiting);
    // Waiting tasks were never started, so destroying them joins nothing and calls no callback.
    // Running ones are only told to abort; this does not wait for them.
    listWaiting.clear();
    CountWaiting();
    for (const auto& task : listRunning) task->Abort();
}

void TransmissionManager::SendAbortTaskID(int iTaskID) {
    std::lock_guard<std::recursive_mutex> guardRunning(mutexRunning);
    std::lock_guard<std::recursive_mutex> guardWaiting(mutexWaiting);
    DropWaiting(iTaskID);
    AbortRunning(iTaskID);
}

void TransmissionManager::WaitTaskID(int iTaskID) {
    LogPrintf("WaitTaskID %d\n", iTaskID);
    {
        std::lock_guard<std::recursive_mutex> guard(mutexWaiting);
        // Waiting jobs are dropped just once, so nothing should add jobs for this id during the
        // wait.
        DropWaiting(iTaskID);
    }
    for (;;) {
        int running = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(mutexRunning);
            // Repeated on every pass: a job may obtain its medium after an earlier one.
            running = AbortRunning(iTaskID);
        }
        LogPrintf("%d Trans running\n", running);
        // An ended job still counts until the monitor has joined and erased it, so at 0 the
        // failure callbacks of those jobs have run too. Called from such a callback this would
        // never return, as the monitor would be waiting for itself.
        if (running == 0) {
            LogPrintf("Trans waiting over\n");
            return;
        }
        LogPrintf("Trans waiting\n");
        ClockSleep(kWaitTaskPoll);
    }
}

void TransmissionManager::AbortAll() {
    std::lock_guard<std::recursive_mutex> guardRunning(mutexRunning);
    std::lock_guard<std::recursive_mutex> guardWaiting(mutexWaiting);
    // Nothing sets this back to true, so the manager cannot be used again afterwards. Both locks
    // stay held while the jobs are joined below, so a job must be able to end without either of
    // them.
    bRunning = false;
    listWaiting.clear();
    CountWaiting();
    for (const auto& task : listRunning) task->Abort();
    // Each job is collected as it is destroyed, so its runtime error still reaches its
    // callback and nothing it uses is released under it.
    listRunning.clear();
    CountRunning();
}

void TransmissionManager::Mointer() {
    while (bRunning) {
        {
            std::lock_guard<std::recursive_mutex> guardRunning(mutexRunning);
            std::lock_guard<std::recursive_mutex> guardWaiting(mutexWaiting);
            // Collecting before starting lets a slot freed in this pass be filled in the same
            // pass. The locks are released in between so that other callers can get in.
            CollectFinished();
        }
        {
            std::lock_guard<std::recursive_mutex> guardRunning(mutexRunning);
            std::lock_guard<std::recursive_mutex> guardWaiting(mutexWaiting);
            StartWaiting();
        }
        if (bRunning) ClockSleep(kMonitorPoll);
    }
}

void TransmissionManager::CollectFinished() {
    // When bRunning goes false the loop stops early and leaves the remaining jobs for AbortAll to
    // collect.
    for (auto it = listRunning.begin(); bRunning && it != listRunning.end();) {
        if (!(*it)->IsFinish()) {
            ++it;
            continue;
        }
        try {
            LogPrintf("Waitting join\n");
            (*it)->Join();
            LogPrintf("Waitting join over\n");
        } catch (const std::exception& e) {
            // What a failure callback raised ends here, so the task is still erased and the rest
            // of the list is still collected.
            LogPrintf("Task %s exit with runtime_error %s\n", (*it)->GetFilePath().c_str(),
                      e.what());
        }
        it = listRunning.erase(it);
        CountRunning();
    }
}

void TransmissionManager::StartWaiting() {
    while (bRunning && static_cast<int64_t>(listRunning.size()) < i64MaxRunning &&
           !listWaiting.empty()) {
        // Started before it is moved: if the launch raises, the task stays at the front of the
        // waiting list for the next pass. With a limit of 3, one job running and five waiting, the
        // two oldest start.
        listWaiting.front()->Start();
        listRunning.splice(listRunning.end(), listWaiting, listWaiting.begin());
        // Running first: a moment's count may show the job twice, never not at all.
        CountRunning();
        CountWaiting();
    }
}

// The caller must hold the waiting lock.
void TransmissionManager::DropWaiting(int iTaskID) {
    listWaiting.remove_if(
        [iTaskID](const std::unique_ptr<Task>& task) { return task->GetTaskID() == iTaskID; });
    CountWaiting();
}

// The caller must hold the running lock. The count includes jobs that have ended but are not yet
// collected, which WaitTaskID relies on.
int TransmissionManager::AbortRunning(int iTaskID) {
    int count = 0;
    for (const auto& task : listRunning) {
        if (task->GetTaskID() != iTaskID) continue;
        task->Abort();
        ++count;
    }
    return count;
}

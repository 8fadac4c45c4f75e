#pragma once
// The process-wide transfer queue: a short waiting list that throttles the sync threads
// submitting jobs, and a running list that a monitor thread fills in arrival order, one
// thread per job, up to the running limit. Jobs carry the id of their sync task so that a
// stopping task can drop, abort and await its own.

#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"

class TransmissionManager {
  public:
    // Starts the monitor thread.
    TransmissionManager();
    // Stops the monitor, then aborts and collects what is left.
    ~TransmissionManager();
    TransmissionManager(const TransmissionManager&) = delete;
    TransmissionManager& operator=(const TransmissionManager&) = delete;

    // Queues a job, waiting while the waiting list is full. False, with the job dropped
    // unrun, once the queue or the caller's run flag stops.
    bool AddTask(Task::Job job, Task::TaskType type, int iTaskID, const std::string& strPath,
                 std::atomic<bool>& bTaskRunning);
    // Jobs queued from now on report their runtime errors to `callback`.
    void SetExceptionCallBack(Task::ExceptionCallBack callback);
    // Below 1 no job would ever start and every submitter would block, so such a value is
    // refused and 1 used instead.
    void SetMaxRunningSize(int size);
    // Running plus waiting jobs, as a momentary count.
    int GetTaskSize();
    // Status objects of the running jobs that have a medium.
    Json GetTransList();
    // Paths of the sync task's jobs: waiting ones first, then running ones.
    std::vector<std::string> GetPathFromTaskID(int iTaskID);
    // Drops every waiting job and aborts every running one; the queue goes on.
    void SendAbortAll();
    // The same for one sync task's jobs; returns at once.
    void SendAbortTaskID(int iTaskID);
    // Drops the sync task's waiting jobs and aborts its running ones until all are collected.
    void WaitTaskID(int iTaskID);
    // Stops the queue for good; returns once every started job has ended.
    void AbortAll();
    // One run of the monitor's passes, until the queue stops.
    void Mointer();

  private:
    using TaskList = std::list<std::unique_ptr<Task>>;

    // Collects finished running jobs; called with both list locks held.
    void CollectFinished();
    // Starts waiting jobs while there is room; called with both list locks held.
    void StartWaiting();
    // Drops the waiting jobs of one sync task; called with the waiting-list lock held.
    void DropWaiting(int iTaskID);
    // Aborts the running jobs of one sync task and counts them; running-list lock held.
    int AbortRunning(int iTaskID);
    void CountWaiting() { iWaitingCount = static_cast<int>(listWaiting.size()); }
    void CountRunning() { iRunningCount = static_cast<int>(listRunning.size()); }

    TaskList listWaiting;
    TaskList listRunning;
    std::recursive_mutex mutexWaiting;
    std::recursive_mutex mutexRunning;
    std::future<void> futureMonitor;
    std::atomic<int64_t> i64MaxRunning{6};
    const int64_t i64MaxWaiting = 8;
    std::atomic<bool> bRunning{true};
    // Guarded by the waiting-list lock: jobs take their copy when they join that list.
    Task::ExceptionCallBack callback;
    // The list sizes, kept so that a count never waits behind a list lock.
    std::atomic<int> iWaitingCount{0};
    std::atomic<int> iRunningCount{0};
};

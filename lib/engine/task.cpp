/*
 * Runs one transfer job on a thread of its own and collects its outcome once. Start launches the
 * thread of a queued task; Join waits for it, reports a failure and marks the task finished. The
 * destructor joins too, so the object outlives its thread. One recursive lock guards the state and
 * the file medium, through which outside callers abort a job or read its progress.
 */
#include "base/task.h"

#include <chrono>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "net/file_media.h"

Task::Task(Task::TaskType type, int iTaskID, std::string strPath)
    : iTaskID(iTaskID), strPath(std::move(strPath)), type(type) {}

Task::~Task() {
    try {
        Join();
    } catch (const std::exception& e) {
        // A failure callback that raised; the job has been collected all the same.
        LogPrintf("Task %s exit with runtime_error %s\n", strPath.c_str(), e.what());
    }
}

void Task::SetTask(Job newJob) {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    job = std::move(newJob);
}

void Task::SetExceptionCallBack(ExceptionCallBack newCallback) {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    callback = std::move(newCallback);
}

Task::TaskType Task::GetTaskType() {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    return type;
}

std::string Task::GetFilePath() {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    return strPath;
}

// The medium is made on the first call and stays owned by the task, so the pointer must not
// outlive it. Before that call Abort has nothing to act on and GetTransStatus returns null.
File_Media* Task::GetFileMedia() {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    if (!upFileMedia) upFileMedia = std::make_unique<File_Media>();
    return upFileMedia.get();
}

void Task::Start() {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    if (iState != Queued) return;
    futureThread = ClockAsync("transfer", [this] {
        auto outcome = job.get_future();
        job(this);
        // The job's own future holds what the job raised; getting it here raises it again, which
        // carries it into futureThread for Join.
        outcome.get();
    });
    // Only a launched thread counts as running, so a failed launch leaves nothing to join.
    iState = Running;
}

bool Task::IsFinish() {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    if (iState != Running) return true;
    // Without its handle the job is being collected by another caller.
    if (!futureThread.valid()) return false;
    return futureThread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Task::Join() {
    std::future<void> outcome;
    ExceptionCallBack onError;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexTask);
        if (iState != Running || !futureThread.valid()) return;
        // Moving the handle out lets one caller collect: a second Join finds it invalid and
        // returns at once, without waiting for the job.
        outcome = std::move(futureThread);
        onError = callback;
    }
    // The job thread takes the job lock for its medium, so the wait happens without it.
    struct MarkFinished {
        Task* task;
        // Runs on every way out, even when the callback raises, so the task stays Running until
        // the callback has ended.
        ~MarkFinished() {
            std::lock_guard<std::recursive_mutex> guard(task->mutexTask);
            task->iState = Finished;
        }
    } markFinished{this};
    const std::string path = GetFilePath();
    try {
        ClockJoin(outcome);
        outcome.get();
    } catch (const std::runtime_error& e) {
        LogPrintf("Task exception %s\n", e.what());
        // A std::system_error is a std::runtime_error and gets here, while std::bad_alloc goes to
        // the next handler. The callback runs on the joining thread without the task's lock, and
        // what it raises leaves Join.
        if (onError) onError(e, GetTaskType(), iTaskID, path);
    } catch (const std::exception& e) {
        // Jobs report failures as runtime errors; anything else is only logged.
        LogPrintf("Task exception %s\n", e.what());
    } catch (...) {
        LogPrintf("Task exception %s\n", "of unknown type");
    }
    LogPrintf("Task %s exit\n", path.c_str());
}

void Task::Abort() {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    if (upFileMedia) upFileMedia->SetAbort();
}

Json Task::GetTransStatus() {
    std::lock_guard<std::recursive_mutex> guard(mutexTask);
    if (!upFileMedia) return Json(nullptr);
    Json status;
    status.AddObject("task_id", Json(iTaskID));
    status.AddObject("type", Json(TypeName[type]));
    status.AddObject("path", Json(strPath));
    status.AddObject("bandwidth", Json(upFileMedia->GetCurrentBW()));
    status.AddObject("progress", Json(upFileMedia->GetProgress()));
    status.AddObject("size", Json(static_cast<long>(upFileMedia->Get_Size())));
    return status;
}

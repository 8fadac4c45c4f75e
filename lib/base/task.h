#pragma once
// The transfer job of the sync engine. The shared library names its directions (the
// transfer queue and status texts read them) here; the job's members are defined with the
// transfer queue in lib/engine.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/json.h"

class File_Media;

class Task {
  public:
    enum TaskType { Upload = 0, Download = 1 };
    // "upload", "download", indexed by TaskType.
    static const std::string TypeName[2];

    using Job = std::packaged_task<void(Task*)>;
    // (error, direction, sync-task id, path); called on the collecting thread.
    using ExceptionCallBack =
        std::function<void(const std::runtime_error&, Task::TaskType, int, std::string)>;

    Task(Task::TaskType type, int iTaskID, std::string strPath);
    // Collects a started job first; a job that never started is dropped unrun.
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    void SetTask(Job job);
    void SetExceptionCallBack(ExceptionCallBack callback);

    int GetTaskID() const { return iTaskID; }
    Task::TaskType GetTaskType();
    std::string GetFilePath();
    // The job's medium, created empty on first request; owned by the job.
    File_Media* GetFileMedia();

    // Runs the job on a thread of its own.
    void Start();
    // True unless the job was started and its thread has not ended yet.
    bool IsFinish();
    // Waits for a started job's thread and hands a runtime error it raised to the callback.
    void Join();
    // Stops the job's transfer through its medium; a job without a medium is left alone.
    void Abort();
    // The running transfer for the transfer list, or null while the job has no medium.
    Json GetTransStatus();

  private:
    enum State { Queued = 0, Running = 1, Finished = 2 };

    Job job;
    std::future<void> futureThread;
    int iState = Queued;
    std::recursive_mutex mutexTask;
    const int iTaskID;
    std::string strPath;
    std::unique_ptr<File_Media> upFileMedia;
    ExceptionCallBack callback;
    Task::TaskType type;
};

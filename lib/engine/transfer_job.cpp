// The common failure handling of the transfer jobs.

#include "engine/transfer_job.h"

#include "base/clock.h"
#include "base/log.h"
#include "engine/sync_task.h"
#include "net/file_media.h"
#include "net/http_client.h"

namespace {

// The transfer library's code for a transfer stopped through its progress callback.
constexpr int kAbortedByCallback = 42;

}  // namespace

void RunTransferJob(SyncTask& task, Task::TaskType type, const std::string& path,
                    const int64_t& size, const std::function<void()>& body,
                    const std::function<JobCode(const std::system_error&)>& special) {
    const std::string direction = Task::TypeName[type];
    auto failed = [&](const std::string& message, int weight) {
        if (weight > 0)
            task.AddFailedFileInfo(path, direction, static_cast<long>(size), message, weight);
        task.InsertLog("failed", static_cast<long>(ClockTime()), direction, "file", path, message);
    };
    try {
        body();
    } catch (const MediaChangedError& e) {
        // Not the file's fault: the next pass sends its new content. Logged for the user,
        // never counted towards setting the file aside.
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        failed(e.what(), 0);
    } catch (const std::system_error& e) {
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        if (e.code().value() == 28) {
            task.SetTaskError(type == Task::Upload ? SyncStatus::REMOTE_NO_SPACE
                                                   : SyncStatus::LOCAL_NO_SPACE);
            failed(e.what(), 3);
        } else {
            JobCode handled = special ? special(e) : JobCode::Unhandled;
            if (handled == JobCode::Unhandled) failed(e.what(), 1);
            if (handled == JobCode::Recorded) failed(e.what(), 0);
        }
    } catch (const HttpException& e) {
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        if (e.GetCode() != kAbortedByCallback) failed(e.what(), 1);
    } catch (const std::exception& e) {
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        if (std::string(e.what()) != "Program is exiting.") failed(e.what(), 1);
    }
    task.bNewEvent = true;
}

int TaskIdOf(SyncTask& task) {
    std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
    return task.taskConf.iTaskID;
}

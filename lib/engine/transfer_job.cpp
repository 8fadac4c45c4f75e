// The common failure handling of the transfer jobs.

#include "engine/transfer_job.h"

#include "base/clock.h"
#include "base/log.h"
#include "engine/sync_task.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "storage/file_system.h"

namespace {

// The transfer library's code for a transfer stopped through its progress callback.
constexpr int kAbortedByCallback = 42;

}  // namespace

void RunTransferJob(SyncTask& task, Task::TaskType type, const std::string& path,
                    const int64_t& size, const std::function<void()>& body,
                    const std::function<JobCode(const std::system_error&)>& special) {
    const std::string direction = Task::TypeName[type];
    auto logged = [&](const std::string& message) {
        task.InsertLog("failed", static_cast<long>(ClockTime()), direction, "file", path, message);
    };
    // Weighed by its cause (a throttled try, a refused name or sign-in weigh otherwise).
    auto failed = [&](const std::exception& e) {
        task.RecordFailure(path, direction, static_cast<long>(size), e, 1);
        logged(e.what());
    };
    try {
        body();
    } catch (const MediaChangedError& e) {
        // Not the file's fault: the next pass sends its new content. Logged for the user,
        // never counted towards setting the file aside.
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        logged(e.what());
    } catch (const std::system_error& e) {
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        JobCode handled =
            e.code().value() == kNoSpace || !special ? JobCode::Unhandled : special(e);
        if (handled == JobCode::Unhandled) failed(e);
        if (handled == JobCode::Recorded) logged(e.what());
    } catch (const HttpException& e) {
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        if (e.GetCode() != kAbortedByCallback) failed(e);
    } catch (const std::exception& e) {
        LogPrintf("Trasnfer failed %s %s\n", path.c_str(), e.what());
        if (std::string(e.what()) != "Program is exiting.") failed(e);
    }
    task.bNewEvent = true;
}

int TaskIdOf(SyncTask& task) {
    std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
    return task.taskConf.iTaskID;
}

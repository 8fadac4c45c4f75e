// The remote change cursor of a task: an opaque position in the service's change feed, kept
// as one JSON string in "<task id>.cursor.json" beside the task's index, so that a restart
// resumes the feed instead of listing the whole remote tree.

#include <exception>
#include <string>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings_mode.h"
#include "daemon/state.h"
#include "engine/sync_task.h"

namespace {

std::string CursorPath(SyncTask& task) {
    int iTaskID = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
        iTaskID = task.taskConf.iTaskID;
    }
    return Path_Join(TaskConf::GetTaskDir(strUser, connConf.iConnectionID),
                     std::to_string(iTaskID) + ".cursor.json");
}

}  // namespace

std::string SyncTask::GetRemoteCursor() {
    try {
        // A value that is not a string (a number, null, an object) raises here as well.
        return Json::ParseFromFile(CursorPath(*this)).ToString();
    } catch (const std::exception& e) {
        LogPrintf("GetRemoteCursor %s\n", e.what());
        return "";
    }
}

void SyncTask::SetRemoteCursor(std::string cursor) {
    const std::string path = CursorPath(*this);
    LogPrintf("Write Cursor '%s'\n", cursor.c_str());
    // A unique temporary renamed into place: a reader, or a crash, sees the old cursor or the
    // new one, never a part of either.
    AtomicWriteOptions options;
    options.mode = kSettingsFileMode;
    Json(cursor).ToFile(path, options);
}

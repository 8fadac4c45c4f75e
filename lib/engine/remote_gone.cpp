// A remote entry that a write, move or delete found missing: the service deleted it before
// the index heard of it. Left unrecorded, the same request would be decided again and fail
// every pass until the feed told, and a local edit of the entry would never reach the
// service; a fresh read that confirms the deletion records it as the feed would have.

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "engine/sync_task.h"

bool SyncTask::RecordRemoteGone(const std::string& id, const std::exception& notFound,
                                const std::function<void(const std::exception&)>& count) {
    std::unique_ptr<FileInfo> fresh;
    try {
        try {
            fresh = pRemoteFS->GetFileInfoUncached(id);
        } catch (const std::system_error& e) {
            if (e.code().value() != ENOENT) throw;
        }
    } catch (const std::exception& e) {
        // Called from error handlers: nothing may escape. The read's own failure (a throttled
        // read, say) is the one that is weighed.
        count(e);
        return false;
    }
    if (fresh && !fresh->IsDeleted()) {
        // Alive: the answer is not explained; it counts as a failure of the entry.
        count(notFound);
        return false;
    }
    LogPrintf("Remote entry %s is gone\n", id.c_str());
    if (upRemoteRoot && id == upRemoteRoot->GetID()) {
        // A lost root is held, never recorded as a deletion of everything below it.
        SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        return true;
    }
    SqliteResult rows = upFileDB->GetTableInfoByRID(id);
    upFileDB->DeleteRemoteFileFromDB(id);
    for (auto& row : rows) ResetFailedFileInfo(row["PATH"]);
    bNewEvent = true;
    return true;
}

// The remote indexer, body of a task's remote-index worker. On a service with a change feed
// it lists the remote tree once (or resumes from the stored cursor) and then follows the
// feed; on one without, it lists the whole tree again 300 s after each listing.

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

// The code under which the worker empties the stored cursor before the next run.
constexpr int kCursorInvalid = 33;
constexpr int kIdlePollSeconds = 120;
constexpr int kRelistSeconds = 300;

struct QueuedChange {
    std::unique_ptr<FileChange> upChange;
    std::unique_ptr<FileInfo> upEntry;
};

std::string RemoteRootID(SyncTask& task) {
    std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
    return task.taskConf.strRemoteRoot;
}

bool AllDeleted(SqliteResult& rows) {
    return std::all_of(rows.begin(), rows.end(),
                       [](IndexRow& row) { return row["R_DELETED"] == "1"; });
}

// The remote root's own error state follows what the feed says of it.
void TrackRoot(SyncTask& task, FileChange& change) {
    std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
    const std::string& rootID = task.taskConf.strRemoteRoot;
    if (change.GetFileID() != rootID) return;
    if (change.IsDeleted()) {
        task.SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        return;
    }
    // A root back from the trash: its tree is still marked deleted in the index. The sync
    // loop waits for a full listing, asked for before the hold of the lost root ends.
    SqliteResult rows = task.upFileDB->GetTableInfoByRID(rootID);
    if (!rows.empty() && AllDeleted(rows)) {
        LogPrintf("Remote root %s restored, list it again\n", rootID.c_str());
        task.bReIndexRemote = true;
    }
    task.ResetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
}

// Records one change of the feed; the caller holds the index lock.
void ApplyChange(SyncTask& task, FileChange& change, FileInfo* entry) {
    TrackRoot(task, change);
    const std::string id = change.GetFileID();
    FileDB& db = *task.upFileDB;
    if (change.IsDeleted()) {
        SqliteResult rows = db.GetTableInfoByRID(id);
        db.DeleteRemoteFileFromDB(id);
        for (IndexRow& row : rows) task.ResetFailedFileInfo(row["PATH"]);
        if (!rows.empty()) task.bNewEvent = true;
        return;
    }
    if (!entry) return;

    std::set<std::string> setPaths;
    bool bRelist = false;
    if (id != RemoteRootID(task)) {
        SqliteResult parents = db.GetTableInfoByRIDIn(entry->GetParents());
        for (IndexRow& row : parents) {
            setPaths.insert(Path_Join(row["PATH"], Normalize_Path(entry->GetName())));
        }
        SqliteResult own = db.GetTableInfoByRID(entry->GetID());
        for (IndexRow& row : own) setPaths.insert(row["PATH"]);
        // New under a known folder, or back from the trash: what it holds is listed, as the
        // feed reports the folder alone.
        bRelist = !parents.empty() && AllDeleted(own);
    }
    db.UpdateRemoteFile(entry, "");
    if (bRelist && entry->GetFileType() == FileInfo::Folder) {
        for (IndexRow& row : db.GetTableInfoByRID(entry->GetID())) {
            if (row["R_DELETED"] == "0") task.RemoteTreeIndex(row["PATH"], entry->GetID());
        }
    }
    for (const std::string& path : setPaths) task.ResetFailedFileInfo(path);
    if (!setPaths.empty()) task.bNewEvent = true;
}

// True when the entry has a live place in the index under the name and parent it has now.
bool IsAtItsPlace(SqliteResult& own, FileInfo& entry) {
    for (IndexRow& row : own) {
        if (row["R_DELETED"] == "0" && row["R_NAME"] == entry.GetName() &&
            entry.GetParents().count(row["R_PID"]) != 0) {
            return true;
        }
    }
    return false;
}

// An entry new to the index, or one that moved or was renamed, named like a live entry that
// the page also changes.
bool TakesANameThePageFrees(SyncTask& task, const QueuedChange& queued,
                            const std::set<std::string>& setPageIDs) {
    FileInfo* entry = queued.upEntry.get();
    const std::string id = queued.upChange->GetFileID();
    if (queued.upChange->IsDeleted() || !entry || entry->IsDeleted()) return false;
    FileDB& db = *task.upFileDB;
    SqliteResult own = db.GetTableInfoByRID(id);
    if (!own.empty() && IsAtItsPlace(own, *entry)) return false;
    for (IndexRow& parent : db.GetTableInfoByRIDIn(entry->GetParents())) {
        const std::string key =
            Make_Path_Key(Path_Join(parent["PATH"], Normalize_Path(entry->GetName())));
        SqliteResult holders = db.BoundQuery(
            "SELECT R_ID FROM file_table WHERE PATH_KEY = ? AND R_DELETED = 0;", {key});
        for (IndexRow& holder : holders) {
            if (holder["R_ID"] != id && setPageIDs.count(holder["R_ID"]) != 0) return true;
        }
    }
    return false;
}

// Fetches the changes of the current page without the index lock, then applies them under
// it; changes still queued when the task stops are dropped, and fetched again next run.
void ApplyPage(SyncTask& task, ChangeList& feed) {
    std::deque<QueuedChange> queue;
    while (task.bTaskRunning && feed.HasNext()) {
        std::unique_ptr<FileChange> change = feed.Next();
        if (!change) break;
        std::unique_ptr<FileInfo> entry = change->GetFileInfo();
        queue.push_back({std::move(change), std::move(entry)});
    }
    auto lock = task.upFileDB->GetDBLock();
    // A feed reports each entry as it is now: an entry new to the index, or moved, may come
    // with a name that another entry of the same page gives up later in the page (deleted,
    // renamed or moved away). Applied in order, it would find the name still held and keep a
    // conflict name; it waits until the rest of the page is applied.
    std::set<std::string> setPageIDs;
    for (const QueuedChange& queued : queue) setPageIDs.insert(queued.upChange->GetFileID());
    std::deque<QueuedChange> waiting;
    while (task.bTaskRunning && !queue.empty()) {
        QueuedChange queued = std::move(queue.front());
        queue.pop_front();
        if (TakesANameThePageFrees(task, queued, setPageIDs)) {
            waiting.push_back(std::move(queued));
            continue;
        }
        ApplyChange(task, *queued.upChange, queued.upEntry.get());
    }
    while (task.bTaskRunning && !waiting.empty()) {
        ApplyChange(task, *waiting.front().upChange, waiting.front().upEntry.get());
        waiting.pop_front();
    }
}

void FollowFeed(SyncTask& task) {
    std::string cursor = task.GetRemoteCursor();
    std::unique_ptr<ChangeList> feed;
    if (cursor.empty()) {
        // The position before the listing: what changes while it runs comes from the feed.
        feed = task.pRemoteFS->ListChange();
        if (!feed) THROW_RUNTIME_ERROR("The service gave no change feed.");
        cursor = feed->GetCursor();
        task.RemoteTreeIndex("/", RemoteRootID(task));
        if (task.bTaskRunning) task.SetRemoteCursor(cursor);
        task.bRemoteIndexed = true;
        task.bReIndexRemote = false;
        task.RetryFailedFilesNow();
    } else {
        feed = task.pRemoteFS->ListChange(cursor);
        if (!feed) THROW_RUNTIME_ERROR("The service gave no change feed.");
        feed->HasMore();
        task.bRemoteIndexed = true;
    }
    task.bNewEvent = true;

    while (task.bTaskRunning) {
        if (task.bReIndexRemote) THROW_SYSTEM_ERROR_MSG(kCursorInvalid, "change failed.");
        if (feed->HasNext()) {
            task.bRemoteIndexing = true;
            ApplyPage(task, *feed);
            continue;
        }
        // Only a position past applied changes is stored: the fetched pages are used up.
        const std::string position = feed->GetCursor();
        if (position != cursor) {
            cursor = position;
            LogPrintf("SetRemoteCursor %s\n", cursor.c_str());
            task.SetRemoteCursor(cursor);
        }
        if (!feed->HasMore()) {
            task.ResetTaskError(SyncStatus::DISCONNECTED);
            task.bRemoteIndexing = false;
            task.Sleep(kIdlePollSeconds);
        }
        task.ResetTaskError(SyncStatus::DISCONNECTED);
    }
}

// Up to the next full listing; a re-index request ends the wait within a second.
void WaitForListing(SyncTask& task) {
    for (int i = 0; i < kRelistSeconds && task.bTaskRunning && !task.bReIndexRemote; ++i) {
        task.Sleep(1);
    }
}

void ListWithoutFeed(SyncTask& task) {
    task.RemoteTreeIndex("/", RemoteRootID(task));
    task.bRemoteIndexed = true;
    task.bNewEvent = true;
    task.bRemoteIndexing = false;
    task.bReIndexRemote = false;
    WaitForListing(task);
    while (task.bTaskRunning) {
        task.RemoteTreeIndex("/", RemoteRootID(task));
        task.bReIndexRemote = false;
        task.RetryFailedFilesNow();
        WaitForListing(task);
    }
}

}  // namespace

void SyncTask::IndexRemote() {
    bRemoteIndexing = true;
    if (pRemoteFS->SupportChange()) {
        FollowFeed(*this);
    } else {
        ListWithoutFeed(*this);
    }
}

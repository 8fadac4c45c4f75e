// The local indexer: the worker that keeps the local columns of the task's index in step with
// the local folder. One walk of the tree in one transaction, then the watcher's changes in
// batches. It only records what it sees; the sync loop decides what to do about it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "engine/sync_task.h"
#include "index/path_rules.h"

namespace {

using Row = std::map<std::string, std::string>;

// The path that the index files a local entry under.
std::string PathOfLocalId(FileDB& db, const std::string& id) {
    SqliteResult rows = db.BoundQuery("SELECT PATH from file_table WHERE L_ID = ?;", {id});
    return rows.empty() ? Normalize_Path(id) : rows[0]["PATH"];
}

SqliteResult KnownChildren(FileDB& db, const std::string& id) {
    return db.BoundQuery("SELECT * from file_table WHERE L_PID = ?;", {id});
}

bool IsLiveRow(Row& row) {
    return row["L_DELETED"] == "0";
}

bool IsChanged(FileDB& db, const Row& row, FileInfo* entry) {
    bool bChanged = false;
    bool bContentChanged = false;
    db.CheckLocalFileInfo(row, entry, bChanged, bContentChanged);
    return bChanged;
}

// A volume that is not mounted, or a disk that is missing, shows its mount point as an empty
// folder; a folder emptied that way must not turn into the deletion of everything the index
// knows below it. Nothing is recorded: the task reports its local folder lost until the
// entries come back or its settings are saved again.
[[noreturn]] void HoldEmptyFolder(SyncTask& task, const std::string& path) {
    LogPrintf("Folder %s shows none of its known entries; nothing is recorded\n", path.c_str());
    task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
    THROW_SYSTEM_ERROR_MSG(ENOENT, "Root is empty");
}

// Times have whole seconds: an entry made in a folder later in the second that the folder's
// entry was read in leaves the folder's time as recorded, and a later run would trust the
// folder and never see the entry (if the watcher's record of it was lost in a crash). Such a
// folder's time is recorded a second early, so that the next run lists the folder again.
FileDB::EventType RecordFolderEntry(FileDB& db, FileInfo* entry, time_t readAt,
                                    const std::string& from = "") {
    auto lock = db.GetDBLock();
    const FileDB::EventType result = db.UpdateLocalFile(entry, from);
    const long long mtime = entry->GetModifiedTime();
    if (entry->GetFileType() == FileInfo::Folder && mtime >= readAt) {
        db.BoundQuery("UPDATE file_table SET L_MTIME = ? WHERE L_ID = ? AND L_DELETED = 0;",
                      {mtime - 1, entry->GetID()});
    }
    return result;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(Clock().SteadyNow() - start).count();
}

// Runs `body` inside the open transaction; on any failure the work done so far is committed
// and the failure goes on.
template <typename Body>
void CommitOnFailure(FileDB& db, Body body) {
    try {
        body();
    } catch (const std::exception&) {
        db.FormatQuery("COMMIT;");
        throw;
    }
}

// The folder compared with a fresh listing. With `bHoldEmpty`, an empty listing of a folder
// with known live entries records nothing.
void CompareWithListing(SyncTask& task, const std::string& path, const std::string& id,
                        bool bCheckAll, bool bHoldEmpty) {
    if (!task.bTaskRunning) return;
    FileDB& db = *task.upFileDB;
    std::unique_ptr<FileList> list;
    // File times are the system's real time, not the task's clock.
    const time_t listedAt = time(nullptr);
    try {
        list = task.pLocalFS->ListFolder(id);
    } catch (const std::system_error& e) {
        const int code = e.code().value();
        if (code == EACCES) {
            LogPrintf("LocalTreeIndex %s %s (%d)\n", path.c_str(), e.what(), code);
            task.AddFailedFileInfo(path, "upload", 0, e.what(), 3);
            return;
        }
        if (code != ENOENT) {
            LogPrintf("LocalTreeIndex %s %s (%d)\n", path.c_str(), e.what(), code);
            throw;
        }
        LogPrintf("LocalTreeIndex %s is gone\n", path.c_str());
    }
    auto lock = db.GetDBLock();
    if (!task.bTaskRunning) return;

    std::map<std::string, std::unique_ptr<FileInfo>> listed;
    while (list && list->HasMore()) {
        if (!task.bTaskRunning) return;
        std::unique_ptr<FileInfo> entry = list->Next();
        if (!entry) break;
        std::string entryId = entry->GetID();
        listed[entryId] = std::move(entry);
    }

    SqliteResult rows = KnownChildren(db, id);
    // Only a folder that shows nothing is held: one whose entries were all renamed while the
    // task was stopped shows them under their new names, and holding it would stop the task
    // for good.
    if (bHoldEmpty && listed.empty() && std::any_of(rows.begin(), rows.end(), IsLiveRow)) {
        HoldEmptyFolder(task, path);
    }

    std::vector<std::unique_ptr<FileInfo>> walk;
    std::vector<std::unique_ptr<FileInfo>> known;
    for (Row& row : rows) {
        if (!task.bTaskRunning) return;
        auto found = listed.find(row["L_ID"]);
        if (found == listed.end()) {
            db.DeleteLocalFileFromDB(row["L_ID"]);
            continue;
        }
        std::unique_ptr<FileInfo> entry = std::move(found->second);
        listed.erase(found);
        const bool bChanged = IsChanged(db, row, entry.get());
        if (entry->GetFileType() == FileInfo::Folder) {
            (bChanged ? walk : known).push_back(std::move(entry));
        } else if (bChanged) {
            db.UpdateLocalFile(entry.get(), "");
        }
    }
    for (auto& [entryId, entry] : listed) {
        if (entry->GetFileType() == FileInfo::Folder) {
            walk.push_back(std::move(entry));
        } else {
            db.UpdateLocalFile(entry.get(), "");
        }
    }
    listed.clear();

    for (auto& entry : walk) {
        if (!task.bTaskRunning) return;
        RecordFolderEntry(db, entry.get(), listedAt);
        const std::string entryId = entry->GetID();
        SqliteResult held = db.BoundQuery("SELECT PATH from file_table WHERE L_ID = ?;", {entryId});
        const std::string childPath =
            held.empty() ? Path_Join(path, Normalize_Path(entry->GetName())) : held[0]["PATH"];
        task.LocalTreeIndex(childPath, entryId, bCheckAll);
    }
    for (auto& entry : known) {
        if (!task.bTaskRunning) break;
        const std::string entryId = entry->GetID();
        SqliteResult held = db.BoundQuery("SELECT PATH from file_table WHERE L_ID = ?;", {entryId});
        const std::string childPath =
            held.empty() ? Path_Join(path, Normalize_Path(entry->GetName())) : held[0]["PATH"];
        if (bCheckAll) {
            task.LocalTreeIndex(childPath, entryId, true);
        } else {
            LogPrintf("ListLocalFolderOnly %s\n", childPath.c_str());
            task.ListLocalFolderOnly(childPath, entryId);
        }
    }
}

// One change of the watcher's feed recorded in the index.
void ApplyLocalChange(SyncTask& task, FileChange& change) {
    FileDB& db = *task.upFileDB;
    const std::string changeId = change.GetFileID();
    const time_t readAt = time(nullptr);
    std::unique_ptr<FileInfo> entry = change.GetFileInfo();
    {
        std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
        if (changeId == "/" && change.IsDeleted()) {
            task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
            THROW_SYSTEM_ERROR_MSG(ENOENT, "Root is Deleted.");
        }
    }
    task.ResetFailedFileInfo(PathOfLocalId(db, changeId));
    if (entry && entry->GetID() != changeId) {
        task.ResetFailedFileInfo(PathOfLocalId(db, entry->GetID()));
    }
    if (change.IsDeleted()) {
        // The run holds its temporary folder inside the root, which keeps the kernel from
        // reporting the root's own deletion: a deletion counts only while the root is there.
        if (task.pLocalFS->GetRootInfo()->IsDeleted()) {
            task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
            THROW_SYSTEM_ERROR_MSG(ENOENT, "Root is Deleted.");
        }
        db.DeleteLocalFileFromDB(changeId);
        return;
    }
    if (!entry) return;
    const std::string entryId = entry->GetID();
    const FileDB::EventType result =
        RecordFolderEntry(db, entry.get(), readAt, entryId == changeId ? "" : changeId);
    const std::string path = PathOfLocalId(db, entryId);
    task.ResetFailedFileInfo(path);
    db.UpdateChangedStatus(path);
    if (entry->GetFileType() != FileInfo::Folder) return;
    if (result == FileDB::New) {
        task.LocalTreeIndex(path, entryId, true);
        return;
    }
    auto* local = dynamic_cast<LocalChange*>(&change);
    if (!local || !local->bCIFS) return;
    if (result == FileDB::None) {
        task.ListLocalFolderOnly(path, entryId);
    } else {
        CompareWithListing(task, path, entryId, false, true);
    }
}

}  // namespace

void SyncTask::IndexLocal() {
    pLocalFS->ResetInotify();
    bLocalIndexing = true;
    {
        auto lock = upFileDB->GetDBLock();
        const auto start = Clock().SteadyNow();
        upFileDB->FormatQuery("BEGIN;");
        bool bCommitted = false;
        CommitOnFailure(*upFileDB, [&] {
            SqliteResult rows =
                upFileDB->BoundQuery("SELECT * from file_table WHERE PATH_KEY = ?;", {"/"});
            Row rootRow = rows.empty() ? Row() : rows[0];
            const time_t readAt = time(nullptr);
            std::unique_ptr<FileInfo> root;
            try {
                root = pLocalFS->GetRootInfo();
                if (root->IsDeleted()) THROW_SYSTEM_ERROR_MSG(ENOENT, "Root is Deleted.");
            } catch (const std::exception&) {
                SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
                throw;
            }
            if (IsChanged(*upFileDB, rootRow, root.get())) {
                LocalTreeIndex("/", "/", true);
                RecordFolderEntry(*upFileDB, root.get(), readAt);
            } else {
                ListLocalFolderOnly("/", "/");
            }
        });
        if (bTaskRunning) {
            upFileDB->FormatQuery("COMMIT;");
            bCommitted = true;
        } else {
            upFileDB->FormatQuery("ROLLBACK;");
        }
        const double seconds = SecondsSince(start);
        const int whole = static_cast<int>(seconds);
        LogPrintf("LocalTreeIndex END %d.%06d,\n", whole,
                  static_cast<int>((seconds - whole) * 1000000));
        // Only a whole tree seen again ends the hold of a root that read as empty or gone;
        // each failed retry leaves it in place.
        if (bCommitted) ResetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
    }
    bNewEvent = true;
    bLocalIndexed = true;

    std::unique_ptr<ChangeList> changes = pLocalFS->ListChange();
    while (bTaskRunning) {
        if (!changes->HasNext()) {
            bLocalIndexing = false;
            Sleep(1);
            continue;
        }
        bLocalIndexing = true;
        auto lock = upFileDB->GetDBLock();
        const auto start = Clock().SteadyNow();
        upFileDB->FormatQuery("BEGIN;");
        CommitOnFailure(*upFileDB, [&] {
            while (bTaskRunning && changes->HasNext()) {
                std::unique_ptr<FileChange> change = changes->Next();
                if (change) ApplyLocalChange(*this, *change);
                bNewEvent = true;
            }
        });
        upFileDB->FormatQuery("COMMIT;");
        LogPrintf("LocalChangeIndex COMMIT END %d\n", static_cast<int>(SecondsSince(start)));
    }
}

void SyncTask::LocalTreeIndex(std::string path, std::string id, bool bCheckAll) {
    CompareWithListing(*this, path, id, bCheckAll, id == "/");
}

void SyncTask::ListLocalFolderOnly(std::string path, std::string id) {
    if (!bTaskRunning) return;
    FileDB& db = *upFileDB;
    auto lock = db.GetDBLock();
    SqliteResult rows = KnownChildren(db, id);
    if (!pLocalFS->WatchFolder(id)) return;
    const time_t readAt = time(nullptr);
    std::vector<std::unique_ptr<FileInfo>> entries;
    entries.reserve(rows.size());
    bool bAnyLive = false;
    bool bAnyLiveFound = false;
    for (Row& row : rows) {
        entries.push_back(pLocalFS->GetFileInfo(row["L_ID"]));
        if (!IsLiveRow(row)) continue;
        bAnyLive = true;
        if (!entries.back()->IsDeleted()) bAnyLiveFound = true;
    }
    // The folder's own entry is unchanged, yet everything in it reads as gone: the view of the
    // folder is not to be trusted.
    if (bAnyLive && !bAnyLiveFound) HoldEmptyFolder(*this, path);
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        FileInfo* entry = entries[i].get();
        const bool bFolderRow = row["L_TYPE"] == "1";
        if (IsChanged(db, row, entry)) {
            if (entry->IsDeleted()) {
                db.DeleteLocalFileFromDB(row["L_ID"]);
            } else {
                RecordFolderEntry(db, entry, readAt);
                if (bFolderRow) LocalTreeIndex(row["PATH"], row["L_ID"], false);
            }
            bNewEvent = true;
        } else if (bFolderRow) {
            ListLocalFolderOnly(row["PATH"], row["L_ID"]);
        }
    }
}

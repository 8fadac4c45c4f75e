// The local indexer: the worker that keeps the local columns of the task's index in step with
// the local folder. One walk of the tree in one transaction, then the watcher's changes in
// batches. It only records what it sees; the sync loop decides what to do about it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "engine/sync_task.h"
#include "index/path_rules.h"
#include "storage/folder_identity.h"
#include "storage/held_folder.h"

namespace {

using Row = std::map<std::string, std::string>;

// The path that the index files a local entry under.
std::string PathOfLocalId(FileDB& db, const std::string& id) {
    SqliteResult rows = db.BoundQuery("SELECT PATH from file_table WHERE L_ID = ?;", {id});
    return rows.empty() ? Normalize_Path(id) : rows[0]["PATH"];
}

// The rows filed with `id` as their local parent, with what the walks read of them: the
// columns that CheckLocalFileInfo compares, the local id and the path. A tree of a million
// entries reads each of them at every start.
SqliteResult KnownChildren(FileDB& db, const std::string& id) {
    return db.BoundQuery(
        "SELECT PATH, L_ID, L_NAME, L_PID, L_SIZE, L_MTIME, L_TYPE, L_HASH, L_DELETED from "
        "file_table WHERE L_PID = ?;",
        {id});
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

// The root, or a folder where a volume is mounted, is no longer the folder the index knows
// (another folder put at its path, the folder beneath an unmounted volume): what it shows is
// not taken for the known folder's content, and nothing below it is recorded.
[[noreturn]] void HoldReplacedFolder(SyncTask& task, const std::string& path,
                                     const std::string& bound, const std::string& current) {
    LogPrintf(
        "Folder %s is %s, not the indexed %s, and holds none of its known entries; "
        "nothing is recorded\n",
        path.c_str(), current.c_str(), bound.c_str());
    task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
    THROW_SYSTEM_ERROR_MSG(ENOENT, "Folder replaced");
}

// Binds the root and each mount point to its identity when first seen, and holds a bound
// folder that turned into another one. A folder that shows some of its known entries (same
// name and type) is taken as the same folder under a new identity, since some volumes get a
// new device number at each mount: it is bound anew.
void CheckFolderIdentity(SyncTask& task, const std::string& path, const std::string& id,
                         const FolderIdentity& identity, bool bMountPoint, SqliteResult& rows,
                         const std::function<bool(size_t)>& present) {
    FileDB& db = *task.upFileDB;
    const std::string current = identity.Text();
    const std::string bound = db.GetLocalIdentity(id);
    if (bound == current) return;
    if (bound.empty()) {
        if (id != "/" && !bMountPoint) return;
        LogPrintf("Folder %s bound to %s\n", path.c_str(), current.c_str());
        db.SetLocalIdentity(id, current);
        return;
    }
    bool bAnyLive = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!IsLiveRow(rows[i])) continue;
        bAnyLive = true;
        if (present(i)) {
            LogPrintf("Folder %s is %s, was %s, and holds its known entries: bound anew\n",
                      path.c_str(), current.c_str(), bound.c_str());
            db.SetLocalIdentity(id, current);
            return;
        }
    }
    if (bAnyLive) HoldReplacedFolder(task, path, bound, current);
    // Nothing known lies below it: nothing can be lost there.
    db.SetLocalIdentity(id, current);
}

bool SameType(Row& row, FileInfo* entry) {
    return entry && !entry->IsDeleted() && std::to_string(entry->GetFileType()) == row["L_TYPE"];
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

// The folder's time recorded a second off, as for one changed in the second it was read in:
// the next look at it lists it instead of reading its known entries only.
void ListAgainNextTime(FileDB& db, const std::string& id) {
    auto lock = db.GetDBLock();
    db.BoundQuery("UPDATE file_table SET L_MTIME = L_MTIME - 1 WHERE L_ID = ? AND L_DELETED = 0;",
                  {id});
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
    // On the file system's time, as the folder times it is compared with.
    const time_t listedAt = Clock().FileTimeNow();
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
        // Gone between its own read and its listing (renamed or deleted meanwhile): what lies
        // below it was not seen, and its row is not to be trusted by the next look, which
        // would otherwise read only the entries known there and miss the rest for good.
        ListAgainNextTime(db, id);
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
    if (auto* listing = dynamic_cast<LocalFileList*>(list.get())) {
        CheckFolderIdentity(
            task, path, id, listing->Identity(),
            task.pLocalFS->IsMountPoint(id, listing->OwnDevice()), rows, [&](size_t i) {
                auto found = listed.find(rows[i]["L_ID"]);
                return found != listed.end() && SameType(rows[i], found->second.get());
            });
    }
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

// How a recorded folder's content is read again: not at all, through its known entries when
// its own entry is unchanged (a listing otherwise), through a listing in any case, or through a
// listing of a folder that replaced a deleted one, whose emptiness is taken as it reads.
enum class Reread { None, Known, Listing, Replaced };

// The entry as read at `readAt` recorded, with its folder's content read as `reread` says;
// `from` is the id it was renamed from ("" for none). A folder new to the index is walked. An
// entry that reads as gone is recorded as a deletion, which leaves no row for a path the index
// did not know (the watcher reports a folder's events under every path it last knew for it).
void RecordEntry(SyncTask& task, FileInfo& entry, time_t readAt, const std::string& from,
                 Reread reread) {
    FileDB& db = *task.upFileDB;
    const std::string entryId = entry.GetID();
    if (entry.IsDeleted() && from.empty()) {
        db.DeleteLocalFileFromDB(entryId);
        return;
    }
    const FileDB::EventType result = RecordFolderEntry(db, &entry, readAt, from);
    const std::string path = PathOfLocalId(db, entryId);
    task.ResetFailedFileInfo(path);
    db.UpdateChangedStatus(path);
    if (entry.GetFileType() != FileInfo::Folder || entry.IsDeleted()) return;
    if (result == FileDB::New) {
        task.LocalTreeIndex(path, entryId, true);
    } else if (reread == Reread::Known && result == FileDB::None) {
        task.ListLocalFolderOnly(path, entryId);
    } else if (reread != Reread::None) {
        CompareWithListing(task, path, entryId, false, reread != Reread::Replaced);
    }
}

// What the path holds now, recorded: a deletion only when nothing is there. Changes are applied
// seconds after they happened and may no longer describe the tree (a storm of renames whose
// events the kernel partly dropped): a folder found here is listed, since what was queued about
// its content may be just as stale.
void RecordAsItIs(SyncTask& task, const std::string& id, time_t readAt) {
    std::unique_ptr<FileInfo> entry = task.pLocalFS->GetFileInfo(id);
    RecordEntry(task, *entry, readAt, "", Reread::Listing);
}

// One change of the watcher's feed recorded in the index, checked against the tree as it is
// when the change is applied.
void ApplyLocalChange(SyncTask& task, FileChange& change) {
    FileDB& db = *task.upFileDB;
    const std::string changeId = change.GetFileID();
    const time_t readAt = Clock().FileTimeNow();
    {
        std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
        if (changeId == "/" && change.IsDeleted()) {
            task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
            THROW_SYSTEM_ERROR_MSG(ENOENT, "Root is Deleted.");
        }
    }
    task.ResetFailedFileInfo(PathOfLocalId(db, changeId));
    if (change.IsDeleted()) {
        // The run holds its temporary folder inside the root, which keeps the kernel from
        // reporting the root's own deletion: a deletion counts only while the root is there.
        if (task.pLocalFS->GetRootInfo()->IsDeleted()) {
            task.SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
            THROW_SYSTEM_ERROR_MSG(ENOENT, "Root is Deleted.");
        }
        std::unique_ptr<FileInfo> entry = task.pLocalFS->GetFileInfo(changeId);
        if (!entry->IsDeleted()) {
            LogPrintf("Deletion of %s is not what the tree shows; recorded as it is\n",
                      changeId.c_str());
        }
        // The kernel saw the known entry deleted: a folder at its path now is another one,
        // empty by right (an unmounted volume deletes no folder), and the entries known below
        // the deleted one went with it.
        RecordEntry(task, *entry, readAt, "", Reread::Replaced);
        return;
    }
    std::unique_ptr<FileInfo> entry = change.GetFileInfo();
    if (!entry) return;
    const std::string entryId = entry->GetID();
    auto* local = dynamic_cast<LocalChange*>(&change);
    const Reread reread = local && local->bCIFS ? Reread::Known : Reread::None;
    if (entryId == changeId) {
        RecordEntry(task, *entry, readAt, "", reread);
        // The whole tree read again (a lost kernel queue, a mounted share looked at): what
        // stood in a failed file's way may be gone.
        if (changeId == "/" && reread == Reread::Known) task.RetryFailedFilesNow();
        return;
    }
    task.ResetFailedFileInfo(PathOfLocalId(db, entryId));
    // A rename is recorded as one only while the tree shows it: the entry at its new path and
    // nothing at the old one (or the same entry there, when the two names differ only in what
    // the index's keys fold).
    const bool bSameKey = Make_Path_Key(changeId) == Make_Path_Key(entryId);
    if (!entry->IsDeleted() && (bSameKey || task.pLocalFS->GetFileInfo(changeId)->IsDeleted())) {
        RecordEntry(task, *entry, readAt, changeId, reread);
        return;
    }
    LogPrintf("Rename of %s to %s is not what the tree shows; both recorded as they are\n",
              changeId.c_str(), entryId.c_str());
    RecordAsItIs(task, changeId, readAt);
    RecordAsItIs(task, entryId, readAt);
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
            const time_t readAt = Clock().FileTimeNow();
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
    const time_t readAt = Clock().FileTimeNow();
    std::optional<HeldFolder> folder;
    try {
        folder.emplace(*pLocalFS, id);
    } catch (const std::system_error& e) {
        // A folder gone meanwhile shows none of its entries, which holds it below.
        LogPrintf("Folder %s cannot be opened: %s\n", path.c_str(), e.what());
    }
    std::vector<std::unique_ptr<FileInfo>> entries;
    entries.reserve(rows.size());
    bool bAnyLive = false;
    bool bAnyLiveFound = false;
    for (Row& row : rows) {
        const std::string& entryId = row["L_ID"];
        entries.push_back(folder ? folder->Read(entryId) : pLocalFS->GetFileInfo(entryId));
        if (!IsLiveRow(row)) continue;
        bAnyLive = true;
        if (!entries.back()->IsDeleted()) bAnyLiveFound = true;
    }
    if (folder) {
        CheckFolderIdentity(*this, path, id, folder->Identity(), folder->IsMountPoint(), rows,
                            [&](size_t i) { return SameType(rows[i], entries[i].get()); });
    }
    // Not held down the walk below: a deep tree would hold a descriptor per level.
    folder.reset();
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
                // A link that led to nothing, or to a file, may lead to a folder now while
                // its own folder is unchanged: what the folder holds is new here.
                if (entry->GetFileType() == FileInfo::Folder) {
                    LocalTreeIndex(row["PATH"], row["L_ID"], false);
                }
            }
            bNewEvent = true;
        } else if (bFolderRow) {
            ListLocalFolderOnly(row["PATH"], row["L_ID"]);
        }
    }
}

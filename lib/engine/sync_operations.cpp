// The sync task's direct operations: folders created, entries deleted, moved and renamed on
// either side, each with its index update, event-log rows and failure record.
//
// A delete or a move acts on what the decision saw. The indexers learn of changes seconds
// (local) to minutes (remote) late, so the entry is read afresh first; one that no longer
// matches the decided row is recorded as it is now and left alone, and the next pass decides
// again. A move the engine makes is recorded as a move, not as an edit of the moved side.

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "engine/move_event.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

std::string TypeWord(FileInfo::FileType type) {
    return type == FileInfo::Folder ? "folder" : "file";
}

long Now() {
    return static_cast<long>(ClockTime());
}

// The service took the engine's own write at `path`, so another entry the index still keeps
// live there has left that place (unless the service allows two entries of one name): it is
// read afresh and its deletion or move recorded first, so that the engine's entry takes the
// row instead of a conflict name. Called without the index lock; the read goes to the service.
void RecordHolderAfresh(SyncTask& task, const std::string& path, const std::string& ownId) {
    FileDB& db = *task.upFileDB;
    SqliteResult held = db.BoundQuery(
        "SELECT R_ID FROM file_table WHERE PATH_KEY = ? AND R_ID IS NOT NULL AND R_ID != ? AND "
        "R_DELETED = 0 LIMIT 1;",
        {Make_Path_Key(path), ownId});
    if (held.empty()) return;
    const std::string holder = held[0]["R_ID"];
    std::unique_ptr<FileInfo> fresh;
    try {
        fresh = task.pRemoteFS->GetFileInfoUncached(holder);
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) {
            LogPrintf("Remote entry %s at %s cannot be read: %s\n", holder.c_str(), path.c_str(),
                      e.what());
            return;
        }
    } catch (const std::exception& e) {
        LogPrintf("Remote entry %s at %s cannot be read: %s\n", holder.c_str(), path.c_str(),
                  e.what());
        return;
    }
    auto lock = db.GetDBLock();
    SqliteResult rows = db.GetTableInfoByRID(holder);
    if (!fresh || fresh->IsDeleted()) {
        LogPrintf("Remote entry %s that held %s is gone\n", holder.c_str(), path.c_str());
        db.DeleteRemoteFileFromDB(holder);
    } else {
        LogPrintf("Remote entry %s that held %s is read afresh\n", holder.c_str(), path.c_str());
        db.UpdateRemoteFile(fresh.get(), "");
    }
    for (IndexRow& row : rows) task.ResetFailedFileInfo(row["PATH"]);
    task.bNewEvent = true;
}

}  // namespace

std::map<std::string, std::string> SyncTask::DecidedRow(const std::string& path) {
    if (mapDecidedRow.count("PATH") && mapDecidedRow["PATH"] == path) return mapDecidedRow;
    try {
        return upFileDB->GetTableInfoByPath(path);
    } catch (const std::system_error& e) {
        if (e.code().value() != 2) throw;
        return {};
    }
}

bool SyncTask::SubtreeHasChanges(const std::string& path, bool bLocalSide) {
    const std::string key = Make_Path_Key(path);
    const std::string side = bLocalSide ? "L" : "R";
    SqliteResult rows = upFileDB->BoundQuery(
        "SELECT PATH FROM file_table WHERE PATH_KEY >= ? AND "
        "PATH_KEY < ? AND " +
            side + "_CHANGED=1 AND " + side + "_DELETED=0 LIMIT 1;",
        {SubtreeLow(key), SubtreeHigh(key)});
    return !rows.empty();
}

bool SyncTask::SubtreeMatchesIndex(const std::string& id, bool bLocalSide) {
    FileSystem& side = bLocalSide ? static_cast<FileSystem&>(*pLocalFS) : *pRemoteFS;
    std::vector<std::unique_ptr<FileInfo>> children;
    std::unique_ptr<FileList> list = side.ListFolder(id);
    while (list->HasMore()) {
        while (list->HasNext()) children.push_back(list->Next());
    }
    bool bMatches = true;
    for (std::unique_ptr<FileInfo>& child : children) {
        bool bChanged = true, bContentChanged = false;
        if (bLocalSide) {
            SqliteResult rows = upFileDB->BoundQuery(
                "SELECT * FROM file_table WHERE L_ID=? AND L_DELETED=0;", {child->GetID()});
            if (!rows.empty()) {
                upFileDB->CheckLocalFileInfo(rows[0], child.get(), bChanged, bContentChanged);
            }
            if (bChanged) upFileDB->UpdateLocalFile(child.get(), "");
        } else {
            SqliteResult rows = upFileDB->GetTableInfoByRID(child->GetID());
            if (!rows.empty()) {
                upFileDB->CheckRemoteFileInfo(rows[0], child.get(), bChanged, bContentChanged);
            }
            if (bChanged) upFileDB->UpdateRemoteFile(child.get(), "");
        }
        if (bChanged) {
            LogPrintf("Entry %s below a folder to delete is not as recorded\n",
                      child->GetID().c_str());
            bMatches = false;
        }
        if (child->GetFileType() == FileInfo::Folder &&
            !SubtreeMatchesIndex(child->GetID(), bLocalSide)) {
            bMatches = false;
        }
    }
    return bMatches;
}

bool SyncTask::SubtreeMayGo(const std::string& id, const std::string& path, bool bLocalSide) {
    // The index is asked after the listing: an entry the indexer recorded since the decision
    // was taken is pending now, and the folder stays for the next pass to decide again.
    return SubtreeMatchesIndex(id, bLocalSide) && !SubtreeHasChanges(path, bLocalSide);
}

bool SyncTask::CreateLocalFolder(std::string name, std::string parentID, std::string path) {
    LogPrintf("CreateLocalFolder %s\n", path.c_str());
    try {
        std::unique_ptr<FileInfo> entry = pLocalFS->CreatFolder(name, parentID);
        {
            // Another process may delete the folder at once, and the local indexer record
            // that before this record: the folder is read afresh under the index lock, and
            // one gone already is not recorded, so that the deletion recorded stands.
            auto lock = upFileDB->GetDBLock();
            std::unique_ptr<FileInfo> fresh = pLocalFS->GetFileInfo(entry->GetID());
            if (fresh->IsDeleted()) {
                LogPrintf("Local folder %s gone at once; its creation is not recorded\n",
                          path.c_str());
                bNewEvent = true;
                return true;
            }
            upFileDB->UpdateLocalFile(fresh.get(), "");
        }
        upFileDB->UpdateChangedStatus(path);
        ResetFailedFileInfo(path);
        InsertLog("done", Now(), "download", "folder", path, "");
        return true;
    } catch (const std::exception& e) {
        LogPrintf("CreatFolder failed %s %s\n", path.c_str(), e.what());
        RecordFailure(path, "download", 0, e, 1);
        InsertLog("failed", Now(), "download", "folder", path, e.what());
        return false;
    }
}

bool SyncTask::CreateRemoteFolder(std::string name, std::string parentID, std::string path) {
    try {
        std::unique_ptr<FileInfo> entry = pRemoteFS->CreatFolder(name, parentID);
        RecordRemoteWrite(entry.get(), path, "");
        upFileDB->UpdateChangedStatus(path);
        ResetFailedFileInfo(path);
        InsertLog("done", Now(), "upload", "folder", path, "");
        return true;
    } catch (const std::exception& e) {
        LogPrintf("CreatFolder failed %s %s\n", path.c_str(), e.what());
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        const int code = system ? system->code().value() : 0;
        if (code == 17 || code == 2 || code == 33) {
            bReIndexRemote = true;
            LogPrintf("Set bReIndexRemote true\n");
            // Counted as well, so that a clash the listing does not explain ends in a failed
            // entry instead of a listing after every pass.
            RecordFailure(path, "upload", 0, e, 1);
            return false;
        }
        RecordFailure(path, "upload", 0, e, 1);
        InsertLog("failed", Now(), "upload", "folder", path, e.what());
        return false;
    }
}

SyncTask::DeleteResult SyncTask::DeleteLocalEntry(const std::string& id, const std::string& path,
                                                  FileInfo::FileType type, long size) {
    // A root is never deleted: its row standing absent on the other side means that side's
    // root is gone, not that this one should follow.
    if (path == "/" || id.empty() || id == "/") {
        LogPrintf("Refuse to delete the local root %s\n", path.c_str());
        SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        return DeleteResult::Failed;
    }
    try {
        std::map<std::string, std::string> row = DecidedRow(path);
        std::unique_ptr<FileInfo> fresh = pLocalFS->GetFileInfo(id);
        bool bChanged = false, bContentChanged = false;
        upFileDB->CheckLocalFileInfo(row, fresh.get(), bChanged, bContentChanged);
        if (bChanged) {
            LogPrintf("Local entry %s changed since the decision\n", id.c_str());
            upFileDB->UpdateLocalFile(fresh.get(), "");
            return DeleteResult::Stale;
        }
        // A folder goes with everything in it: what changed inside since the indexer last
        // looked must reach the index first, so that the next pass keeps it.
        if (fresh->GetFileType() == FileInfo::Folder && !SubtreeMayGo(id, path, true)) {
            return DeleteResult::Stale;
        }
        // Conditional on the version just read: a write that lands before the delete does
        // keeps the file.
        std::unique_ptr<FileInfo> entry = pLocalFS->Delete(id, fresh->GetVersion());
        upFileDB->UpdateLocalFile(entry.get(), "");
        ResetFailedFileInfo(path);
        InsertLog("done", Now(), "delete", TypeWord(type), path, "");
        return DeleteResult::Done;
    } catch (const std::system_error& e) {
        if (e.code().value() == kChangedSinceRead) {
            LogPrintf("Local entry %s changed before the delete\n", id.c_str());
            RecordLocalChange(id);
            return DeleteResult::Stale;
        }
        LogPrintf("Delete failed %s %s\n", path.c_str(), e.what());
        RecordFailure(path, "download", size, e, 1);
        InsertLog("failed", Now(), "delete", TypeWord(type), path, e.what());
        return DeleteResult::Failed;
    } catch (const std::exception& e) {
        LogPrintf("Delete failed %s %s\n", path.c_str(), e.what());
        RecordFailure(path, "download", size, e, 1);
        InsertLog("failed", Now(), "delete", TypeWord(type), path, e.what());
        return DeleteResult::Failed;
    }
}

SyncTask::DeleteResult SyncTask::DeleteRemoteEntry(const std::string& id, const std::string& path,
                                                   FileInfo::FileType type, long size) {
    if (path == "/" || id.empty() || (upRemoteRoot && id == upRemoteRoot->GetID())) {
        LogPrintf("Refuse to delete the remote root %s\n", path.c_str());
        SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
        return DeleteResult::Failed;
    }
    try {
        std::map<std::string, std::string> row = DecidedRow(path);
        std::unique_ptr<FileInfo> fresh = pRemoteFS->GetFileInfoUncached(id);
        bool bChanged = false, bContentChanged = false;
        upFileDB->CheckRemoteFileInfo(row, fresh.get(), bChanged, bContentChanged);
        if (bChanged) {
            LogPrintf("Remote entry %s changed since the decision\n", id.c_str());
            upFileDB->UpdateRemoteFile(fresh.get(), "");
            return DeleteResult::Stale;
        }
        if (fresh->GetFileType() == FileInfo::Folder && !SubtreeMayGo(id, path, false)) {
            return DeleteResult::Stale;
        }
        // Conditional on the version just read: a write that lands before the delete does
        // is refused by the side, not deleted with the file.
        std::unique_ptr<FileInfo> entry = pRemoteFS->Delete(id, fresh->GetVersion());
        upFileDB->UpdateRemoteFile(entry.get(), "");
        ResetFailedFileInfo(path);
        InsertLog("done", Now(), "delete", TypeWord(type), path, "");
        return DeleteResult::Done;
    } catch (const std::system_error& e) {
        auto count = [&](const std::exception& failure) {
            RecordFailure(path, "upload", size, failure, 1);
            InsertLog("failed", Now(), "delete", TypeWord(type), path, failure.what());
        };
        if (e.code().value() == ENOENT) {
            LogPrintf("Delete failed %s %s\n", path.c_str(), e.what());
            // Gone already: the deletion is recorded, and the next pass decides again on
            // what the row holds then.
            return RecordRemoteGone(id, e, count) ? DeleteResult::Stale : DeleteResult::Failed;
        }
        if (e.code().value() != kChangedSinceRead) {
            LogPrintf("Delete failed %s %s\n", path.c_str(), e.what());
            count(e);
            return DeleteResult::Failed;
        }
        LogPrintf("Remote entry %s changed before the delete\n", id.c_str());
        RecordRemoteChange(id);
        return DeleteResult::Stale;
    } catch (const std::exception& e) {
        LogPrintf("Delete failed %s %s\n", path.c_str(), e.what());
        RecordFailure(path, "upload", size, e, 1);
        InsertLog("failed", Now(), "delete", TypeWord(type), path, e.what());
        return DeleteResult::Failed;
    }
}

bool SyncTask::DeleteLocal(std::string id, std::string path, FileInfo::FileType type, long size) {
    return DeleteLocalEntry(id, path, type, size) != DeleteResult::Failed;
}

bool SyncTask::DeleteRemote(std::string id, std::string path, FileInfo::FileType type, long size) {
    return DeleteRemoteEntry(id, path, type, size) != DeleteResult::Failed;
}

void SyncTask::RecordRemoteChange(const std::string& id) {
    std::unique_ptr<FileInfo> fresh;
    try {
        fresh = pRemoteFS->GetFileInfoUncached(id);
    } catch (const std::exception& e) {
        // The next listing or feed tells; the row stays marked for the next pass.
        LogPrintf("Remote entry %s cannot be read again: %s\n", id.c_str(), e.what());
        bNewEvent = true;
        return;
    }
    upFileDB->UpdateRemoteFile(fresh.get(), "");
    bNewEvent = true;
}

void SyncTask::RecordLocalChange(const std::string& id) {
    try {
        auto lock = upFileDB->GetDBLock();
        std::unique_ptr<FileInfo> fresh = pLocalFS->GetFileInfo(id);
        // An entry that is gone and that the index never held (a folder a move was to go
        // into, not made yet by the move that makes it) has nothing to record: a row for it
        // would stand where the move's own record belongs.
        if (!fresh->IsDeleted() ||
            !upFileDB->BoundQuery("SELECT 1 FROM file_table WHERE L_ID=?;", {id}).empty()) {
            upFileDB->UpdateLocalFile(fresh.get(), "");
        }
    } catch (const std::exception& e) {
        // The watcher's event for the write tells the indexer as well.
        LogPrintf("Local entry %s cannot be read again: %s\n", id.c_str(), e.what());
    }
    bNewEvent = true;
}

void SyncTask::RecordRemoteWrite(FileInfo* entry, const std::string& path,
                                 const std::string& localId, bool bOwnMove) {
    RecordHolderAfresh(*this, path, entry->GetID());
    // One unit under the index lock, so that the local indexer's removal of the row comes
    // either before both steps or after them (and then marks the row itself); and one commit,
    // so that a crash between them cannot leave the remote record without the deletion it
    // keeps, which would bring the deleted file back.
    auto lock = upFileDB->GetDBLock();
    upFileDB->InOneCommit([&] {
        upFileDB->UpdateRemoteFile(entry, path, bOwnMove);
        SqliteResult rows = upFileDB->BoundQuery(
            "SELECT L_ID FROM file_table WHERE PATH_KEY = ? AND R_ID = ? AND R_DELETED = 0;",
            {Make_Path_Key(path), entry->GetID()});
        if (rows.empty() || !rows[0]["L_ID"].empty()) return;
        // The row lost its local side while the engine worked. A fresh look tells a deletion,
        // which the next pass carries over to the service, from a row taken out otherwise.
        std::unique_ptr<FileInfo> local;
        try {
            local = pLocalFS->GetFileInfo(localId.empty() ? path : localId);
        } catch (const std::exception& e) {
            LogPrintf("Local entry %s cannot be read: %s\n", path.c_str(), e.what());
            return;
        }
        if (local->IsDeleted()) {
            upFileDB->KeepLocalDeletion(path, entry->GetID(), localId, bOwnMove);
        } else {
            upFileDB->UpdateLocalFile(local.get(), "");
        }
    });
}

bool SyncTask::EntryIsAsRecorded(const std::string& sourcePath, bool bRemote,
                                 std::string* seenVersion) {
    std::map<std::string, std::string> row = DecidedRow(sourcePath);
    if (row.empty()) return false;
    bool bChanged = false, bContentChanged = false;
    std::unique_ptr<FileInfo> fresh;
    if (bRemote) {
        try {
            fresh = pRemoteFS->GetFileInfoUncached(row["R_ID"]);
        } catch (const std::system_error& e) {
            if (e.code().value() != ENOENT) throw;
            // Gone from the service: recorded as such, for the next pass to decide on.
            if (RecordRemoteGone(row["R_ID"], e, [](const std::exception&) {})) return false;
            throw;
        }
        upFileDB->CheckRemoteFileInfo(row, fresh.get(), bChanged, bContentChanged);
    } else {
        fresh = pLocalFS->GetFileInfo(row["L_ID"]);
        upFileDB->CheckLocalFileInfo(row, fresh.get(), bChanged, bContentChanged);
        // A folder's own size and time follow its entries, which keep their own rows: the
        // folder moves with them as long as it is still the recorded folder.
        if (bChanged && !fresh->IsDeleted() && fresh->GetFileType() == FileInfo::Folder &&
            RowText(row, "L_TYPE") == "1" && fresh->GetName() == row["L_NAME"]) {
            bChanged = false;
        }
    }
    if (!bChanged) {
        if (seenVersion) *seenVersion = fresh->GetVersion();
        return true;
    }
    LogPrintf("%s entry %s changed since the decision; it is not moved\n",
              bRemote ? "Remote" : "Local", fresh->GetID().c_str());
    auto lock = upFileDB->GetDBLock();
    if (bRemote) {
        upFileDB->UpdateRemoteFile(fresh.get(), "");
    } else {
        upFileDB->UpdateLocalFile(fresh.get(), "");
    }
    return false;
}

bool SyncTask::MoveLocal(std::string id, std::string parentID, std::string sourcePath,
                         std::string targetPath, FileInfo::FileType type, long size) {
    const std::string eventType = MoveEventType(sourcePath, targetPath);
    LogPrintf("Move %s to %s\n", id.c_str(), targetPath.c_str());
    auto count = [&](const std::exception& failure) {
        RecordFailure(sourcePath, "download", size, failure, 1);
        RecordFailure(targetPath, "download", size, failure, 1);
        InsertLog("failed", Now(), eventType, TypeWord(type), sourcePath, failure.what());
    };
    try {
        if (!EntryIsAsRecorded(sourcePath, false)) return true;
        const MoveTarget target = ReadMoveTarget(parentID, sourcePath, targetPath, false, count);
        // A stale target ends the move as done (the next pass decides), a failed read as failed.
        if (target != MoveTarget::AsRecorded) return target == MoveTarget::Stale;
        std::unique_ptr<FileInfo> entry = pLocalFS->MoveFile(id, Basename(targetPath), parentID);
        upFileDB->UpdateLocalFile(entry.get(), id, true);
        upFileDB->UpdateChangedStatus(sourcePath);
        upFileDB->UpdateChangedStatus(targetPath);
        ResetFailedFileInfo(sourcePath);
        ResetFailedFileInfo(targetPath);
        InsertLog("done", Now(), eventType, TypeWord(type), sourcePath, "");
        InsertLog("done", Now(), eventType, TypeWord(type), targetPath, "");
        return true;
    } catch (const std::exception& e) {
        LogPrintf("Move failed %s %s\n", id.c_str(), e.what());
        count(e);
        return false;
    }
}

bool SyncTask::MoveRemote(std::string id, std::string newParentID, std::string sourcePath,
                          std::string targetPath, FileInfo::FileType type, long size) {
    const std::string eventType = MoveEventType(sourcePath, targetPath);
    LogPrintf("Move %s to %s\n", id.c_str(), targetPath.c_str());
    auto count = [&](const std::exception& failure) {
        RecordFailure(sourcePath, "upload", size, failure, 1);
        RecordFailure(targetPath, "upload", size, failure, 1);
        InsertLog("failed", Now(), eventType, TypeWord(type), sourcePath, failure.what());
    };
    try {
        std::string seenVersion;
        if (!EntryIsAsRecorded(sourcePath, true, &seenVersion)) return true;
        const MoveTarget target = ReadMoveTarget(newParentID, sourcePath, targetPath, true, count);
        // A stale target ends the move as done (the next pass decides), a failed read as failed.
        if (target != MoveTarget::AsRecorded) return target == MoveTarget::Stale;
        std::string name = Basename(targetPath);
        // A service document's name carries no extension on the service.
        if (type == FileInfo::OnlineDocument) name = GetFileNameWithoutExt(name);
        // Conditional on the version just read where the service takes a precondition: an
        // edit that lands before the move is refused with it, not carried along unseen.
        std::unique_ptr<FileInfo> entry =
            pRemoteFS->MoveFileIfUnchanged(id, name, newParentID, seenVersion);
        RecordRemoteWrite(entry.get(), targetPath, "", true);
        upFileDB->UpdateChangedStatus(targetPath);
        if (entry->GetID() != id) {
            std::unique_ptr<FileInfo> old = pRemoteFS->GetFileInfo(id);
            upFileDB->UpdateRemoteFile(old.get(), "");
        }
        upFileDB->UpdateChangedStatus(sourcePath);
        ResetFailedFileInfo(sourcePath);
        ResetFailedFileInfo(targetPath);
        InsertLog("done", Now(), eventType, TypeWord(type), sourcePath, "");
        InsertLog("done", Now(), eventType, TypeWord(type), targetPath, "");
        if (entry->GetFileType() == FileInfo::Folder && entry->IsIDPath()) {
            RemoteTreeIndex(targetPath, entry->GetID());
        }
        return true;
    } catch (const std::exception& e) {
        LogPrintf("Move failed %s %s\n", id.c_str(), e.what());
        // Gone from the service: the deletion is recorded, and the next pass sends the local
        // entry from its new place as a new one.
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        if (system && system->code().value() == ENOENT) return RecordRemoteGone(id, e, count);
        if (system && system->code().value() == kChangedSinceRead) {
            LogPrintf("Remote entry %s changed before the move\n", id.c_str());
            RecordRemoteChange(id);
            return true;
        }
        count(e);
        return false;
    }
}

// The per-entry decision: what one changed index row needs so that both sides agree again,
// and starting it (marking, moves, deletes, folders, or queued transfers). No conflict copy
// is made: when both sides changed, the winner overwrites the other side.

#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

using Row = std::map<std::string, std::string>;

int Int(const Row& row, const char* column) {
    return static_cast<int>(RowInt(row, column));
}

bool LocalAbsent(Row& row) {
    return row["L_ID"].empty() || Int(row, "L_DELETED") == 1;
}

bool RemoteAbsent(Row& row) {
    return row["R_ID"].empty() || Int(row, "R_DELETED") == 1;
}

FileInfo::FileType Type(const Row& row, const char* column) {
    return static_cast<FileInfo::FileType>(Int(row, column));
}

// The parent row of a row to be created; a parent without a row takes this row (and, for a
// folder, its subtree) out of the index and counts as missing.
Row ParentForCreation(FileDB& db, Row& row) {
    try {
        return db.GetTableInfoByPath(Dirname(row["PATH"]));
    } catch (const std::system_error& e) {
        if (e.code().value() != 2) throw;
        db.DeleteFilePathFromDB(row["PATH"], row["L_TYPE"] == "1" || row["R_TYPE"] == "1");
        return {};
    }
}

// Clears the decided row when the decision ends, however it ends.
struct DecidedRowScope {
    explicit DecidedRowScope(Row& row) : row(row) {}
    ~DecidedRowScope() { row.clear(); }
    Row& row;
};

}  // namespace

bool SyncTask::PassesFilters(const std::string& candidate, const std::string& shown) {
    std::lock_guard<std::recursive_mutex> guard(mutexConf);
    if (taskConf.CheckPathFilter(candidate) && taskConf.CheckNameFilter(candidate)) return true;
    LogPrintf("Move target %s is filter\n", shown.c_str());
    return false;
}

// The id of the folder an entry moves into on one side: recorded there, or made first when
// the folder is new on the other side. Empty when no folder can take it now (that side holds
// a file of its name, or deleted it): the move is then not carried over as one, and each of
// its two rows is decided alone. On the local side a folder the index has not heard of yet is
// taken by its path.
std::string SyncTask::ParentFolderOf(const std::string& path, bool bLocalSide) {
    const std::string parentPath = Dirname(path);
    const std::string id = MakeParentFirst(parentPath, bLocalSide);
    if (!id.empty() || !bLocalSide) return id;
    try {
        return upFileDB->GetTableInfoByPath(parentPath)["L_ID"].empty() ? parentPath : "";
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) throw;
        return parentPath;
    }
}

bool SyncTask::MoveToLocalTarget(Row& row, bool& result) {
    if (row["L_ID"].empty() || Int(row, "R_CHANGED") != 0) return false;
    SqliteResult rows = upFileDB->FormatQuery(
        "SELECT * from file_table WHERE L_FROM='%q' AND L_DELETED=0 AND R_ID IS NULL "
        "ORDER BY PATH_KEY;",
        row["L_ID"].c_str());
    if (rows.empty()) return false;
    Row& target = rows[0];
    LogPrintf("Find Move From %s to %s\n", row["L_ID"].c_str(), target["PATH"].c_str());
    if (!PassesFilters(target["PATH"], target["PATH"])) return false;
    CrossedMoves crossed;
    if (FindCrossingMove(row["PATH"], target["PATH"], true, crossed)) {
        result = UndoCrossedLocalMove(crossed);
        return true;
    }
    const std::string parentId = ParentFolderOf(target["PATH"], false);
    if (parentId.empty()) return false;
    result = MoveRemote(row["R_ID"], parentId, row["PATH"], target["PATH"], Type(row, "R_TYPE"),
                        RowInt(row, "R_SIZE"));
    return true;
}

bool SyncTask::MoveFromLocalSource(Row& row, bool& result) {
    if (!row["R_ID"].empty() || row["L_FROM"].empty()) return false;
    SqliteResult rows = upFileDB->FormatQuery(
        "SELECT * from file_table WHERE L_ID='%q' AND L_DELETED=1 AND R_ID IS NOT NULL AND "
        "R_DELETED=0 AND R_CHANGED=0 ORDER BY PATH_KEY;",
        row["L_FROM"].c_str());
    if (rows.empty()) return false;
    Row& source = rows[0];
    LogPrintf("Find Move From %s to %s\n", source["L_ID"].c_str(), source["PATH"].c_str());
    if (!PassesFilters(source["PATH"], row["PATH"])) return false;
    CrossedMoves crossed;
    if (FindCrossingMove(source["PATH"], row["PATH"], true, crossed)) {
        result = UndoCrossedLocalMove(crossed);
        return true;
    }
    const std::string parentId = ParentFolderOf(row["PATH"], false);
    if (parentId.empty()) return false;
    result = MoveRemote(source["R_ID"], parentId, source["PATH"], row["PATH"],
                        Type(source, "R_TYPE"), RowInt(source, "R_SIZE"));
    return true;
}

bool SyncTask::MoveToRemoteTarget(Row& row, bool& result) {
    if (row["R_ID"].empty() || Int(row, "L_CHANGED") != 0) return false;
    SqliteResult rows = upFileDB->FormatQuery(
        "SELECT * from file_table WHERE R_FROM='%q' AND R_DELETED=0 AND L_ID IS NULL "
        "ORDER BY PATH_KEY;",
        row["R_ID"].c_str());
    if (rows.empty()) return false;
    Row& target = rows[0];
    LogPrintf("Find Move From %s to %s\n", row["R_ID"].c_str(), target["PATH"].c_str());
    if (!PassesFilters(target["PATH"], target["PATH"])) return false;
    CrossedMoves crossed;
    if (FindCrossingMove(row["PATH"], target["PATH"], false, crossed) &&
        !UndoCrossedLocalMove(crossed)) {
        result = false;
        return true;
    }
    const std::string parentId = ParentFolderOf(target["PATH"], true);
    if (parentId.empty()) return false;
    result = MoveLocal(row["L_ID"], parentId, row["PATH"], target["PATH"], Type(row, "L_TYPE"),
                       RowInt(row, "L_SIZE"));
    return true;
}

bool SyncTask::MoveFromRemoteSource(Row& row, bool& result) {
    if (!row["L_ID"].empty() || row["R_FROM"].empty()) return false;
    SqliteResult rows = upFileDB->FormatQuery(
        "SELECT * from file_table WHERE R_ID='%q' AND R_DELETED=1 AND L_ID IS NOT NULL AND "
        "L_DELETED=0 AND L_CHANGED=0 ORDER BY PATH_KEY;",
        row["R_FROM"].c_str());
    if (rows.empty()) return false;
    Row& source = rows[0];
    LogPrintf("Find Move From %s to %s\n", source["R_ID"].c_str(), source["PATH"].c_str());
    if (!PassesFilters(source["PATH"], row["PATH"])) return false;
    CrossedMoves crossed;
    if (FindCrossingMove(source["PATH"], row["PATH"], false, crossed) &&
        !UndoCrossedLocalMove(crossed)) {
        result = false;
        return true;
    }
    const std::string parentId = ParentFolderOf(row["PATH"], true);
    if (parentId.empty()) return false;
    result = MoveLocal(source["L_ID"], parentId, source["PATH"], row["PATH"],
                       Type(source, "L_TYPE"), RowInt(source, "L_SIZE"));
    return true;
}

// An event storm can show a path as absent for an instant, and the local indexer may record
// that instant: a local deletion reaches the service only while a fresh look finds the local
// entry gone. An entry found there is recorded as it is.
bool SyncTask::LocalEntryIsThere(Row& row) {
    const std::string id = row["L_ID"].empty() ? row["PATH"] : row["L_ID"];
    std::unique_ptr<FileInfo> entry = pLocalFS->GetFileInfo(id);
    if (entry->IsDeleted()) return false;
    LogPrintf("Local entry %s is there; its deletion is not carried over\n", id.c_str());
    auto lock = upFileDB->GetDBLock();
    upFileDB->UpdateLocalFile(entry.get(), "");
    upFileDB->UpdateChangedStatus(row["PATH"]);
    return true;
}

void SyncTask::CreateUnderRemoteParent(Row& row, bool& result) {
    const std::string path = row["PATH"];
    Row parent = ParentForCreation(*upFileDB, row);
    const bool bParentRow = !parent.empty();
    std::string parentId = parent["R_DELETED"] == "0" ? parent["R_ID"] : "";
    if (bParentRow && parent["R_ID"].empty()) {
        parentId = MakeParentFirst(Dirname(path), false);
    }
    if (!parentId.empty()) {
        if (Int(row, "L_TYPE") == FileInfo::Folder) {
            result = CreateRemoteFolder(Basename(path), parentId, path);
        } else {
            Upload(row["L_ID"], parentId, path);
        }
        return;
    }
    LogPrintf("Remote parent not exist %s\n", path.c_str());
    bReIndexRemote = true;
    LogPrintf("Set bReIndexRemote true\n");
    // Counted and waited on like a name the service says is taken: a state the listing does
    // not explain would otherwise ask for a full listing after every pass.
    AddFailedFileInfo(path, "upload", 0, "Remote parent not exist", 1);
}

void SyncTask::CreateUnderLocalParent(Row& row, bool& result) {
    const std::string path = row["PATH"];
    Row parent = ParentForCreation(*upFileDB, row);
    const bool bParentRow = !parent.empty();
    std::string parentId = parent["L_DELETED"] == "0" ? parent["L_ID"] : "";
    if (bParentRow && parent["L_ID"].empty()) {
        parentId = MakeParentFirst(Dirname(path), true);
    }
    if (!parentId.empty()) {
        if (Int(row, "R_TYPE") == FileInfo::Folder) {
            result = CreateLocalFolder(Basename(path), parentId, path);
        } else {
            Download(row["R_ID"], parentId, path, RowInt(row, "R_SIZE"));
        }
        return;
    }
    LogPrintf("Local parent not exist %s\n", path.c_str());
    AddFailedFileInfo(path, "download", 0, "Local parent not exist.", 1);
    InsertLog("failed", static_cast<long>(ClockTime()), "download",
              Int(row, "R_TYPE") == FileInfo::Folder ? "folder" : "file", path,
              "Local parent not exist.");
    THROW_RUNTIME_ERROR("Local parent not exist " + path);
}

void SyncTask::SyncLocalChange(Row& row, bool& result, bool bAll) {
    const std::string path = row["PATH"];
    const FileInfo::FileType localType = Type(row, "L_TYPE");
    const FileInfo::FileType remoteType = Type(row, "R_TYPE");
    if (bAll && LocalAbsent(row)) {
        if (MoveToLocalTarget(row, result)) return;
        // A local folder deletion does not take remote content that was changed below it
        // and never reached this side: the folder comes back and each row is decided alone.
        if (remoteType == FileInfo::Folder && SubtreeHasChanges(path, false)) {
            CreateUnderLocalParent(row, result);
            return;
        }
        if (LocalEntryIsThere(row)) return;
        result = DeleteRemoteEntry(row["R_ID"], path, remoteType, RowInt(row, "R_SIZE")) !=
                 DeleteResult::Failed;
        return;
    }
    if (bAll && RemoteAbsent(row)) {
        if (MoveFromLocalSource(row, result)) return;
        CreateUnderRemoteParent(row, result);
        return;
    }
    if (localType == FileInfo::File && remoteType == FileInfo::OnlineDocument) {
        UpdateRemote(row["L_ID"], row["R_ID"], path);
    } else if (row["L_TYPE"] != row["R_TYPE"]) {
        if (remoteType == FileInfo::Folder && SubtreeHasChanges(path, false)) {
            THROW_RUNTIME_ERROR("Folder holds unsynced changes");
        }
        // Creating beside an entry that was not deleted would leave two of one name.
        DeleteResult deleted =
            DeleteRemoteEntry(row["R_ID"], path, remoteType, RowInt(row, "R_SIZE"));
        result = deleted != DeleteResult::Failed;
        if (deleted != DeleteResult::Done) return;
        if (localType == FileInfo::Folder) {
            result = CreateRemoteFolder(Basename(path), row["R_PID"], path);
        } else {
            Upload(row["L_ID"], row["R_PID"], path);
        }
    } else if (localType == FileInfo::Folder) {
        upFileDB->UpdateChangedStatus(path);
    } else if (localType == FileInfo::File) {
        UpdateRemote(row["L_ID"], row["R_ID"], path);
    }
}

void SyncTask::SyncRemoteChange(Row& row, bool& result, bool bAll) {
    const std::string path = row["PATH"];
    const FileInfo::FileType localType = Type(row, "L_TYPE");
    const FileInfo::FileType remoteType = Type(row, "R_TYPE");
    if (bAll && RemoteAbsent(row)) {
        if (MoveToRemoteTarget(row, result)) return;
        if (localType == FileInfo::Folder && SubtreeHasChanges(path, true)) {
            CreateUnderRemoteParent(row, result);
            return;
        }
        result = DeleteLocalEntry(row["L_ID"], path, localType, RowInt(row, "L_SIZE")) !=
                 DeleteResult::Failed;
        return;
    }
    if (bAll && LocalAbsent(row)) {
        if (MoveFromRemoteSource(row, result)) return;
        CreateUnderLocalParent(row, result);
        return;
    }
    if (localType == FileInfo::File && remoteType == FileInfo::OnlineDocument) {
        UpdateLocal(row["R_ID"], row["L_ID"], path);
    } else if (row["L_TYPE"] != row["R_TYPE"]) {
        if (localType == FileInfo::Folder && SubtreeHasChanges(path, true)) {
            THROW_RUNTIME_ERROR("Folder holds unsynced changes");
        }
        DeleteResult deleted =
            DeleteLocalEntry(row["L_ID"], path, localType, RowInt(row, "L_SIZE"));
        result = deleted != DeleteResult::Failed;
        if (deleted != DeleteResult::Done) return;
        if (remoteType == FileInfo::Folder) {
            result = CreateLocalFolder(Basename(path), row["L_PID"], path);
        } else {
            Download(row["R_ID"], row["L_PID"], path, RowInt(row, "R_SIZE"));
        }
    } else if (remoteType == FileInfo::Folder) {
        upFileDB->UpdateChangedStatus(path);
    } else if (remoteType == FileInfo::File) {
        UpdateLocal(row["R_ID"], row["L_ID"], path);
    }
}

bool SyncTask::Sync(Row& selected) {
    // The loop has logged the path: the row's columns are not, since a first sync of a large
    // tree would otherwise write a kilobyte a row and wrap the log over its own history.
    const std::string path = RowText(selected, "PATH");
    // The selected row may be stale: a change recorded since (a deletion, say) must not lose
    // its flag. The agreement test and the read of what to decide on are one unit.
    Row row;
    {
        auto lock = upFileDB->GetDBLock();
        bool bAgree = upFileDB->UpdateChangedStatus(path);
        if (!bAgree) {
            try {
                row = upFileDB->GetTableInfoByPath(path);
            } catch (const std::system_error& e) {
                if (e.code().value() != 2) throw;
                bAgree = true;
            }
        }
        if (bAgree) {
            lock.reset();
            ResetFailedFileInfo(path);
            return true;
        }
    }
    const bool bLocalChanged = Int(row, "L_CHANGED") == 1;
    const bool bRemoteChanged = Int(row, "R_CHANGED") == 1;
    if (!bLocalChanged && !bRemoteChanged) {
        ResetFailedFileInfo(path);
        return true;
    }
    mapDecidedRow = row;
    DecidedRowScope scope(mapDecidedRow);
    bool result = true;
    // A name first: a move carries no content, and what content differs is decided next.
    if (CarryNameDifference(row, result)) return result;
    if (bLocalChanged && (!bRemoteChanged || Int(row, "R_DELETED") == 1 || row["R_ID"].empty())) {
        LogPrintf("Local has new stat\n");
        SyncLocalChange(row, result, true);
        return result;
    }
    if (bRemoteChanged && (!bLocalChanged || Int(row, "L_DELETED") == 1 || row["L_ID"].empty())) {
        LogPrintf("Remote has new stat\n");
        SyncRemoteChange(row, result, true);
        return result;
    }
    LogPrintf("both changed\n");
    if (upFileDB->UpdateChangedStatus(path)) return result;
    // The later time wins, so the times must be those of now: a file read while it was
    // written shows the time of that moment, and a feed is read minutes apart. Both copies
    // are read again, and one that changed since is recorded as it is for the next pass.
    if (row["L_TYPE"] != "1" && row["R_TYPE"] != "1" &&
        (!EntryIsAsRecorded(path, false) || !EntryIsAsRecorded(path, true))) {
        return result;
    }
    if (row["L_TYPE"] == row["R_TYPE"] && Int(row, "R_TYPE") == FileInfo::File &&
        row["L_SIZE"] == row["R_SIZE"] && row["L_HASH"].empty()) {
        std::unique_ptr<FileInfo> entry = pLocalFS->GetFileInfo(row["L_ID"]);
        LogPrintf("GetHashValue %s\n", row["L_ID"].c_str());
        const std::string hash = entry->GetHashValue(strHashType);
        LogPrintf("HashValue %s\n", hash.c_str());
        upFileDB->UpdateLocalFile(entry.get(), "");
        if (hash == row["R_HASH"]) {
            upFileDB->UpdateChangedStatus(path);
            return result;
        }
    }
    bool bUpload, bDownload;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        bUpload = taskConf.bUpload;
        bDownload = taskConf.bDownload;
    }
    bool bLocalWins = RowInt(row, "L_MTIME") >= RowInt(row, "R_MTIME");
    if (bUpload && !bDownload) bLocalWins = true;
    if (bDownload && !bUpload) bLocalWins = false;
    if (bLocalWins) {
        SyncLocalChange(row, result, false);
    } else {
        SyncRemoteChange(row, result, false);
    }
    return result;
}

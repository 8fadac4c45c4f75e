// The remote side of the index: entries known by a service id that survives moves and
// renames, possibly under several parents, one row per place.

#include <cstring>

#include "base/kill_point.h"
#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "base/throw.h"
#include "index/file_db.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

const char* const kRemoteUpdate =
    "UPDATE file_table SET R_ID=?,R_NAME=?, R_PID=?, R_SIZE=?, R_MTIME=?, R_TYPE=?,  R_HASH=?, "
    "R_CHANGED=?, R_DELETED=?, R_FROM=? WHERE PATH_KEY = ?; ";
const char* const kRemoteTree =
    "WITH RECURSIVE children(R_ID) as (SELECT ? UNION SELECT file_table.R_ID FROM file_table "
    "JOIN children WHERE file_table.R_PID = children.R_ID AND file_table.R_DELETED = 0 ) ";

// A local deletion recorded and not yet carried over to the service.
bool IsPendingLocalDeletion(const IndexRow& row) {
    return !RowText(row, "L_ID").empty() && RowText(row, "L_DELETED") == "1";
}

bool HasLiveLocal(const IndexRow& row) {
    return !RowText(row, "L_ID").empty() && RowText(row, "L_DELETED") != "1";
}

std::string WithSlash(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

// A local id (a path) below `oldPrefix` as it reads once its folder moved to `newPrefix`; both
// prefixes end in a slash.
std::string MovedLocalId(const std::string& id, const std::string& oldPrefix,
                         const std::string& newPrefix) {
    return id.compare(0, oldPrefix.size(), oldPrefix) == 0 ? newPrefix + id.substr(oldPrefix.size())
                                                           : id;
}

// The local item at the entry's new place is the one a local move of its folder took there:
// the entry's local side left its old place for exactly that place.
bool FollowsLocalMove(const IndexRow& row, const IndexRow& held, const std::string& oldPrefix,
                      const std::string& newPrefix) {
    return IsPendingLocalDeletion(row) && HasLiveLocal(held) &&
           RowText(held, "L_ID") == MovedLocalId(RowText(row, "L_ID"), oldPrefix, newPrefix) &&
           RowText(held, "L_TYPE") == RowText(row, "L_TYPE");
}

// Names that would not stay one component of a path below its parent.
bool IsNotAName(const std::string& name) {
    return name.empty() || name == "." || name == "..";
}

// A row's remote side from R_ID to R_HASH, in the order of the table's columns.
std::vector<SqlValue> RemoteSideOf(IndexRow& row) {
    return {row["R_ID"],
            row["R_NAME"],
            row["R_PID"],
            static_cast<long long>(RowInt(row, "R_SIZE")),
            static_cast<long long>(RowInt(row, "R_MTIME")),
            static_cast<int>(RowInt(row, "R_TYPE")),
            row["R_HASH"]};
}

}  // namespace

void FileDB::CheckRemoteFileInfo(std::map<std::string, std::string>& row, FileInfo* info,
                                 bool& bChanged, bool& bContentChanged) {
    bChanged = false;
    bContentChanged = false;
    const int type = info->GetFileType();
    if (type == FileInfo::Other) return;
    const std::string pid = row["R_PID"];
    bool bDiffers =
        row["R_NAME"] != info->GetName() || (!pid.empty() && info->GetParents().count(pid) == 0) ||
        RowInt(row, "R_TYPE") != type || (RowInt(row, "R_DELETED") != 0) != info->IsDeleted();
    if (bDiffers) {
        bChanged = bContentChanged = true;
        return;
    }
    if (type == FileInfo::Folder) return;
    const bool bTimeDiffers = RowInt(row, "R_MTIME") != info->GetModifiedTime();
    if (type == FileInfo::OnlineDocument) {
        if (bTimeDiffers) bChanged = bContentChanged = true;
        return;
    }
    const bool bSizeDiffers = RowInt(row, "R_SIZE") != info->GetSize();
    const std::string hash = info->GetHashValue(strHashType);
    if (!row["R_HASH"].empty() && !hash.empty()) {
        if (row["R_HASH"] != hash) {
            bChanged = bContentChanged = true;
        } else if (bTimeDiffers || bSizeDiffers) {
            bChanged = true;
        }
        return;
    }
    if (bTimeDiffers || bSizeDiffers) {
        bChanged = bContentChanged = true;
    } else if (hash != row["L_HASH"]) {
        bChanged = true;
    }
}

void FileDB::CheckRemoteFileInfo(std::string path, FileInfo* info, bool& bChanged,
                                 bool& bContentChanged) {
    bChanged = false;
    bContentChanged = false;
    SqliteResult rows = Run("SELECT * FROM file_table WHERE PATH_KEY=?;", {Make_Path_Key(path)});
    if (rows.empty()) {
        bChanged = bContentChanged = true;
        return;
    }
    CheckRemoteFileInfo(rows[0], info, bChanged, bContentChanged);
}

void FileDB::DeleteRemoteFileFromDB(std::string remoteId) {
    if (remoteId.empty()) return;
    Lock lock(mutexDB);
    LogPrintf("DeleteRemoteFileFromDB %s\n", remoteId.c_str());
    // The marking and the removals are one unit, inside a caller's transaction or not.
    InSavepoint("remote_delete", [&] { MarkAndRemoveRemoteTree(remoteId); });
    LogPrintf("DeleteRemoteFileFromDB end\n");
}

void FileDB::MarkAndRemoveRemoteTree(const std::string& remoteId) {
    // The walk goes through live rows only: a row left at an entry's old place (kept for its
    // local side) would lead to the entry's live row elsewhere. The rows to remove are read
    // before the marking, which ends the walk's live rows.
    SqliteResult gone = Run(std::string(kRemoteTree) +
                                "SELECT PATH_KEY, R_TYPE FROM file_table WHERE R_ID IN (select "
                                "R_ID from children) AND (L_ID is NULL OR L_DELETED=1);",
                            {remoteId});
    Run(std::string(kRemoteTree) +
            "UPDATE file_table SET R_DELETED=1, R_CHANGED=1 WHERE R_ID IN (select R_ID from "
            "children) ;",
        {remoteId});
    for (IndexRow& row : gone) {
        const std::string key = row["PATH_KEY"];
        Run("DELETE FROM file_table WHERE PATH_KEY = ? ; ", {key});
        if (row["R_TYPE"] == "1") {
            Run("DELETE FROM file_table WHERE PATH_KEY >= ? AND PATH_KEY < ?; ",
                {SubtreeLow(key), SubtreeHigh(key)});
        }
    }
}

void FileDB::RetireRemoteRow(std::map<std::string, std::string>& row) {
    if (!HasLiveLocal(row)) {
        Run("DELETE FROM file_table WHERE PATH_KEY = ?; ", {row["PATH_KEY"]});
    } else {
        Run("UPDATE file_table SET R_DELETED=1, R_CHANGED=1, R_FROM='' WHERE PATH_KEY =? ;",
            {row["PATH_KEY"]});
    }
}

void FileDB::RemoteMoveChildren(std::string oldId, std::string oldPath, std::string newPath,
                                bool bOwnMove) {
    Lock lock(mutexDB);
    LogPrintf("RemoteMoveChildren '%s' '%s' '%s'\n", oldId.c_str(), oldPath.c_str(),
              newPath.c_str());
    // The folder's own row is written by now, its children's not yet.
    KillPoint("RemoteMoveChildren");
    oldPath = WithSlash(oldPath);
    newPath = WithSlash(newPath);
    // Live rows only: an entry deleted on the service stays where its deletion is to be
    // carried out (the local move of the folder takes it along), and a row left at an
    // entry's old place does not lead to where the entry lives now.
    SqliteResult rows =
        Run("WITH RECURSIVE children(R_ID) as (SELECT R_ID FROM file_table WHERE R_PID=? AND "
            "R_DELETED=0 UNION SELECT file_table.R_ID FROM file_table JOIN children WHERE "
            "file_table.R_PID = children.R_ID AND file_table.R_DELETED=0 ) SELECT * FROM "
            "file_table WHERE R_ID IN (SELECT R_ID from children) AND R_DELETED=0 ;",
            {oldId});
    for (IndexRow& row : rows) {
        const std::string path = row["PATH"];
        LogPrintf("children ID '%s' %s\n", row["R_ID"].c_str(), path.c_str());
        std::string foundKey;
        if (path.compare(0, oldPath.size(), oldPath) == 0) {
            std::string movedPath = newPath + path.substr(oldPath.size());
            std::string key = Make_Path_Key(movedPath);
            LogPrintf("children '%s' to '%s'\n", path.c_str(), movedPath.c_str());
            SqliteResult held = Run("SELECT * FROM file_table WHERE PATH_KEY=?;", {key});
            bool bAside = false;
            if (!held.empty() && RowInt(row, "R_TYPE") == FileInfo::OnlineDocument &&
                HoldsOtherLocalItem(held[0], row["R_ID"])) {
                // A local file of the export's name is there: the document goes beside it.
                IndexRow taken;
                const std::string name = LocalName(row["R_NAME"]);
                movedPath =
                    FreeRemotePlace(Dirname(movedPath), Normalize_Path(GetConflictName(name, 1)),
                                    name, 2, row["R_ID"], taken);
                key = Make_Path_Key(movedPath);
                LogPrintf("children '%s' to '%s' beside a local file\n", path.c_str(),
                          movedPath.c_str());
                held.clear();
                if (!taken.empty()) held.push_back(taken);
                bAside = true;
            }
            std::vector<SqlValue> side = RemoteSideOf(row);
            // A move on the service that only follows the local one changed nothing of the
            // entry there: marked as a remote change, it would outweigh a local deletion or
            // edit made since and bring the old version back.
            const bool bKeepsFlag =
                bOwnMove || (!held.empty() && FollowsLocalMove(row, held[0], oldPath, newPath));
            const int changed = bKeepsFlag ? static_cast<int>(RowInt(row, "R_CHANGED")) : 1;
            // A local deletion of the export goes with the export's name: at a conflict name
            // the document is fetched again instead.
            if (held.empty() && IsPendingLocalDeletion(row) && !bAside) {
                CarryLocalDeletion(row, key, movedPath, oldPath, newPath, side);
            } else if (held.empty()) {
                std::vector<SqlValue> values = {key, movedPath};
                values.insert(values.end(), side.begin(), side.end());
                values.push_back(changed);
                values.push_back(row["R_FROM"]);
                Run("INSERT INTO file_table(PATH_KEY,PATH,R_ID,R_NAME,R_PID,R_SIZE,R_MTIME,R_TYPE,"
                    "R_HASH,R_CHANGED,R_DELETED,R_FROM)VALUES(?,?,?,?,?,?,?,?,?,?,0,?);",
                    values);
            } else {
                foundKey = key;
                side.push_back(changed);
                side.push_back(0);
                side.push_back(row["R_FROM"]);
                side.push_back(key);
                Run(kRemoteUpdate, side);
            }
        }
        if (foundKey != row["PATH_KEY"]) RetireRemoteRow(row);
    }
}

void FileDB::CarryLocalDeletion(IndexRow& row, const std::string& key, const std::string& movedPath,
                                const std::string& oldPath, const std::string& newPath,
                                std::vector<SqlValue> side) {
    // The entry was deleted (or renamed) locally and the deletion not yet carried over: it
    // goes along with the remote entry, whose state is as before, so that the next pass
    // still deletes it, or moves it where a local rename recorded it went.
    auto moved = [&](const std::string& id) { return MovedLocalId(id, oldPath, newPath); };
    const std::string oldParent = WithSlash(row["L_PID"]);
    const std::string newParent = moved(oldParent);
    const std::string parent =
        newParent == oldParent ? row["L_PID"] : newParent.substr(0, newParent.size() - 1);
    std::vector<SqlValue> values = {key,
                                    movedPath,
                                    moved(row["L_ID"]),
                                    row["L_NAME"],
                                    parent,
                                    static_cast<long long>(RowInt(row, "L_SIZE")),
                                    static_cast<long long>(RowInt(row, "L_MTIME")),
                                    static_cast<int>(RowInt(row, "L_TYPE")),
                                    row["L_HASH"]};
    values.insert(values.end(), side.begin(), side.end());
    values.push_back(static_cast<int>(RowInt(row, "R_CHANGED")));
    values.push_back(row["R_FROM"]);
    Run("INSERT INTO file_table(PATH_KEY,PATH,L_ID,L_NAME,L_PID,L_SIZE,L_MTIME,L_TYPE,L_HASH,"
        "L_CHANGED,L_DELETED,L_FROM,R_ID,R_NAME,R_PID,R_SIZE,R_MTIME,R_TYPE,R_HASH,R_CHANGED,"
        "R_DELETED,R_FROM)VALUES(?,?,?,?,?,?,?,?,?,1,1,'',?,?,?,?,?,?,?,?,0,?);",
        values);
}

std::string FileDB::LocalName(std::string remoteName) {
    // C paths end at a NUL: it never reaches a local name.
    for (char& c : remoteName) {
        if (c == '\0') c = '_';
    }
    return Normalize_Path(GetConflictName(remoteName, 0));
}

bool FileDB::LocalCameFrom(const std::string& localId, const std::string& remoteId) {
    if (localId.empty() || remoteId.empty()) return false;
    return !Run("SELECT PATH_KEY FROM file_table WHERE L_ID = ? AND R_ID = ?;", {localId, remoteId})
                .empty();
}

bool FileDB::HoldsOtherLocalItem(const std::map<std::string, std::string>& row,
                                 const std::string& documentId) {
    if (!HasLiveLocal(row) || RowText(row, "R_ID") == documentId) return false;
    return !LocalCameFrom(RowText(row, "L_FROM"), documentId);
}

std::string FileDB::FreeRemotePlace(const std::string& parentPath, std::string current,
                                    const std::string& name, int n, const std::string& documentId,
                                    std::map<std::string, std::string>& takenRow) {
    for (;;) {
        const std::string path = Path_Join(parentPath, current);
        SqliteResult held =
            Run("SELECT * from file_table WHERE PATH_KEY = ?;", {Make_Path_Key(path)});
        if (held.empty()) {
            takenRow.clear();
            return path;
        }
        if ((held[0]["R_ID"].empty() || held[0]["R_DELETED"] == "1") &&
            (documentId.empty() || !HoldsOtherLocalItem(held[0], documentId))) {
            takenRow = held[0];
            return takenRow["PATH"];
        }
        current = Normalize_Path(GetConflictName(name, n++));
    }
}

std::string FileDB::NewRemotePlace(FileInfo* info, const std::string& parentPath,
                                   const std::string& strSyncPath,
                                   std::map<std::string, std::string>& takenRow) {
    std::string name;
    // A document is offered under its name plus the export extension, which a local file of
    // its own may have too; only a place that the caller names (its own move or creation of
    // the entry) is the document's whoever holds it locally.
    std::string documentId;
    if (!strSyncPath.empty() && Dirname(strSyncPath) == parentPath) {
        name = Normalize_Path(Basename(strSyncPath));
        LogPrintf("Use strSyncPath %s\n", name.c_str());
    } else {
        name = LocalName(info->GetName());
        if (info->GetFileType() == FileInfo::OnlineDocument) documentId = info->GetID();
    }
    // "", "." and ".." would name the parent or the folder above it: such an entry is kept
    // under a conflict name, as if its name were taken.
    int n = 1;
    std::string current = IsNotAName(name) ? Normalize_Path(GetConflictName(name, n++)) : name;
    return FreeRemotePlace(parentPath, current, name, n, documentId, takenRow);
}

void FileDB::MoveDocumentAside(std::map<std::string, std::string>& row) {
    const std::string key = row["PATH_KEY"];
    const std::string parentPath = Dirname(row["PATH"]);
    const std::string name = LocalName(row["R_NAME"]);
    IndexRow taken;
    const std::string path = FreeRemotePlace(parentPath, Normalize_Path(GetConflictName(name, 1)),
                                             name, 2, row["R_ID"], taken);
    LogPrintf("Document %s moves aside from %s to %s\n", row["R_ID"].c_str(), row["PATH"].c_str(),
              path.c_str());
    // Marked changed: the document is to be fetched at its new place.
    std::vector<SqlValue> side = RemoteSideOf(row);
    side.insert(side.end(), {1, 0, row["R_FROM"]});
    InSavepoint("document_aside", [&] {
        if (taken.empty()) {
            std::vector<SqlValue> values = {Make_Path_Key(path), path};
            values.insert(values.end(), side.begin(), side.end());
            Run("INSERT INTO file_table VALUES (?, ?,NULL, NULL, NULL, 0, 0, NULL, NULL, 0, 0, "
                "'', ?, ?, ?, ?, ?, ?, ?, ?, ?, ? );",
                values);
        } else {
            side.push_back(taken["PATH_KEY"]);
            Run(kRemoteUpdate, side);
        }
        Run("DELETE FROM file_table WHERE PATH_KEY = ?; ", {key});
    });
}

FileDB::EventType FileDB::UpdateRemoteFile(FileInfo* info, std::string strSyncPath, bool bOwnMove) {
    EventType result = None;
    // A move is recorded whole with its children, or not at all: a crash between the rows
    // would leave the children at a place their folder left, to be sent again from the new one.
    InSavepoint("remote_record", [&] { result = RecordRemoteFile(info, strSyncPath, bOwnMove); });
    return result;
}

FileDB::EventType FileDB::RecordRemoteFile(FileInfo* info, const std::string& strSyncPath,
                                           bool bOwnMove) {
    EventType result = None;
    Lock lock(mutexDB);
    if (!info) return None;
    const std::string id = info->GetID();
    LogPrintf("Update remote file %s\n", id.c_str());
    const int type = info->GetFileType();

    // A. Entries that are never recorded.
    if (type == FileInfo::Other) {
        LogPrintf("Skip Other type %s\n", id.c_str());
        return None;
    }

    // B. Where the entry's parents are in the index.
    std::map<std::string, std::string> mapParents;
    if (!info->IsDeleted()) {
        if (id == strRemoteRootID) {
            mapParents[""] = "/";
        } else {
            std::set<std::string> parents = info->GetParents();
            if (parents.empty()) return None;
            for (const std::string& parent : parents) {
                SqliteResult rows = Run("SELECT * from file_table WHERE R_ID = ?;", {parent});
                if (rows.empty()) {
                    LogPrintf("Parent not exist %s %s\n", id.c_str(), parent.c_str());
                    continue;
                }
                // After a folder moved, its old place still carries its id until the sync
                // carries the move out: new children belong to the live place.
                const IndexRow* live = &rows[0];
                for (const IndexRow& row : rows) {
                    if (RowText(row, "R_DELETED") == "0") {
                        live = &row;
                        break;
                    }
                }
                const std::string parentPath = RowText(*live, "PATH");
                LogPrintf("Parent %s Path %s\n", parent.c_str(), parentPath.c_str());
                mapParents[parent] = parentPath;
            }
        }
    }

    // C. Gone, or gone from the synced tree.
    if (info->IsDeleted() || mapParents.empty()) {
        LogPrintf("delete %s\n", id.c_str());
        // The entry's own marking joins the removal of its tree as one unit.
        InSavepoint("remote_gone", [&] {
            Run("UPDATE file_table SET R_CHANGED=1, R_DELETED=1 WHERE R_ID = ?; ", {id});
            result = Changes() > 0 ? Deleted : None;
            DeleteRemoteFileFromDB(id);
        });
        return result;
    }

    // D. Old places and candidate rows.
    std::string oldPath;
    std::string oldId;
    std::string fromValue;
    // The flag a new place takes: a change, or for the engine's own move what it was.
    int changedValue = 1;
    std::map<std::string, IndexRow> mapCandidates;
    for (IndexRow& row : Run("SELECT * from file_table WHERE R_ID = ? ;", {id})) {
        LogPrintf("(*it)[PATH] '%s'\n", row["PATH"].c_str());
        const bool bOldPlace = row["R_DELETED"] == "0" && (mapParents.count(row["R_PID"]) == 0 ||
                                                           row["R_NAME"] != info->GetName());
        if (!bOldPlace) {
            // A place the entry left (kept for its local side) is not where it is now: the live
            // place in the same folder, or one of its own name, is.
            const bool bLeft = row["R_DELETED"] != "0" && row["R_NAME"] != info->GetName();
            auto held = mapCandidates.find(row["R_PID"]);
            if (!bLeft && (held == mapCandidates.end() || held->second["R_DELETED"] != "0")) {
                mapCandidates[row["R_PID"]] = row;
            }
        } else if (RowInt(row, "R_TYPE") != type && oldPath.empty()) {
            DeleteRemoteFileFromDB(id);
            result = Deleted;
        } else {
            LogPrintf("%s\n", row["PATH"].c_str());
            LogPrintf("Remote file moved or renamed\n");
            oldPath = row["PATH"];
            oldId = row["R_ID"];
            fromValue = RowText(row, "R_CHANGED") != "0" ? row["R_FROM"] : row["R_ID"];
            if (bOwnMove) {
                fromValue = row["R_FROM"];
                changedValue = static_cast<int>(RowInt(row, "R_CHANGED"));
                // The move changes place only: content that differs from the row's was
                // written by someone else just before the move, and is that side's change.
                IndexRow content = row;
                content["R_NAME"] = info->GetName();
                content["R_PID"].clear();
                bool bChanged = false, bContentChanged = false;
                CheckRemoteFileInfo(content, info, bChanged, bContentChanged);
                if (bContentChanged) changedValue = 1;
            }
            Run("UPDATE file_table SET R_CHANGED=1, R_DELETED=1, R_FROM='' WHERE PATH_KEY = ?; ",
                {row["PATH_KEY"]});
            result = Deleted;
        }
    }

    // E. One row per parent.
    const long long size = info->GetSize();
    const long long mtime = info->GetModifiedTime();
    const std::string hash = info->GetHashValue(strHashType);
    if (type == FileInfo::File && hash.empty() && !bToldHashless) {
        bToldHashless = true;
        LogPrintf("Remote files without a %s hash, %s the first, are compared by size and time\n",
                  strHashType.c_str(), id.c_str());
    }
    for (const auto& [parentId, parentPath] : mapParents) {
        std::string newPath;
        auto candidate = mapCandidates.find(parentId);
        if (candidate != mapCandidates.end()) {
            IndexRow& row = candidate->second;
            bool bChanged = false;
            bool bContentChanged = false;
            CheckRemoteFileInfo(row, info, bChanged, bContentChanged);
            if (!bChanged) {
                LogPrintf("No changed %s @ %s\n", id.c_str(), parentId.c_str());
                continue;
            }
            result = Changed;
            Run(kRemoteUpdate, {id, info->GetName(), parentId, size, mtime, type, hash,
                                bContentChanged ? 1 : static_cast<int>(RowInt(row, "R_CHANGED")), 0,
                                fromValue, row["PATH_KEY"]});
            newPath = row["PATH"];
        } else {
            IndexRow taken;
            // The engine's sync path names an entry it created, or moved itself; an entry
            // that another client renamed meanwhile takes the name it has now.
            newPath = NewRemotePlace(
                info, parentPath, oldPath.empty() || bOwnMove ? strSyncPath : std::string(), taken);
            if (taken.empty()) {
                Run("INSERT INTO file_table VALUES (?, ?,NULL, NULL, NULL, 0, 0, NULL, NULL, 0, 0, "
                    "'', ?, ?, ?, ?, ?, ?, ?, ?, ?, ? );",
                    {Make_Path_Key(newPath), newPath, id, info->GetName(), parentId, size, mtime,
                     type, hash, changedValue, 0, fromValue});
            } else {
                Run(kRemoteUpdate, {id, info->GetName(), parentId, size, mtime, type, hash,
                                    changedValue, 0, fromValue, taken["PATH_KEY"]});
            }
            result = New;
        }
        // The contents of a moved folder go once, to the first place it is recorded at.
        if (!oldPath.empty() && type == FileInfo::Folder && !oldId.empty()) {
            RemoteMoveChildren(oldId, oldPath, newPath, bOwnMove);
            oldId.clear();
        }
    }

    LogPrintf("EventType %s\n", mapEventTypeName.at(result).c_str());
    return result;
}

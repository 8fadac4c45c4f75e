// The local side of the index: the roots, and what the local indexer and the engine observe
// of local items.

#include "base/kill_point.h"
#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "base/throw.h"
#include "index/file_db.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

const char* const kSelectByKey = "SELECT * from file_table WHERE PATH_KEY = ?;";
const char* const kLocalUpdate =
    "UPDATE file_table SET L_ID=?,L_NAME=?,L_PID=?,L_SIZE=?,L_MTIME=?, L_TYPE=?,L_HASH=?,"
    "L_CHANGED=?,L_DELETED=?,L_FROM=?  WHERE PATH_KEY = ?;";

std::string LocalHash(FileInfo* info) {
    return info->QuickHash() ? info->GetHashValue(strHashType) : std::string();
}

bool IsFolderRow(const IndexRow& row) {
    return RowText(row, "L_TYPE") == "1" || RowText(row, "R_TYPE") == "1";
}

// A deletion on the service recorded and not yet carried out here.
bool IsPendingRemoteDeletion(const IndexRow& row) {
    return !RowText(row, "R_ID").empty() && RowText(row, "R_DELETED") == "1" &&
           RowText(row, "L_DELETED") != "1";
}

bool HasLiveRemote(const IndexRow& row) {
    return !RowText(row, "R_ID").empty() && RowText(row, "R_DELETED") != "1";
}

// A row that holds a live service document and no local item: the document's export has not
// been put here (yet), and a local file of the export's name may be another file.
bool HoldsOnlyDocument(const IndexRow& row) {
    return RowText(row, "L_ID").empty() && HasLiveRemote(row) &&
           RowInt(row, "R_TYPE") == FileInfo::OnlineDocument;
}

std::string WithSlash(const std::string& path) {
    if (path.empty() || path.back() == '/') return path;
    return path + "/";
}

}  // namespace

void FileDB::SetRoot(FileInfo* localRoot, FileInfo* remoteRoot, std::string localRootPath) {
    if (remoteRoot->GetFileType() != FileInfo::Folder ||
        localRoot->GetFileType() != FileInfo::Folder) {
        THROW_RUNTIME_ERROR("SetRoot");
    }
    SqliteResult rows = Run(kSelectByKey, {"/"});
    if (rows.empty()) {
        // L_MTIME stays 0 so that the first local pass records the root's time. The root's
        // row and the folder it is bound to land together.
        InSavepoint("root", [&] {
            Run("INSERT INTO file_table VALUES ('/', '/',?,?,NULL, ?, ?, ?,  '', ?, ?, '', "
                "?,?,NULL, ?, ?, ?,  '', ?, ?, '' );",
                {localRoot->GetID(), localRoot->GetName(),
                 static_cast<long long>(localRoot->GetSize()), 0,
                 static_cast<int>(localRoot->GetFileType()), 0, 0, remoteRoot->GetID(),
                 remoteRoot->GetName(), static_cast<long long>(remoteRoot->GetSize()),
                 static_cast<long long>(remoteRoot->GetModifiedTime()),
                 static_cast<int>(remoteRoot->GetFileType()), 0, 0});
            SetMeta("local_root", localRootPath);
        });
    } else {
        const std::string storedLocal = rows[0]["L_ID"];
        const std::string storedRemote = rows[0]["R_ID"];
        if (storedLocal != localRoot->GetID() || storedRemote != remoteRoot->GetID()) {
            LogPrintf("Local '%s' '%s'\n", storedLocal.c_str(), localRoot->GetID().c_str());
            LogPrintf("Remote '%s' '%s'\n", storedRemote.c_str(), remoteRoot->GetID().c_str());
            THROW_RUNTIME_ERROR("Root Changed");
        }
        // Every local root has the id "/": only the stored folder tells another local root,
        // whose rows would all read as local deletions.
        const std::string storedPath = MetaValue("local_root");
        if (storedPath.empty()) {
            SetMeta("local_root", localRootPath);
        } else if (storedPath != localRootPath) {
            LogPrintf("Local root '%s' '%s'\n", storedPath.c_str(), localRootPath.c_str());
            THROW_RUNTIME_ERROR("Root Changed");
        }
    }
    strLocalRootID = localRoot->GetID();
    strRemoteRootID = remoteRoot->GetID();
}

namespace {

// One db_meta key per bound folder, named by its local id.
std::string IdentityKey(const std::string& id) {
    return "local_identity:" + id;
}

}  // namespace

std::string FileDB::GetLocalIdentity(const std::string& id) {
    Lock lock(mutexDB);
    return MetaValue(IdentityKey(id));
}

void FileDB::SetLocalIdentity(const std::string& id, const std::string& identity) {
    Lock lock(mutexDB);
    SetMeta(IdentityKey(id), identity);
}

void FileDB::CheckLocalFileInfo(const std::map<std::string, std::string>& row, FileInfo* info,
                                bool& bChanged, bool& bContentChanged) {
    bChanged = false;
    bContentChanged = false;
    const std::string pid = RowText(row, "L_PID");
    bool bDiffers = RowText(row, "L_NAME") != info->GetName() ||
                    (!pid.empty() && info->GetParents().count(pid) == 0) ||
                    RowInt(row, "L_TYPE") != info->GetFileType() ||
                    RowInt(row, "L_SIZE") != info->GetSize() ||
                    (RowInt(row, "L_DELETED") != 0) != info->IsDeleted();
    if (bDiffers) {
        bChanged = true;
        bContentChanged = true;
        return;
    }
    if (info->QuickHash()) {
        const std::string hash = info->GetHashValue(strHashType);
        const std::string known = RowText(row, "L_HASH");
        if (known != hash) {
            bChanged = true;
            // A first hash is recorded without counting as new content.
            bContentChanged = !known.empty();
        } else if (RowInt(row, "L_MTIME") != info->GetModifiedTime()) {
            bChanged = true;
        }
        return;
    }
    if (RowInt(row, "L_MTIME") != info->GetModifiedTime()) {
        bChanged = true;
        // A folder whose time changed is only recorded again.
        bContentChanged = RowInt(row, "L_TYPE") != FileInfo::Folder;
    }
}

void FileDB::DeleteLocalFileFromDB(std::string localId) {
    if (localId.empty()) return;
    Lock lock(mutexDB);
    LogPrintf("DeleteLocalFileFromDB %s\n", localId.c_str());
    SqliteResult rows =
        Run("SELECT PATH_KEY, L_TYPE, R_TYPE FROM file_table WHERE L_ID = ?;", {localId});
    if (rows.empty()) return;
    const std::string key = rows[0]["PATH_KEY"];
    const bool bFolder = IsFolderRow(rows[0]);
    // A folder's deletion goes with everything below it.
    InSavepoint("local_delete", [&] {
        Run("DELETE FROM file_table WHERE PATH_KEY = ? AND (R_ID is NULL OR R_DELETED=1); ", {key});
        if (Changes() == 1) {
            if (bFolder) {
                Run("DELETE FROM file_table WHERE PATH_KEY >= ? AND PATH_KEY < ?; ",
                    {SubtreeLow(key), SubtreeHigh(key)});
            }
            return;
        }
        Run("UPDATE file_table SET L_DELETED=1,L_CHANGED=1 WHERE PATH_KEY = ? ;", {key});
        if (Changes() == 1 && bFolder) {
            Run("UPDATE file_table SET L_DELETED=1, L_CHANGED=1 WHERE PATH_KEY >= ? AND PATH_KEY "
                "< ? ;",
                {SubtreeLow(key), SubtreeHigh(key)});
        }
    });
}

void FileDB::DeleteFilePathFromDB(std::string path, bool bRecursive) {
    Lock lock(mutexDB);
    LogPrintf("DeleteFilePathFromDB %s\n", path.c_str());
    const std::string key = Make_Path_Key(path);
    InSavepoint("path_delete", [&] {
        Run("DELETE FROM file_table WHERE PATH_KEY = ? ; ", {key});
        if (bRecursive) {
            Run("DELETE FROM file_table WHERE PATH_KEY >= ? AND PATH_KEY < ?; ",
                {SubtreeLow(key), SubtreeHigh(key)});
        }
    });
}

FileDB::EventType FileDB::UpdateLocalFile(FileInfo* info, std::string strSrc, bool bOwnMove,
                                          const std::string& strPlacedPath) {
    EventType result = None;
    // A move is recorded whole with its children, or not at all: a crash between the rows
    // would leave the children at the place their folder left.
    InSavepoint("local_record",
                [&] { result = RecordLocalFile(info, strSrc, bOwnMove, strPlacedPath); });
    return result;
}

FileDB::EventType FileDB::RecordLocalFile(FileInfo* info, std::string strSrc, bool bOwnMove,
                                          const std::string& strPlacedPath) {
    Lock lock(mutexDB);
    const std::string id = info->GetID();
    LogPrintf("UpdateLocalFile '%s' '%s'\n", id.c_str(), strSrc.c_str());
    EventType result = None;
    std::string fromValue;
    std::string oldPath;
    std::string parentId;
    // The flag the entry's row takes: a change, or for the engine's own move what it was.
    int changedValue = 1;
    if (id != "/") {
        std::set<std::string> parents = info->GetParents();
        if (parents.empty()) {
            // Only the root lies in no folder; an item without one has no place to record.
            LogPrintf("No parent %s\n", id.c_str());
            LogPrintf("EventType %s\n", mapEventTypeName.at(None).c_str());
            return None;
        }
        parentId = *parents.begin();
    }

    // A. The place the item was moved from.
    if (!strSrc.empty()) {
        SqliteResult source =
            Run("SELECT * from file_table WHERE  L_ID  = ? AND L_DELETED=0;", {strSrc});
        if (source.empty()) {
            strSrc.clear();
        } else {
            oldPath = source[0]["PATH"];
            Run("UPDATE file_table SET L_DELETED=1, L_CHANGED=1 WHERE  L_ID  = ? AND L_DELETED=0;",
                {strSrc});
            // A chain of unsynchronised moves keeps pointing at its first source.
            fromValue = source[0]["L_FROM"].empty() ? strSrc : source[0]["L_FROM"];
            if (bOwnMove) {
                fromValue = source[0]["L_FROM"];
                changedValue = static_cast<int>(RowInt(source[0], "L_CHANGED"));
                // As for the remote side: content other than the row's came from a user.
                IndexRow content = source[0];
                content["L_NAME"] = info->GetName();
                content["L_PID"].clear();
                bool bChanged = false, bContentChanged = false;
                CheckLocalFileInfo(content, info, bChanged, bContentChanged);
                if (bContentChanged) changedValue = 1;
            }
        }
    }

    // B. The item's own row.
    SqliteResult own = Run("SELECT * from file_table WHERE L_ID = ?;", {id});
    const long long size = info->GetSize();
    const long long mtime = info->GetModifiedTime();
    const int type = info->GetFileType();
    const int deleted = info->IsDeleted() ? 1 : 0;
    const std::string hash = LocalHash(info);
    std::string path;
    std::string key;

    if (own.empty()) {
        // C. New to the index, or its id changed.
        SqliteResult candidate;
        if (id == "/") {
            path = key = "/";
            candidate = Run(kSelectByKey, {"/"});
        } else {
            SqliteResult parent = Run("SELECT PATH from file_table WHERE L_ID = ?;", {parentId});
            const std::string parentPath =
                parent.empty() ? Normalize_Path(parentId) : parent[0]["PATH"];
            const std::string name = info->GetName();
            path = Path_Join(parentPath, Normalize_Path(name));
            key = Make_Path_Key(path);
            for (int n = 1;; ++n) {
                SqliteResult held = Run(kSelectByKey, {key});
                if (held.empty()) break;
                if (held[0]["L_ID"].empty() || held[0]["L_DELETED"] == "1") {
                    // A document's export and a local file of the same name are two files:
                    // the row is the item's only when the engine put the item there for the
                    // document, or moved it there from a place of the document.
                    const std::string documentId = held[0]["R_ID"];
                    if (HoldsOnlyDocument(held[0]) &&
                        (strPlacedPath.empty() || Make_Path_Key(strPlacedPath) != key) &&
                        !LocalCameFrom(strSrc, documentId) &&
                        !LocalCameFrom(fromValue, documentId)) {
                        MoveDocumentAside(held[0]);
                        break;
                    }
                    // No live local item holds the key: take the row over.
                    path = held[0]["PATH"];
                    key = held[0]["PATH_KEY"];
                    candidate = std::move(held);
                    break;
                }
                path = Path_Join(parentPath, Normalize_Path(GetConflictName(name, n)));
                key = Make_Path_Key(path);
            }
        }
        if (candidate.empty()) {
            Run("INSERT INTO file_table(PATH_KEY,PATH,L_ID,L_NAME,L_PID,L_SIZE,L_MTIME,L_TYPE,"
                "L_HASH,L_CHANGED,L_DELETED,L_FROM)VALUES(?,?,?,?,?,?,?,?,?,?,?,?);",
                {key, path, id, info->GetName(), parentId, size, mtime, type, hash, changedValue,
                 deleted, fromValue});
        } else {
            Run(kLocalUpdate, {id, info->GetName(), parentId, size, mtime, type, hash, changedValue,
                               deleted, fromValue, key});
        }
        result = strSrc.empty() ? New : Changed;
    } else {
        // D. Known by its id.
        IndexRow& row = own[0];
        path = row["PATH"];
        key = row["PATH_KEY"];
        bool bChanged = false;
        bool bContentChanged = false;
        CheckLocalFileInfo(row, info, bChanged, bContentChanged);
        if (!strSrc.empty()) {
            bChanged = true;
            if (!bOwnMove) bContentChanged = true;
        }
        if (!bChanged) {
            LogPrintf("No changed %s\n", id.c_str());
        } else {
            result = Changed;
            if (info->IsDeleted() && !HasLiveRemote(row)) {
                DeleteLocalFileFromDB(id);
            } else {
                Run("UPDATE file_table SET L_ID=?,L_NAME=?,L_PID=?, L_SIZE=?, L_MTIME=?, "
                    "L_TYPE=?,  L_HASH=?, L_CHANGED=?, L_DELETED=?, L_FROM=? WHERE PATH_KEY = ?; ",
                    {id, info->GetName(), parentId, size, mtime, type, hash,
                     bContentChanged ? 1 : static_cast<int>(RowInt(row, "L_CHANGED")), deleted,
                     strSrc.empty() || bOwnMove ? row["L_FROM"] : fromValue, key});
                LogPrintf("Update local file %s\n", id.c_str());
                // The folder's deletion may come late or not at all (the kernel drops events
                // in a storm, and a change is checked against the tree as it is by then).
                if (RowText(row, "L_TYPE") == "1" && RowText(row, "L_DELETED") != "1" &&
                    type != FileInfo::Folder && !info->IsDeleted()) {
                    DropLocalBelow(key);
                }
            }
        }
    }

    // E. The contents of a moved folder follow it.
    if (!strSrc.empty() && !info->IsDeleted()) {
        MoveLocalChildren(strSrc, id, oldPath, path, bOwnMove);
    }

    LogPrintf("EventType %s\n", mapEventTypeName.at(result).c_str());
    return result;
}

void FileDB::DropLocalBelow(const std::string& key) {
    LogPrintf("Local entries below %s are gone\n", key.c_str());
    Run("DELETE FROM file_table WHERE PATH_KEY >= ? AND PATH_KEY < ? AND (R_ID IS NULL OR "
        "R_DELETED=1);",
        {SubtreeLow(key), SubtreeHigh(key)});
    Run("UPDATE file_table SET L_DELETED=1, L_CHANGED=1 WHERE PATH_KEY >= ? AND PATH_KEY < ? AND "
        "L_ID IS NOT NULL AND L_DELETED=0;",
        {SubtreeLow(key), SubtreeHigh(key)});
}

void FileDB::MoveLocalChildren(const std::string& strSrc, const std::string& id,
                               const std::string& oldPath, const std::string& newPath,
                               bool bOwnMove) {
    LogPrintf("move children\n");
    // The folder's own row is written by now, its children's not yet.
    KillPoint("MoveLocalChildren");
    const std::string oldPrefix = WithSlash(oldPath);
    const std::string newPrefix = WithSlash(newPath);
    const std::string sourcePrefix = strSrc + "/";
    SqliteResult rows = Run("SELECT * from file_table WHERE L_ID like ? ESCAPE '\\';",
                            {LikePrefixPattern(sourcePrefix)});
    for (IndexRow& row : rows) {
        const std::string childId = row["L_ID"];
        if (childId.compare(0, sourcePrefix.size(), sourcePrefix) != 0) continue;
        const std::string newId = id + childId.substr(strSrc.size());
        const std::string pid = row["L_PID"];
        const std::string newPid =
            id + (pid.size() > strSrc.size() ? pid.substr(strSrc.size()) : "");
        const std::string childPath = row["PATH"];
        std::string path;
        if (!oldPrefix.empty() && childPath.compare(0, oldPrefix.size(), oldPrefix) == 0) {
            path = newPrefix + childPath.substr(oldPrefix.size());
        } else {
            path = Normalize_Path(newId);
        }
        const std::string key = Make_Path_Key(path);
        SqliteResult held = Run("SELECT * FROM file_table WHERE PATH_KEY=?;", {key});
        if (!held.empty() && HoldsOnlyDocument(held[0]) && row["R_ID"] != held[0]["R_ID"] &&
            !LocalCameFrom(row["L_FROM"], held[0]["R_ID"])) {
            // A local file of a document's export name is a file of its own.
            MoveDocumentAside(held[0]);
            held.clear();
        }
        const long long size = RowInt(row, "L_SIZE");
        const long long mtime = RowInt(row, "L_MTIME");
        const int type = static_cast<int>(RowInt(row, "L_TYPE"));
        const int changed = bOwnMove ? static_cast<int>(RowInt(row, "L_CHANGED")) : 1;
        if (held.empty() && IsPendingRemoteDeletion(row)) {
            // Deleted on the service and not yet here: the deletion goes along with the entry,
            // which is otherwise unchanged, so that the next pass still carries it out.
            Run("INSERT INTO file_table(PATH_KEY,PATH,L_ID,L_NAME,L_PID,L_SIZE,L_MTIME,L_TYPE,"
                "L_HASH,L_CHANGED,L_DELETED,L_FROM,R_ID,R_NAME,R_PID,R_SIZE,R_MTIME,R_TYPE,"
                "R_HASH,R_CHANGED,R_DELETED,R_FROM)VALUES(?,?,?,?,?,?,?,?,?,?,0,?,?,?,?,?,?,?,?,1,"
                "1,'');",
                {key, path, newId, row["L_NAME"], newPid, size, mtime, type, row["L_HASH"],
                 static_cast<int>(RowInt(row, "L_CHANGED")), row["L_FROM"], row["R_ID"],
                 row["R_NAME"], row["R_PID"], static_cast<long long>(RowInt(row, "R_SIZE")),
                 static_cast<long long>(RowInt(row, "R_MTIME")),
                 static_cast<int>(RowInt(row, "R_TYPE")), row["R_HASH"]});
        } else if (held.empty()) {
            Run("INSERT INTO file_table(PATH_KEY,PATH,L_ID,L_NAME,L_PID,L_SIZE,L_MTIME,L_TYPE,"
                "L_HASH,L_CHANGED,L_DELETED,L_FROM)VALUES(?,?,?,?,?,?,?,?,?,?,0,?);",
                {key, path, newId, row["L_NAME"], newPid, size, mtime, type, row["L_HASH"], changed,
                 row["L_FROM"]});
        } else {
            Run(kLocalUpdate, {newId, row["L_NAME"], newPid, size, mtime, type, row["L_HASH"],
                               changed, 0, row["L_FROM"], key});
        }
        if (key != row["PATH_KEY"]) RetireLocalRow(row);
    }
    // Local ids are paths: a move recorded earlier whose source lies in the moved folder now
    // has that source at its new place, where its deletion will be recorded.
    Run("UPDATE file_table SET L_FROM = ? || substr(L_FROM, ?) WHERE L_FROM >= ? AND L_FROM < ?;",
        {id, static_cast<long long>(strSrc.size() + 1), sourcePrefix, strSrc + "0"});
}

void FileDB::RetireLocalRow(std::map<std::string, std::string>& row) {
    if (!HasLiveRemote(row)) {
        Run("DELETE FROM file_table WHERE PATH_KEY = ?; ", {row["PATH_KEY"]});
    } else {
        Run("UPDATE file_table SET L_DELETED=1, L_CHANGED=1, L_FROM='' WHERE PATH_KEY =? ;",
            {row["PATH_KEY"]});
    }
}

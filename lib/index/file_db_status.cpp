// Whether the two sides of a row agree again, and the plain row queries of the engine.

#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/strprintf.h"
#include "base/throw.h"
#include "index/file_db.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

// A side is absent when it never had an id or when its deleted flag is set; a NULL id reads as
// empty text.
bool IsAbsent(const IndexRow& row, const char* idColumn, const char* deletedColumn) {
    return RowText(row, idColumn).empty() || RowInt(row, deletedColumn) != 0;
}

// Files (and a local file against a service document) agree by size, hash and time.
bool FilesAgree(const IndexRow& row) {
    const std::string localHash = RowText(row, "L_HASH");
    const std::string remoteHash = RowText(row, "R_HASH");
    // Two empty hashes prove nothing, so they do not count as the same.
    const bool bSameHash = !localHash.empty() && remoteHash == localHash;
    // Differing sizes settle it only without a matching hash and with a remote type other than 2:
    // sizes 10 and 12 with no hashes disagree even at equal times.
    if (RowText(row, "L_SIZE") != RowText(row, "R_SIZE") && RowInt(row, "R_TYPE") != 2 &&
        !bSameHash) {
        return false;
    }
    if (bSameHash) return true;
    // Two known hashes that differ outweigh equal times; the time decides only when at least one
    // hash is missing.
    if (!localHash.empty() && !remoteHash.empty()) return false;
    return RowText(row, "L_MTIME") == RowText(row, "R_MTIME");
}

}  // namespace

bool FileDB::SidesAgree(const std::map<std::string, std::string>& row) {
    if (IsAbsent(row, "L_ID", "L_DELETED") || IsAbsent(row, "R_ID", "R_DELETED")) return false;
    const int64_t localType = RowInt(row, "L_TYPE");
    const int64_t remoteType = RowInt(row, "R_TYPE");
    // The exception runs one way: a local file may face an online document, but not the reverse.
    if (localType != remoteType &&
        !(localType == FileInfo::File && remoteType == FileInfo::OnlineDocument)) {
        LogPrintf("Type not match\n");
        return false;
    }
    if (NamesDifferInCase(row)) {
        LogPrintf("Names differ in case\n");
        return false;
    }
    return localType == FileInfo::Folder || FilesAgree(row);
}

// True only for names that differ as spelled yet share a key, such as Docs and docs when keys
// ignore case. Names with different keys give false, so this test does not stop them.
bool FileDB::NamesDifferInCase(const std::map<std::string, std::string>& row) {
    if (RowText(row, "PATH") == "/") return false;
    const std::string localName = RowText(row, "L_NAME");
    const std::string remoteName = RowText(row, "R_NAME");
    if (localName.empty() || remoteName.empty()) return false;
    const std::string local = Normalize_Path(localName);
    const std::string remote = LocalName(remoteName);
    return local != remote && Make_Path_Key(local) == Make_Path_Key(remote);
}

void FileDB::FollowNameCase(const std::map<std::string, std::string>& row) {
    const std::string path = RowText(row, "PATH");
    const std::string localName = RowText(row, "L_NAME");
    if (path == "/" || localName.empty()) return;
    const std::string name = Normalize_Path(localName);
    const std::string held = Basename(path);
    // The new name must give the same key, so PATH_KEY stays valid in this row and those below,
    // and only PATH is rewritten.
    if (name == held || Make_Path_Key(name) != Make_Path_Key(held)) return;
    const std::string newPath = Path_Join(Dirname(path), name);
    const std::string key = Make_Path_Key(path);
    LogPrintf("Path %s follows its name: %s\n", path.c_str(), newPath.c_str());
    // SQLite counts text in characters: the old prefix is measured by SQLite too.
    const std::string oldPrefix = path + "/";
    // The paths below follow with the row's own.
    InSavepoint("name_case", [&] {
        Run("UPDATE file_table SET PATH = ? WHERE PATH_KEY = ?;", {newPath, key});
        // From /Docs to /docs, the old prefix "/Docs/" has 6 characters, so "/Docs/a.txt" keeps
        // its text from character 7 and becomes "/docs/a.txt". Rows whose PATH spells the prefix
        // otherwise are left alone.
        Run("UPDATE file_table SET PATH = ? || substr(PATH, length(?) + 1) WHERE PATH_KEY >= ? "
            "AND PATH_KEY < ? AND substr(PATH, 1, length(?)) = ?;",
            {newPath + "/", oldPrefix, SubtreeLow(key), SubtreeHigh(key), oldPrefix, oldPrefix});
    });
}

void FileDB::ClearChangeFlags(const std::string& key) {
    Run("UPDATE file_table SET L_CHANGED = 0, R_CHANGED = 0, L_FROM = '', R_FROM = '' WHERE "
        "PATH_KEY = ?;",
        {key});
}

// Records a local deletion still to be carried over: L_CHANGED is set, and R_CHANGED survives only
// for an own move. An empty localId is stored as NULL.
void FileDB::KeepLocalDeletion(const std::string& path, const std::string& remoteId,
                               const std::string& localId, bool bOwnMove) {
    Lock lock(mutexDB);
    // Only the engine's own entry: another of the name that arrived meanwhile is not touched.
    Run("UPDATE file_table SET L_ID = NULLIF(?, ''), L_DELETED = 1, L_CHANGED = 1, "
        "R_CHANGED = CASE WHEN ? = 1 THEN R_CHANGED ELSE 0 END "
        "WHERE PATH_KEY = ? AND L_ID IS NULL AND R_ID = ? AND R_DELETED = 0;",
        {localId, static_cast<long long>(bOwnMove ? 1 : 0), Make_Path_Key(path), remoteId});
    if (Changes() > 0) LogPrintf("Local entry %s went during its sync\n", path.c_str());
}

void FileDB::SetChangedStatus(std::string path) {
    LogPrintf("SetChangedStatus %s\n", path.c_str());
    ClearChangeFlags(Make_Path_Key(path));
    LogPrintf("Set %s is synced\n", path.c_str());
}

// Returns true when the row is settled, either removed or cleared of its flags; false leaves it
// untouched, with its changes pending.
bool FileDB::UpdateChangedStatus(std::map<std::string, std::string>& row) {
    Lock lock(mutexDB);
    const std::string path = RowText(row, "PATH");
    LogPrintf("UpdateChangedStatus %s\n", path.c_str());
    const bool bLocalAbsent = IsAbsent(row, "L_ID", "L_DELETED");
    const bool bRemoteAbsent = IsAbsent(row, "R_ID", "R_DELETED");
    if (bLocalAbsent && bRemoteAbsent) {
        // Type 1 on either side marks the row as a folder for the deletion.
        DeleteFilePathFromDB(path, RowText(row, "L_TYPE") == "1" || RowText(row, "R_TYPE") == "1");
        return true;
    }
    if (bLocalAbsent || bRemoteAbsent) return false;

    std::string key = RowText(row, "PATH_KEY");
    if (key.empty()) key = Make_Path_Key(path);
    if (!SidesAgree(row)) return false;
    // The key taken above still finds the row after this, since a change of case leaves PATH_KEY
    // alone.
    FollowNameCase(row);
    ClearChangeFlags(key);
    LogPrintf("Set %s is synced\n", path.c_str());
    return true;
}

bool FileDB::UpdateChangedStatus(std::string path) {
    // Held from the read to the update, so the row judged is the row cleared. The overload locks
    // again on this thread, so the mutex must allow re-entry.
    Lock lock(mutexDB);
    SqliteResult rows = Run("SELECT * from file_table WHERE PATH_KEY = ?;", {Make_Path_Key(path)});
    if (rows.empty()) return false;
    return UpdateChangedStatus(rows[0]);
}

std::map<std::string, std::string> FileDB::GetTableInfoByPath(std::string path) {
    Lock lock(mutexDB);
    SqliteResult rows = Run("SELECT * from file_table WHERE PATH_KEY = ?;", {Make_Path_Key(path)});
    // A missing row raises an error here, whereas the queries by remote id return an empty result.
    if (rows.empty()) THROW_SYSTEM_ERROR_MSG(2, StrPrintf("Path %s not in DB.", path.c_str()));
    return rows[0];
}

SqliteResult FileDB::GetTableInfoByRID(std::string remoteId) {
    return Run("SELECT * from file_table WHERE R_ID = ?;", {remoteId});
}

SqliteResult FileDB::GetTableInfoByRIDIn(std::set<std::string> remoteIds) {
    // The text below starts with one placeholder, which an empty set could not fill.
    if (remoteIds.empty()) return {};
    std::string sql = "SELECT * from file_table WHERE R_ID in ( ?";
    std::vector<SqlValue> values;
    for (const std::string& id : remoteIds) values.emplace_back(id);
    // Starts at 1 because the first placeholder is already there: three ids give "?, ?, ?".
    for (size_t i = 1; i < remoteIds.size(); ++i) sql += ", ?";
    sql += " );";
    // The text varies with the number of ids: prepared for this call only.
    return Run(sql, values, false);
}

SqliteResult FileDB::GetTableInfoByRemotePID(std::string remoteParentId) {
    return Run("SELECT * from file_table WHERE R_PID = ?;", {remoteParentId});
}

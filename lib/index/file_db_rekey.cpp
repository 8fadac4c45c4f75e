// A row moved to another key with both its sides: the local entry was renamed to the name
// its remote entry has, so nothing changed on either side but the local name.

#include "base/log.h"
#include "index/file_db.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

bool FileDB::MoveRowWithBothSides(const std::string& oldPath, const std::string& newPath,
                                  const std::string& oldLocalId, const std::string& newLocalId,
                                  const std::string& newLocalName) {
    Lock lock(mutexDB);
    const std::string oldKey = Make_Path_Key(oldPath);
    const std::string newKey = Make_Path_Key(newPath);
    SqliteResult taken = Run(
        "SELECT PATH_KEY FROM file_table WHERE PATH_KEY = ? OR (PATH_KEY >= ? AND PATH_KEY < ?) "
        "LIMIT 1;",
        {newKey, SubtreeLow(newKey), SubtreeHigh(newKey)});
    if (!taken.empty()) return false;
    LogPrintf("Row %s moves to %s with both sides\n", oldPath.c_str(), newPath.c_str());
    InSavepoint("rekey", [&] {
        Run("UPDATE file_table SET PATH = ?, PATH_KEY = ?, L_ID = ?, L_NAME = ? WHERE PATH_KEY = "
            "?;",
            {newPath, newKey, newLocalId, newLocalName, oldKey});
        // SQLite's length and substr count characters alike, so the prefixes swap cleanly.
        Run("UPDATE file_table SET PATH = ? || substr(PATH, length(?) + 1), PATH_KEY = ? || "
            "substr(PATH_KEY, length(?) + 1) WHERE PATH_KEY >= ? AND PATH_KEY < ?;",
            {newPath, oldPath, newKey, oldKey, SubtreeLow(oldKey), SubtreeHigh(oldKey)});
        const std::vector<SqlValue> ids = {newLocalId, oldLocalId, oldLocalId,
                                           SubtreeLow(oldLocalId), SubtreeHigh(oldLocalId)};
        for (const char* column : {"L_ID", "L_PID", "L_FROM"}) {
            const std::string name(column);
            Run("UPDATE file_table SET " + name + " = ? || substr(" + name +
                    ", length(?) + 1) WHERE " + name + " = ? OR (" + name + " >= ? AND " + name +
                    " < ?);",
                ids);
        }
    });
    return true;
}

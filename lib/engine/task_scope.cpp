/*
 * Turns a task's settings into an SQL condition on its index rows, and repairs a stored index when
 * new settings select rows the old ones left out. The condition is built once for the old settings
 * and once for the new; the difference between the two picks the rows to update. Because the
 * conditions depend on path rules kept in the index itself, those are read first, and the updates
 * then run in one transaction.
 */
#include "engine/task_scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "base/log.h"
#include "base/sqlite.h"
#include "base/throw.h"
#include "storage/file_system.h"

std::string TaskPathCondition(const TaskConf& conf, const FileDB::PathRules& rules) {
    std::string condition = FileDB::BuildPathFilter(conf.mapPathFilter, rules);
    const std::string names = FileDB::BuildNameFilter(conf.setNameFilter, rules);
    if (!names.empty()) condition += " AND NOT (" + names + ") ";
    // In SQL a comparison with NULL is not true, so without the IS NULL parts a row whose type is
    // missing on one side would drop out of the selection.
    const char* const typeTerm =
        " AND (L_TYPE!=%d OR L_TYPE IS NULL) AND (R_TYPE!=%d OR R_TYPE IS NULL) ";
    condition += Sqlite::SqlPrintf(typeTerm, FileInfo::Other, FileInfo::Other);
    if (!conf.bTransGdoc) {
        condition +=
            Sqlite::SqlPrintf(typeTerm, FileInfo::OnlineDocument, FileInfo::OnlineDocument);
    }
    // The limit counts units of 2^20 bytes: 10 becomes 10485760. Above 8796093022207 the shift
    // would overflow, so LLONG_MAX is used; zero or less adds no size condition.
    if (conf.i64SizeLimit > 0) {
        // A limit beyond what 64 bits hold in bytes is no limit in practice.
        const long long bytes =
            conf.i64SizeLimit > (LLONG_MAX >> 20) ? LLONG_MAX : conf.i64SizeLimit << 20;
        condition += Sqlite::SqlPrintf(" AND (L_SIZE <= %lld AND R_SIZE <= %lld ) ", bytes, bytes);
    }
    if (conf.bDownload && conf.bUpload) {
        condition += "AND (L_CHANGED=1 OR R_CHANGED=1) ";
    } else if (conf.bUpload) {
        condition += "AND L_CHANGED=1 ";
        // A local deletion is left unselected here but keeps its flags in the index. Such rows are
        // the held deletions that a later change of settings has to release.
        if (!conf.bDeleteRemote) condition += "AND NOT (L_CHANGED=1 AND L_DELETED=1) ";
    } else if (conf.bDownload) {
        condition += "AND R_CHANGED=1 ";
        if (!conf.bDeleteLocal) condition += "AND NOT (R_CHANGED=1 AND R_DELETED=1) ";
    }
    return condition;
}

std::vector<std::string> HeldDeletionReleases(const std::string& oldCondition,
                                              const std::string& newCondition) {
    if (oldCondition == newCondition) return {};
    const char* const kRelease =
        "UPDATE file_table SET %s_ID=NULL, %s_CHANGED=0, %s_DELETED=0, %s_FROM='', %s_CHANGED=1 "
        "WHERE %s_CHANGED=1 AND %s_DELETED=1 AND %s_ID IS NOT NULL AND %s_DELETED=0 AND PATH_KEY "
        "IN (SELECT PATH_KEY FROM (SELECT *, PATH_KEY || '/' AS PATH_KEY_SLASH FROM file_table) "
        "WHERE (%s) AND NOT (%s));";
    std::vector<std::string> statements;
    // The first pass handles rows deleted on L and live on R, the second the reverse. If
    // upload-only settings start to pass deletions on, a row with L_CHANGED=1 and L_DELETED=1 gets
    // L_CHANGED=0 and R_CHANGED=1, so the file is made again on L instead of being deleted on R.
    // The second pass cannot match that row, as its R_DELETED is 0.
    for (const auto& [gone, live] : {std::pair{"L", "R"}, std::pair{"R", "L"}}) {
        statements.push_back(Sqlite::SqlPrintf(kRelease, gone, gone, gone, gone, live, gone, gone,
                                               live, live, newCondition.c_str(),
                                               oldCondition.c_str()));
    }
    return statements;
}

namespace {

bool HasTable(Sqlite& db, const char* name) {
    return !db.SendQuery("SELECT name FROM sqlite_master WHERE type='table' AND name=%Q;", name)
                .empty();
}

// The rules the index's keys were made under; none for an index in an older layout, which
// the daemon rebuilds with new keys when it next opens it.
std::optional<FileDB::PathRules> RecordedRules(Sqlite& db) {
    // Both tables are checked first because SQLite reports an error for a query on a missing
    // table.
    if (!HasTable(db, "file_table") || !HasTable(db, "db_meta")) return std::nullopt;
    int columns = 0;
    for (SqliteRow& column : db.Query("SELECT name FROM pragma_table_info('file_table');")) {
        if (column["name"] == "PATH_KEY" || column["name"] == "L_FROM") ++columns;
    }
    // Optional values keep a missing entry apart from a stored false: a value of "0" gives rules,
    // no row at all gives none.
    std::optional<bool> nfc;
    std::optional<bool> caseInsensitive;
    for (SqliteRow& row : db.Query(
             "SELECT key, val FROM db_meta WHERE key IN ('nfc_enabled', 'case_insensitive');")) {
        (row["key"] == "nfc_enabled" ? nfc : caseInsensitive) = row["val"] == "1";
    }
    if (columns != 2 || !nfc || !caseInsensitive) return std::nullopt;
    return FileDB::PathRules{*nfc, *caseInsensitive};
}

}  // namespace

void ReleaseStoredHeldDeletions(const std::string& indexPath, const TaskConf& before,
                                const TaskConf& after) {
    // Settings that select the same rows under every set of rules need no look at the index.
    bool bSame = true;
    // The index's rules are unknown until it is opened, so all four combinations are compared.
    for (bool bNfc : {false, true}) {
        for (bool bCaseInsensitive : {false, true}) {
            const FileDB::PathRules rules{bNfc, bCaseInsensitive};
            bSame = bSame && TaskPathCondition(before, rules) == TaskPathCondition(after, rules);
        }
    }
    if (bSame) return;
    struct stat st;
    // Checked before opening, since SQLite by default creates a database file that is missing.
    if (lstat(indexPath.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        THROW_SYSTEM_ERROR_MSG(errno, indexPath);
    }
    Sqlite db(indexPath);
    const std::optional<FileDB::PathRules> rules = RecordedRules(db);
    if (!rules) {
        LogPrintf("Index %s has no current layout; held deletions left\n", indexPath.c_str());
        return;
    }
    const std::vector<std::string> statements =
        HeldDeletionReleases(TaskPathCondition(before, *rules), TaskPathCondition(after, *rules));
    // The conditions may differ under other rules yet be equal under the recorded ones.
    if (statements.empty()) return;
    db.Query("BEGIN;");
    try {
        for (const std::string& statement : statements) db.Query(statement.c_str());
        db.Query("COMMIT;");
    } catch (...) {
        // A failure SQLite already rolled back leaves nothing to roll back: its error counts.
        try {
            db.Query("ROLLBACK;");
        } catch (const std::exception& e) {
            LogPrintf("ROLLBACK failed: %s\n", e.what());
        }
        // Passes on the error that stopped the updates, even if the rollback failed as well.
        throw;
    }
}

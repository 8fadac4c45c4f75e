#include "index/file_db.h"

#include <sqlite3.h>

#include <cstdarg>

#include "base/hashes.h"
#include "base/log.h"
#include "base/throw.h"
#include "index/file_table_rebuild.h"
#include "index/path_rules.h"

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS %s(PATH_KEY \tTEXT PRIMARY KEY NOT NULL,PATH \t\tTEXT NOT "
    "NULL,L_ID \t\tTEXT DEFAULT NULL,L_NAME\t\tTEXT DEFAULT NULL,L_PID\tTEXT DEFAULT "
    "NULL,L_SIZE\t\tINT DEFAULT 0 NOT NULL,L_MTIME\t\tINT\t\tDEFAULT 0 NOT NULL,L_TYPE\t\tINT\t\t"
    "DEFAULT NULL,L_HASH\t\tTEXT\t\tDEFAULT NULL,L_CHANGED\tBOOLEAN\t\tDEFAULT 0 NOT "
    "NULL,L_DELETED\tBOOLEAN\t\tDEFAULT 0 NOT NULL,L_FROM\t\tTEXT\t\tDEFAULT '',R_ID \t\tTEXT "
    "DEFAULT NULL,R_NAME\t\tTEXT DEFAULT NULL,R_PID\tTEXT DEFAULT NULL,R_SIZE\t\tINT DEFAULT 0 "
    "NOT NULL,R_MTIME\t\tINT\t\tDEFAULT 0 NOT NULL,R_TYPE\t\tINT\t\tDEFAULT NULL,R_HASH\t\tTEXT\t\t"
    "DEFAULT NULL,R_CHANGED\tBOOLEAN\t\tDEFAULT 0 NOT NULL,R_DELETED\tBOOLEAN\t\tDEFAULT 0 NOT "
    "NULL,R_FROM\t\tTEXT\t\tDEFAULT '');";

const char* const kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS L_ID_INDEX ON %q ('L_ID');",
    "CREATE INDEX IF NOT EXISTS L_PID_INDEX ON %q ('L_PID');",
    "CREATE INDEX IF NOT EXISTS R_ID_INDEX ON %q ('R_ID');",
    "CREATE INDEX IF NOT EXISTS R_PID_INDEX ON %q ('R_PID');",
    "CREATE INDEX IF NOT EXISTS IDX_UNSYNCED_KEY ON %q ('PATH_KEY') WHERE L_CHANGED = 1 OR "
    "R_CHANGED = 1;",
};

namespace {

// Beyond this many cached statements the cache starts afresh: callers' own selections vary
// with their conditions, and the index's own statements are few.
constexpr size_t kStatementCacheBound = 256;

// The db_meta key of the hash type that L_HASH and R_HASH hold.
const char* const kHashTypeKey = "hash_type";

// The length of a hash of `type` as the index holds it; 0 for a type without one.
size_t HashTextLength(const std::string& type) {
    ContentHash::Kind kind;
    if (!ContentHash::KindOf(type, kind)) return 0;
    return ContentHash(kind).Text().size();
}

const char* Flag(bool value) {
    return value ? "1" : "0";
}

void Bind(sqlite3_stmt* statement, const std::vector<SqlValue>& values) {
    int index = 1;
    for (const SqlValue& value : values) {
        int rc = SQLITE_OK;
        switch (value.kind) {
            case SqlValue::Null:
                rc = sqlite3_bind_null(statement, index);
                break;
            case SqlValue::Integer:
                rc = sqlite3_bind_int64(statement, index, value.i64);
                break;
            case SqlValue::Text:
                // The values outlive the statement's run: bindings are cleared after it.
                rc = sqlite3_bind_text(statement, index, value.str.data(),
                                       static_cast<int>(value.str.size()), SQLITE_STATIC);
                break;
        }
        if (rc != SQLITE_OK) THROW_RUNTIME_ERROR(sqlite3_errstr(rc));
        ++index;
    }
}

SqliteRow ReadRow(sqlite3_stmt* statement) {
    SqliteRow row;
    int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        const unsigned char* text = sqlite3_column_text(statement, i);
        int length = sqlite3_column_bytes(statement, i);
        row[name ? name : std::to_string(i)] =
            text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length))
                 : std::string();
    }
    return row;
}

}  // namespace

FileDB::FileDB(std::string path) : sqliteDB(path) {
    CheckTable("file_table");
    CheckHashType();
    FormatQuery("PRAGMA case_sensitive_like = true;");
    // LIKE was registered anew: statements prepared before must not keep the old one.
    mapStatements.clear();
}

FileDB::~FileDB() {
    // The cached statements are finalised after this: none of them may reach an observer
    // that is gone by then.
    if (fnObserver) ObserveStatements(nullptr);
}

void FileDB::ObserveStatements(std::function<void(sqlite3_stmt*)> observer) {
    Lock guard(mutexDB);
    fnObserver = std::move(observer);
    if (!fnObserver) {
        sqlite3_trace_v2(sqliteDB.GetSqlite(), 0, nullptr, nullptr);
        return;
    }
    sqlite3_trace_v2(
        sqliteDB.GetSqlite(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* context, void* statement, void*) {
            (*static_cast<std::function<void(sqlite3_stmt*)>*>(context))(
                static_cast<sqlite3_stmt*>(statement));
            return 0;
        },
        &fnObserver);
}

void FileDB::Checkpoint(bool bTruncate) {
    Lock lock(mutexDB);
    const int rc = sqlite3_wal_checkpoint_v2(
        sqliteDB.GetSqlite(), nullptr,
        bTruncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        LogPrintf("Checkpoint failed: %s\n", sqlite3_errstr(rc));
    }
}

SqliteResult FileDB::FormatQuery(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqliteText formatted(sqlite3_vmprintf(format, args));
    va_end(args);
    std::string sql = SqliteTextToString(std::move(formatted));
    Lock lock(mutexDB);
    try {
        return sqliteDB.Query(sql.c_str());
    } catch (...) {
        NoteFailure();
        throw;
    }
}

SqliteResult FileDB::BoundQuery(const std::string& sql, const std::vector<SqlValue>& values) {
    return Run(sql, values);
}

std::unique_ptr<std::unique_lock<std::recursive_mutex>> FileDB::GetDBLock() {
    Lock::ClockLock(mutexDB);
    return std::make_unique<std::unique_lock<std::recursive_mutex>>(mutexDB, std::adopt_lock);
}

SqliteResult FileDB::Run(const std::string& sql, const std::vector<SqlValue>& values, bool bCache) {
    // Held by every statement, also by those that the callers run without the index lock:
    // a prepared statement is shared by the task's threads.
    Lock lock(mutexDB);
    try {
        return RunLocked(sql, values, bCache);
    } catch (...) {
        // The statement has been reset by now, which leaves its failure on the connection.
        NoteFailure();
        throw;
    }
}

SqliteResult FileDB::RunLocked(const std::string& sql, const std::vector<SqlValue>& values,
                               bool bCache) {
    SqliteStatement once;
    sqlite3_stmt* statement = nullptr;
    if (bCache) {
        auto it = mapStatements.find(sql);
        if (it == mapStatements.end()) {
            if (mapStatements.size() >= kStatementCacheBound) mapStatements.clear();
            it = mapStatements.emplace(sql, SqlitePrepare(sqliteDB.GetSqlite(), sql, true)).first;
        }
        statement = it->second.get();
    } else {
        once = SqlitePrepare(sqliteDB.GetSqlite(), sql, true);
        statement = once.get();
    }
    struct Resetter {
        sqlite3_stmt* statement;
        ~Resetter() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } resetter{statement};

    Bind(statement, values);
    SqliteResult rows;
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            rows.push_back(ReadRow(statement));
            continue;
        }
        if (rc == SQLITE_DONE) break;
        std::string message = sqlite3_errmsg(sqliteDB.GetSqlite());
        LogPrintf("SQL error: %s\n", message.c_str());
        LogPrintf("%s\n", sql.c_str());
        THROW_RUNTIME_ERROR(message);
    }
    return rows;
}

void FileDB::InSavepoint(const char* name, const std::function<void()>& body) {
    Lock lock(mutexDB);
    FormatQuery("SAVEPOINT %s;", name);
    try {
        body();
    } catch (...) {
        // Some failures (a full disk, an I/O error) roll the whole transaction back and take
        // the savepoint with it: the body's error is the one to report.
        try {
            FormatQuery("ROLLBACK TO %s;", name);
            FormatQuery("RELEASE %s;", name);
        } catch (const std::exception& e) {
            LogPrintf("Savepoint %s already gone: %s\n", name, e.what());
        }
        throw;
    }
    FormatQuery("RELEASE %s;", name);
}

void FileDB::InOneCommit(const std::function<void()>& body) {
    Lock lock(mutexDB);
    sqlite3* db = sqliteDB.GetSqlite();
    if (!sqlite3_get_autocommit(db)) {
        body();
        return;
    }
    // A transaction is never left open past this call: the connection is the task's, and
    // another thread's statements would join it.
    auto commit = [&] {
        if (sqlite3_get_autocommit(db)) return;
        try {
            FormatQuery("COMMIT;");
        } catch (...) {
            if (!sqlite3_get_autocommit(db))
                sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            throw;
        }
    };
    FormatQuery("BEGIN;");
    try {
        body();
    } catch (...) {
        // A full disk or an I/O error may have ended the transaction already; otherwise the
        // statements that ran before the failure are kept. The body's error is the one to
        // report.
        try {
            commit();
        } catch (const std::exception& e) {
            LogPrintf("Commit after a failure failed: %s\n", e.what());
        }
        throw;
    }
    commit();
}

int FileDB::Changes() {
    return sqliteDB.Changes();
}

void FileDB::NoteFailure() {
    const int rc = sqlite3_errcode(sqliteDB.GetSqlite());
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) NoteDamage(sqlite3_errstr(rc));
}

void FileDB::NoteDamage(const std::string& damage) {
    if (damage.empty()) return;
    std::lock_guard<std::mutex> guard(mutexDamage);
    if (strDamage.empty()) strDamage = damage;
}

std::string FileDB::Damage() {
    std::lock_guard<std::mutex> guard(mutexDamage);
    return strDamage;
}

std::string FileDB::MetaValue(const std::string& key) {
    SqliteResult rows = Run("SELECT val FROM db_meta WHERE key=?;", {key});
    return rows.empty() ? std::string() : rows[0]["val"];
}

void FileDB::SetMeta(const std::string& key, const std::string& value) {
    Run("INSERT OR REPLACE INTO db_meta VALUES (?, ?);", {key, value});
}

void FileDB::CreateFileTable(std::string table) {
    LogPrintf("CreateFileTable\n");
    FormatQuery(kCreateTable, table.c_str());
    for (const char* index : kCreateIndexes) FormatQuery(index, table.c_str());
}

bool FileDB::IsTableCurrent(const std::string& table) {
    bool bKey = false;
    bool bMoves = false;
    bool bOldDefault = false;
    for (SqliteRow& column : Run("SELECT name, dflt_value FROM pragma_table_info(?);", {table})) {
        const std::string& name = column["name"];
        if (name == "PATH_KEY") bKey = true;
        if (name == "L_FROM") bMoves = true;
        if ((name == "L_CHANGED" || name == "R_CHANGED") && column["dflt_value"] == "1") {
            bOldDefault = true;
        }
    }
    SqliteResult nfc = Run("SELECT val FROM db_meta WHERE key=?;", {"nfc_enabled"});
    SqliteResult casefold = Run("SELECT val FROM db_meta WHERE key=?;", {"case_insensitive"});
    bool bRules = !nfc.empty() && !casefold.empty() && nfc[0]["val"] == Flag(g_bNeedPathNFC) &&
                  casefold[0]["val"] == Flag(g_bCaseInsensitive);
    return bKey && bMoves && !bOldDefault && bRules;
}

void FileDB::CheckTable(std::string table) {
    FormatQuery("CREATE TABLE IF NOT EXISTS db_meta (key TEXT PRIMARY KEY, val TEXT);");
    SqliteResult tables =
        Run("SELECT name FROM sqlite_master WHERE type='table' AND name=?;", {table});
    if (tables.empty()) {
        // The table, its indexes and the rules it is keyed under land together: a crash in
        // between must not leave a table that the next opening takes for an outdated one.
        InSavepoint("create_file_table", [&] {
            CreateFileTable(table);
            SetMeta("nfc_enabled", Flag(g_bNeedPathNFC));
            SetMeta("case_insensitive", Flag(g_bCaseInsensitive));
        });
        return;
    }
    if (!IsTableCurrent(table)) {
        RebuildFileTable(sqliteDB, table);
        return;
    }
    FormatQuery(
        "CREATE INDEX IF NOT EXISTS IDX_UNSYNCED_KEY ON %q ('PATH_KEY') WHERE L_CHANGED = 1 OR "
        "R_CHANGED = 1;",
        table.c_str());
}

void FileDB::CheckHashType() {
    // A program that is not the daemon, or a daemon before its sign-in, compares nothing.
    if (strHashType.empty()) return;
    const std::string stored = MetaValue(kHashTypeKey);
    if (stored == strHashType) return;
    // An index from before the type was recorded holds the type that was in force when it
    // was written: when every hash has the length of the present type, that is the one (no
    // two types have hashes of one length); otherwise it is another.
    bool bKeep = false;
    if (stored.empty()) {
        const long long length = static_cast<long long>(HashTextLength(strHashType));
        bKeep = Run("SELECT 1 FROM file_table WHERE (L_HASH <> '' AND length(L_HASH) <> ?) OR "
                    "(R_HASH <> '' AND length(R_HASH) <> ?) LIMIT 1;",
                    {length, length})
                    .empty();
    }
    // Hashes of another type would read as new content on every row. Without them the rows
    // are compared by size and time, and each side's next record brings a hash of the
    // present type, as a change of neither side's content.
    InSavepoint("hash_type", [&] {
        if (!bKeep) {
            Run("UPDATE file_table SET L_HASH = NULL, R_HASH = NULL WHERE L_HASH <> '' OR "
                "R_HASH <> '';",
                {});
            LogPrintf("Index hashes of type '%s' dropped for type %s: %d rows\n", stored.c_str(),
                      strHashType.c_str(), Changes());
        }
        SetMeta(kHashTypeKey, strHashType);
    });
}

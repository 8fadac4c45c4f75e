/*
 * Stores log rows in an SQLite table and answers filtered queries on it. Both constructors go
 * through Open, which brings the table up to date and asks for WAL mode before the object is
 * usable. Inserts run through SendQuery, which formats the SQL and repeats it while the database
 * is busy, and then call Trim to enforce the row limit under the same mutex. ListLog and CountLog
 * share FilterText, so the same arguments select the same rows in both.
 */
#include "config/sqlite_log.h"

#include <cstdarg>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"

namespace {

// Counts the first run too: a statement that stays busy runs three times with two pauses between,
// then throws.
constexpr int kAttempts = 3;
constexpr long kRetryPauseMs = 500;

// The INFO filter looks for the user's text itself: LIKE's own wildcards and the escape
// character in it are escaped, so "50%" or "a_b" match only those characters.
std::string EscapeLike(const char* text) {
    std::string escaped;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\' || *p == '%' || *p == '_') escaped += '\\';
        escaped += *p;
    }
    return escaped;
}

// Each fragment must end with a space, because the next "AND " or "ORDER BY" is joined on
// directly: "WHERE TIME >= 5 AND TIME < 9 ".
void AppendCondition(std::string& text, const std::string& fragment) {
    text += text.empty() ? "WHERE " : "AND ";
    text += fragment;
}

}  // namespace

SqliteLog::SqliteLog(std::string path) {
    Open(path, true);
}

SqliteLog::SqliteLog(std::string path, ExistingOnly) {
    Open(path, false);
}

void SqliteLog::Open(const std::string& path, bool bCreate) {
    int rc = bCreate ? SqliteOpenFile(path, &pDB)
                     : sqlite3_open_v2(path.c_str(), &pDB,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open still hands out a handle that must be released.
        sqlite3_close(pDB);
        pDB = nullptr;
        THROW_RUNTIME_ERROR(sqlite3_errstr(rc));
    }
    LogPrintf("sqlite3_open\n");
    // The destructor does not run for an object whose constructor throws, so the handle has to be
    // closed here before the exception goes on.
    try {
        CreateTable();
        // Failure is only logged: the log still works in the journal mode the database already
        // has.
        if (sqlite3_exec(pDB, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            LogPrintf("Set PRAGMA journal_mode=WAL; failed\n");
        }
    } catch (...) {
        Close();
        throw;
    }
}

SqliteLog::~SqliteLog() {
    Close();
}

void SqliteLog::Close() {
    // Makes a repeated call do nothing, such as the destructor's after an explicit Close.
    if (!pDB) return;
    LogPrintf("sqlite3_close\n");
    // SQLite reports busy here while a prepared statement is still open. Statements from
    // Sqlite_Query_Prepare must therefore be released before Close, or this loop keeps waiting.
    while (sqlite3_close(pDB) == SQLITE_BUSY) {
        LogPrintf("close sqlite busy. waiting\n");
        ClockSleepSeconds(1);
    }
    pDB = nullptr;
}

// Handles three states: no table, which is created in full; a table without the MSG column, which
// gets it added with NULL in the existing rows; and a current table, which is left alone.
void SqliteLog::CreateTable() {
    SqliteResult tables =
        SendQuery("SELECT name FROM sqlite_master WHERE type='table' AND name='log';");
    if (tables.empty()) {
        SendQuery(
            "CREATE TABLE log (LID INTEGER PRIMARY KEY AUTOINCREMENT, STATUS TEXT NOT NULL, "
            "TIME INT DEFAULT 0 NOT NULL, EVENT_TYPE TEXT NOT NULL, FILE_TYPE TEXT NOT NULL, "
            "INFO TEXT NOT NULL, MSG TEXT);");
        return;
    }
    SqliteResult columns = SendQuery("PRAGMA table_info( log );");
    for (auto& column : columns) {
        if (column["name"] == "MSG") return;
    }
    SendQuery("ALTER TABLE `log` ADD MSG TEXT;");
}

// `format` follows SQLite's own printf rules: %q doubles single quotes, so "it's" arrives as
// "it''s" inside a quoted literal. A percent sign meant literally has to be written "%%".
SqliteResult SqliteLog::SendQuery(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqliteText formatted(sqlite3_vmprintf(format, args));
    va_end(args);
    std::string sql = SqliteTextToString(std::move(formatted));

    SqliteResult result;
    for (int attempt = 1;; ++attempt) {
        char* error = nullptr;
        int rc = sqlite3_exec(pDB, sql.c_str(), SqliteCollectRow, &result, &error);
        if (rc == SQLITE_OK) return result;
        // Copied before sqlite3_free releases the text, since the exception below still needs it.
        std::string message = error ? error : sqlite3_errmsg(pDB);
        sqlite3_free(error);
        LogPrintf("SQL error: %d %s\n", rc, message.c_str());
        LogPrintf("%s\n", sql.c_str());
        // Only a busy database is worth another try; other errors, such as bad SQL, throw on the
        // first attempt.
        if (rc != SQLITE_BUSY || attempt >= kAttempts) THROW_RUNTIME_ERROR(message);
        LogPrintf("retry %d\n", attempt);
        ClockSleepMilliseconds(kRetryPauseMs);
    }
}

SqliteStatement SqliteLog::Sqlite_Query_Prepare(std::string sql) {
    return SqlitePrepare(pDB, sql, true);
}

std::string SqliteLog::SqlPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqliteText formatted(sqlite3_vmprintf(format, args));
    va_end(args);
    return SqliteTextToString(std::move(formatted));
}

// Takes the mutex again although SetLimit and the inserts already hold it, which is why the mutex
// is recursive. A limit of zero or less means the table may grow without bound.
void SqliteLog::Trim() {
    std::lock_guard<std::recursive_mutex> guard(mutexLog);
    if (iLimit <= 0) return;
    SqliteResult rows = SendQuery("SELECT COUNT(*) FROM log;");
    long count = rows.empty() ? 0 : std::stol(rows[0]["COUNT(*)"]);
    // With LIDs 1 to 12 and a limit of 10, OFFSET 10 skips 12 down to 3 and lands on 2, so rows 1
    // and 2 are deleted and ten remain.
    if (count > iLimit) {
        // Keeps the iLimit highest LIDs, as "LID NOT IN (the newest iLimit)" would, but
        // walks the primary key once instead of probing a list of iLimit ids per row.
        SendQuery(
            "DELETE FROM log WHERE LID <= (SELECT LID FROM log ORDER BY LID DESC LIMIT 1 "
            "OFFSET %d);",
            iLimit);
    }
}

// Trims at once, so a lowered limit takes effect without waiting for the next insert.
void SqliteLog::SetLimit(int limit) {
    std::lock_guard<std::recursive_mutex> guard(mutexLog);
    iLimit = limit;
    Trim();
}

// Leaves MSG out of the column list, so it is NULL in these rows. Insert and trim share one lock,
// so no other thread's insert through this object comes between them.
void SqliteLog::InsertLog(std::string status, long time, std::string event_type,
                          std::string file_type, std::string info) {
    std::lock_guard<std::recursive_mutex> guard(mutexLog);
    SendQuery(
        "INSERT INTO log (STATUS, TIME, EVENT_TYPE, FILE_TYPE, INFO) VALUES ('%q', %ld, '%q', "
        "'%q', '%q');",
        status.c_str(), time, event_type.c_str(), file_type.c_str(), info.c_str());
    Trim();
}

void SqliteLog::InsertLogMsg(std::string status, long time, std::string event_type,
                             std::string file_type, std::string info, std::string msg) {
    std::lock_guard<std::recursive_mutex> guard(mutexLog);
    SendQuery(
        "INSERT INTO log (STATUS, TIME, EVENT_TYPE, FILE_TYPE, INFO, MSG) VALUES ('%q', %ld, "
        "'%q', '%q', '%q', '%q');",
        status.c_str(), time, event_type.c_str(), file_type.c_str(), info.c_str(), msg.c_str());
    Trim();
}

std::string SqliteLog::FilterText(const char* info, long time_from, long time_to,
                                  const char* status, const char* event_type,
                                  const char* file_type) {
    std::string text;
    if (info) {
        // In the format, "%%" gives the LIKE wildcard and %q the escaped text: "a_b" becomes INFO
        // LIKE '%a\_b%' ESCAPE '\'.
        AppendCondition(text,
                        SqlPrintf("INFO LIKE '%%%q%%' ESCAPE '\\' ", EscapeLike(info).c_str()));
    }
    if (time_from != 0) AppendCondition(text, SqlPrintf("TIME >= %ld ", time_from));
    // The end is exclusive, so adjoining ranges such as 100 to 200 and 200 to 300 do not both
    // return a row at 200.
    if (time_to != 0) AppendCondition(text, SqlPrintf("TIME < %ld ", time_to));
    if (status) AppendCondition(text, SqlPrintf("STATUS = '%q' ", status));
    if (event_type) AppendCondition(text, SqlPrintf("EVENT_TYPE = '%q' ", event_type));
    if (file_type) AppendCondition(text, SqlPrintf("FILE_TYPE = '%q' ", file_type));
    return text;
}

SqliteResult SqliteLog::ListLog(const char* info, long time_from, long time_to, const char* status,
                                const char* event_type, const char* file_type, int limit,
                                int offset) {
    std::string text = FilterText(info, time_from, time_to, status, event_type, file_type);
    text += "ORDER BY LID DESC ";
    // Limit 20 with offset 40 gives "LIMIT 20 OFFSET 40 "; limit 0 with offset 40 gives "LIMIT -1
    // OFFSET 40 ".
    if (limit != 0) {
        text += SqlPrintf("LIMIT %d ", limit);
    } else if (offset != 0) {
        // SQLite accepts OFFSET only after LIMIT; -1 pages from the offset without a bound.
        text += "LIMIT -1 ";
    }
    if (offset != 0) text += SqlPrintf("OFFSET %d ", offset);
    // The clauses go in as a %s argument, not as part of the format, so the percent signs of a
    // LIKE filter are not read as format codes.
    return SendQuery("SELECT * FROM log %s ;", text.c_str());
}

// Steps a prepared statement itself and does not pass through SendQuery's retry loop, so a step
// that fails as busy throws without another try here.
long SqliteLog::CountLog(const char* info, long time_from, long time_to, const char* status,
                         const char* event_type, const char* file_type) {
    std::lock_guard<std::recursive_mutex> guard(mutexLog);
    SqliteStatement statement =
        Sqlite_Query_Prepare("SELECT COUNT(*) FROM log " +
                             FilterText(info, time_from, time_to, status, event_type, file_type));
    const int rc = sqlite3_step(statement.get());
    // SQLite's own text for a failed step ("database is locked" when busy), so that callers
    // can tell a busy database from one that answered nothing.
    if (rc != SQLITE_ROW)
        THROW_RUNTIME_ERROR(rc == SQLITE_DONE ? "sqlite3_step" : sqlite3_errstr(rc));
    return static_cast<long>(sqlite3_column_int64(statement.get(), 0));
}

void SqliteLog::CleanLog(long lid) {
    std::lock_guard<std::recursive_mutex> guard(mutexLog);
    // AUTOINCREMENT hands out LIDs from 1 upwards, which leaves 0 free to mean the whole table.
    // Numbering goes on from the highest LID used even after a full clear.
    std::string text = lid != 0 ? SqlPrintf("WHERE LID = %ld ", lid) : std::string();
    SendQuery("DELETE FROM log %s;", text.c_str());
}

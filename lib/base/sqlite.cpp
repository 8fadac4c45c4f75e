#include "base/sqlite.h"

#include <cstdarg>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "base/throw.h"

SqliteRow SqliteRowFromColumns(int count, char** values, char** names) {
    SqliteRow row;
    for (int i = 0; i < count; ++i) {
        try {
            std::string name = names && names[i] ? names[i] : std::to_string(i);
            row[name] = values && values[i] ? values[i] : "";
        } catch (const std::exception& e) {
            LogPrintf("exception SetTable %s\n", e.what());
        }
    }
    return row;
}

std::string SqliteTextToString(SqliteText text) {
    if (!text) THROW_RUNTIME_ERROR("sqlite3_vmprintf");
    return text.get();
}

int SqliteCollectRow(void* context, int count, char** values, char** names) {
    auto* result = static_cast<SqliteResult*>(context);
    try {
        result->push_back(SqliteRowFromColumns(count, values, names));
    } catch (const std::exception& e) {
        LogPrintf("exception SetTable %s\n", e.what());
    }
    return 0;
}

namespace {

struct RowHandler {
    std::function<int(std::map<std::string, std::string>&)>& fn;
    std::exception_ptr error;
};

// An exception must not unwind through SQLite's C frames: it stops the statement here and
// is raised again once sqlite3_exec has returned.
int HandRow(void* context, int count, char** values, char** names) {
    auto* handler = static_cast<RowHandler*>(context);
    try {
        SqliteRow row = SqliteRowFromColumns(count, values, names);
        handler->fn(row);
    } catch (...) {
        handler->error = std::current_exception();
        return 1;
    }
    return 0;
}

}  // namespace

Sqlite::Sqlite(std::string path) {
    int rc = sqlite3_open(path.c_str(), &pDB);
    if (rc != SQLITE_OK) {
        std::string message = pDB ? sqlite3_errmsg(pDB) : sqlite3_errstr(rc);
        // A failed open still hands out a handle that must be released.
        sqlite3_close(pDB);
        pDB = nullptr;
        LogPrintf("sqlite3_open failed %s\n", message.c_str());
        THROW_RUNTIME_ERROR(message);
    }
    if (sqlite3_exec(pDB, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogPrintf("Set PRAGMA journal_mode=WAL; failed\n");
    }
}

Sqlite::~Sqlite() {
    if (!pDB) return;
    while (sqlite3_close(pDB) == SQLITE_BUSY) {
        LogPrintf("close sqlite busy. waiting");
        ClockSleepSeconds(1);
    }
    pDB = nullptr;
}

void Sqlite::Exec(const char* sql, int (*callback)(void*, int, char**, char**), void* context) {
    char* error = nullptr;
    if (sqlite3_exec(pDB, sql, callback, context, &error) == SQLITE_OK) return;
    std::string message = error ? error : sqlite3_errmsg(pDB);
    sqlite3_free(error);
    LogPrintf("SQL error: %s\n", message.c_str());
    LogPrintf("%s\n", sql);
    THROW_RUNTIME_ERROR(message);
}

SqliteResult Sqlite::Query(const char* sql) {
    SqliteResult result;
    Exec(sql, SqliteCollectRow, &result);
    return result;
}

SqliteResult Sqlite::SendQuery(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqliteText formatted(sqlite3_vmprintf(format, args));
    va_end(args);
    std::string sql = SqliteTextToString(std::move(formatted));
    return Query(sql.c_str());
}

void Sqlite::SendQueryEachRow(std::function<int(std::map<std::string, std::string>&)> fn,
                              const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqliteText formatted(sqlite3_vmprintf(format, args));
    va_end(args);
    std::string sql = SqliteTextToString(std::move(formatted));
    RowHandler handler{fn, nullptr};
    try {
        Exec(sql.c_str(), HandRow, &handler);
    } catch (...) {
        if (handler.error) std::rethrow_exception(handler.error);
        throw;
    }
}

SqliteStatement Sqlite::Sqlite_Query_Prepare(std::string sql) {
    sqlite3_stmt* statement = nullptr;
    int rc =
        sqlite3_prepare_v2(pDB, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    SqliteStatement holder(statement);
    if (rc != SQLITE_OK) THROW_RUNTIME_ERROR(sqlite3_errstr(rc));
    return holder;
}

int Sqlite::Changes() {
    return sqlite3_changes(pDB);
}

std::string Sqlite::SqlPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqliteText formatted(sqlite3_vmprintf(format, args));
    va_end(args);
    std::string text = SqliteTextToString(std::move(formatted));
    return text;
}

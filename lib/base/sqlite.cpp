#include "base/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <exception>

#include "base/autofd.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/settings_mode.h"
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

SqliteStatement SqlitePrepare(sqlite3* db, const std::string& sql, bool bLogFailure) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    SqliteStatement holder(statement);
    if (rc != SQLITE_OK) {
        if (bLogFailure) {
            LogPrintf("SQL error: %d %s\n", rc, sqlite3_errstr(rc));
            LogPrintf("%s\n", sql.c_str());
        }
        THROW_RUNTIME_ERROR(sqlite3_errstr(rc));
    }
    return holder;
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

// Creates the missing database file, readable by its owner alone (SQLite gives its journals
// the same mode): the databases hold a user's file names and sync state. Root gives the file
// to the owner of a folder that belongs to another user. Only a folder reached without any
// link is used (its descriptor's own path is the path given), and the file is made there
// with O_EXCL|O_NOFOLLOW, so nothing is created or handed over through a link. Anything
// unusual leaves the open to SQLite, which reports it.
void CreatePrivateFile(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folderPath = path.substr(0, slash);
    AutoFD folder(open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) return;
    char real[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(folder.fd);
    ssize_t length = readlink(self.c_str(), real, sizeof(real));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(real) ||
        std::string(real, static_cast<size_t>(length)) != folderPath) {
        return;
    }
    struct stat owner;
    if (fstat(folder.fd, &owner) != 0) return;
    AutoFD file(openat(folder.fd, path.c_str() + slash + 1,
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSettingsFileMode));
    if (file.fd < 0) return;  // there already (or not makeable: SQLite's open says why)
    if (geteuid() != 0 || owner.st_uid == 0) return;
    if (fchown(file.fd, owner.st_uid, owner.st_gid) != 0) {
        // Never leave root's empty file where the user's processes could not write it.
        unlinkat(folder.fd, path.c_str() + slash + 1, 0);
    }
}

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

int SqliteOpenFile(const std::string& path, sqlite3** db) {
    CreatePrivateFile(path);
    return sqlite3_open_v2(path.c_str(), db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
}

Sqlite::Sqlite(std::string path) {
    int rc = SqliteOpenFile(path, &pDB);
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
    return SqlitePrepare(pDB, sql, false);
}

int Sqlite::Changes() {
    return sqlite3_changes(pDB);
}

std::string Sqlite::SqlPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SqliteText formatted(sqlite3_vmprintf(format, args));
    va_end(args);
    return SqliteTextToString(std::move(formatted));
}

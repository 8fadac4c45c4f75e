#pragma once
// Sqlite: one SQLite connection in write-ahead-log mode, queried with SQLite's own printf
// (so "%q" quoting is available) and answering rows as maps from column name to text.

#include <sqlite3.h>

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct SqliteStatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
// A prepared statement, finalised when the holder goes. Holders must go before their
// connection: closing waits for them.
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalize>;

using SqliteRow = std::map<std::string, std::string>;
using SqliteResult = std::vector<SqliteRow>;

// The one way a row becomes a map, shared by every SQLite user of the library: a column
// without a name is keyed by its index, NULL reads as the empty string, and a later column
// of the same name replaces an earlier one.
SqliteRow SqliteRowFromColumns(int count, char** values, char** names);

struct SqliteFree {
    void operator()(char* text) const { sqlite3_free(text); }
};
// A text of SQLite's printf (sqlite3_vmprintf): "%q" doubles single quotes, the format
// supplies the quotes. Callers format between va_start and va_end and convert afterwards.
using SqliteText = std::unique_ptr<char, SqliteFree>;
// The formatted text; raises when SQLite had no memory for it (a null text).
std::string SqliteTextToString(SqliteText text);

// Prepares `sql` on `db`; raises SQLite's text for a failure, after logging the failure and
// the statement when `bLogFailure` is set.
SqliteStatement SqlitePrepare(sqlite3* db, const std::string& sql, bool bLogFailure);

// The sqlite3_exec row callback that appends each row to the SqliteResult it is given.
int SqliteCollectRow(void* result, int count, char** values, char** names);

// sqlite3_open_v2 of a database file for reading and writing, created when missing, never
// through a symbolic link anywhere in the path: these files lie in users' folders, and root
// opens them too. A file that root creates in a folder owned by another user is made for
// that user on its descriptor first, so the user's own processes can still write it (SQLite
// gives the "-wal" and "-shm" files the database file's owner). Returns SQLite's result code.
int SqliteOpenFile(const std::string& path, sqlite3** db);

class Sqlite {
  public:
    explicit Sqlite(std::string path);
    ~Sqlite();
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    SqliteResult Query(const char* sql);
    SqliteResult SendQuery(const char* format, ...);
    void SendQueryEachRow(std::function<int(std::map<std::string, std::string>&)> fn,
                          const char* format, ...);
    SqliteStatement Sqlite_Query_Prepare(std::string sql);
    int Changes();
    static std::string SqlPrintf(const char* format, ...);
    sqlite3* GetSqlite() { return pDB; }

  private:
    void Exec(const char* sql, int (*callback)(void*, int, char**, char**), void* context);

    sqlite3* pDB = nullptr;
};

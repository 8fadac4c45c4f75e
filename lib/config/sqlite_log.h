#pragma once
// SqliteLog: a connection's event log "log.sqlite", one row per finished or abandoned
// operation, kept under a row limit and shared with other processes through SQLite's
// locking; statements that find the database busy are tried again briefly.

#include <sqlite3.h>

#include <mutex>
#include <string>

#include "base/sqlite.h"

class SqliteLog {
  public:
    explicit SqliteLog(std::string path);
    // Opens only a database that is already there: nothing is created at `path`, and a
    // missing file fails like any other open.
    struct ExistingOnly {};
    SqliteLog(std::string path, ExistingOnly);
    ~SqliteLog();
    SqliteLog(const SqliteLog&) = delete;
    SqliteLog& operator=(const SqliteLog&) = delete;

    void Close();
    void SetLimit(int limit);
    void InsertLog(std::string status, long time, std::string event_type, std::string file_type,
                   std::string info);
    void InsertLogMsg(std::string status, long time, std::string event_type, std::string file_type,
                      std::string info, std::string msg);
    // A null text or a time of 0 adds no condition; a limit or offset of 0 no paging.
    SqliteResult ListLog(const char* info, long time_from, long time_to, const char* status,
                         const char* event_type, const char* file_type, int limit, int offset);
    long CountLog(const char* info, long time_from, long time_to, const char* status,
                  const char* event_type, const char* file_type);
    // 0 clears the whole table.
    void CleanLog(long lid);

    SqliteResult SendQuery(const char* format, ...);
    SqliteStatement Sqlite_Query_Prepare(std::string sql);
    static std::string SqlPrintf(const char* format, ...);
    void CreateTable();

  private:
    void Open(const std::string& path, bool bCreate);
    void Trim();
    static std::string FilterText(const char* info, long time_from, long time_to,
                                  const char* status, const char* event_type,
                                  const char* file_type);

    sqlite3* pDB = nullptr;
    int iLimit = 0;
    std::recursive_mutex mutexLog;
};

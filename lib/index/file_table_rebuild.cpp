#include "index/file_table_rebuild.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "base/throw.h"
#include "index/file_db.h"
#include "index/path_rules.h"

namespace {

// Where an old layout keeps what the copy looks at; -1 where it has no such column.
struct Layout {
    int path;
    int localType;
    int remoteType;
};

// Told apart by width alone: the older layouts only lack columns. A width that is none of
// them binds no copied column, so its first row fails the insert and the rebuild with it.
Layout LayoutOf(int width) {
    if (width >= 22) return {1, 7, 17};
    if (width == 21) return {0, 6, 16};
    if (width == 19) return {0, 6, 15};
    return {0, -1, -1};
}

void Check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) THROW_RUNTIME_ERROR(sqlite3_errmsg(db));
}

void BindText(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text) {
    Check(db, sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
}

// Every column but the key and the path keeps its value and its SQL type.
void BindCopiedColumns(sqlite3* db, sqlite3_stmt* read, sqlite3_stmt* insert, int width) {
    auto copy = [&](int from, int to) {
        Check(db, sqlite3_bind_value(insert, to, sqlite3_column_value(read, from)));
    };
    if (width >= 22) {
        for (int column = 2; column <= 21; ++column) copy(column, column + 1);
    } else if (width == 21) {
        for (int column = 1; column <= 20; ++column) copy(column, column + 2);
    } else if (width == 19) {
        for (int column = 1; column <= 9; ++column) copy(column, column + 2);
        BindText(db, insert, 12, "");
        for (int column = 10; column <= 18; ++column) copy(column, column + 3);
        BindText(db, insert, 22, "");
    }
}

bool IsFolderColumn(sqlite3_stmt* read, int column) {
    return column >= 0 && sqlite3_column_type(read, column) != SQLITE_NULL &&
           sqlite3_column_int64(read, column) == 1;
}

std::string TextColumn(sqlite3_stmt* read, int column) {
    const unsigned char* text = sqlite3_column_text(read, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(read, column)));
}

SqliteStatement Prepare(sqlite3* db, const std::string& sql, const char* failure) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    SqliteStatement holder(statement);
    if (rc != SQLITE_OK) {
        LogPrintf("SQL error: %s\n", sqlite3_errmsg(db));
        THROW_RUNTIME_ERROR(failure);
    }
    return holder;
}

class RowCopy {
  public:
    RowCopy(sqlite3* db, const std::string& table, const std::string& temp) : pDB(db) {
        // Live rows first and shorter paths first: a folder is placed before its contents,
        // and a live row claims a contested key before a deleted one.
        read = Prepare(
            db,
            "SELECT * FROM " + table + " ORDER BY L_DELETED ASC, R_DELETED ASC, length(PATH) ASC;",
            "Failed to prepare read statement for migration");
        insert = Prepare(
            db, "INSERT INTO " + temp + " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
            "Failed to prepare insert statement for migration");
        iWidth = sqlite3_column_count(read.get());
        layout = LayoutOf(iWidth);
    }

    // Both statements are finalised when the copy goes, on every path, before the caller
    // ends the transaction.
    void Run(const RebuildReadStep& readStep) {
        for (;;) {
            int rc = readStep(read.get());
            if (rc == SQLITE_DONE) return;
            // A failed step is no end of the table: the rows after it would be lost with the
            // old table.
            if (rc != SQLITE_ROW) THROW_RUNTIME_ERROR(sqlite3_errmsg(pDB));
            CopyRow();
        }
    }

  private:
    void CopyRow() {
        const std::string oldPath = TextColumn(read.get(), layout.path);
        const std::string newPath = NewPath(oldPath);
        BindCopiedColumns(pDB, read.get(), insert.get(), iWidth);
        const std::string finalPath = Insert(newPath);
        bool bFolder = IsFolderColumn(read.get(), layout.localType) ||
                       IsFolderColumn(read.get(), layout.remoteType);
        if (bFolder && finalPath != oldPath && oldPath != "/") {
            remaps.emplace_back(oldPath + "/", finalPath + "/");
        }
        sqlite3_reset(insert.get());
        sqlite3_clear_bindings(insert.get());
    }

    // Below a folder that moved, the folder's new path; the latest move of a prefix wins.
    std::string NewPath(const std::string& oldPath) const {
        for (auto it = remaps.rbegin(); it != remaps.rend(); ++it) {
            const std::string& prefix = it->first;
            if (prefix.size() < oldPath.size() && oldPath.compare(0, prefix.size(), prefix) == 0) {
                return it->second + Normalize_Path(oldPath.substr(prefix.size()));
            }
        }
        return Normalize_Path(oldPath);
    }

    // Inserts under `newPath`, or under its conflict names 1, 2, ... while the key is taken.
    std::string Insert(const std::string& newPath) {
        std::string path = newPath;
        for (int n = 1;; ++n) {
            BindText(pDB, insert.get(), 1, Make_Path_Key(path));
            BindText(pDB, insert.get(), 2, path);
            int rc = sqlite3_step(insert.get());
            if (rc == SQLITE_DONE) return path;
            if (rc != SQLITE_CONSTRAINT ||
                sqlite3_extended_errcode(pDB) != SQLITE_CONSTRAINT_PRIMARYKEY || newPath == "/") {
                LogPrintf("SQL error: %s\n", sqlite3_errmsg(pDB));
                THROW_RUNTIME_ERROR("Failed to insert row during migration");
            }
            sqlite3_reset(insert.get());
            path =
                Path_Join(Dirname(newPath), Normalize_Path(GetConflictName(Basename(newPath), n)));
        }
    }

    sqlite3* pDB;
    SqliteStatement read;
    SqliteStatement insert;
    int iWidth = 0;
    Layout layout{};
    // (old folder path + "/", new folder path + "/"), in the order the folders were placed.
    std::vector<std::pair<std::string, std::string>> remaps;
};

const char* Flag(bool value) {
    return value ? "1" : "0";
}

void RollBack(Sqlite& db) {
    // A failure that SQLite answers by rolling back itself (a full disk, an interrupted
    // write) leaves no transaction: the rebuild's own error is the one to report.
    try {
        db.Query("ROLLBACK;");
    } catch (const std::exception& e) {
        LogPrintf("Rollback found no transaction: %s\n", e.what());
    }
}

}  // namespace

void RebuildFileTable(Sqlite& db, const std::string& table, const RebuildReadStep& readStep) {
    LogPrintf("Upgrade Table %s to PATH_KEY schema...\n", table.c_str());
    const std::string temp = table + "_new_temp";
    db.Query("BEGIN TRANSACTION;");
    try {
        std::string create = kCreateTable;
        create.erase(create.find("IF NOT EXISTS "), sizeof("IF NOT EXISTS ") - 1);
        db.SendQuery(create.c_str(), temp.c_str());
        RowCopy(db.GetSqlite(), table, temp).Run(readStep);
        db.SendQuery("DROP TABLE %s;", table.c_str());
        db.SendQuery("ALTER TABLE %s RENAME TO %s;", temp.c_str(), table.c_str());
        for (const char* index : kCreateIndexes) db.SendQuery(index, table.c_str());
        db.SendQuery("INSERT OR REPLACE INTO db_meta VALUES ('nfc_enabled', '%s');",
                     Flag(g_bNeedPathNFC));
        db.SendQuery("INSERT OR REPLACE INTO db_meta VALUES ('case_insensitive', '%s');",
                     Flag(g_bCaseInsensitive));
        db.Query("COMMIT;");
        LogPrintf("Migration succeeded for table %s.\n", table.c_str());
    } catch (const std::exception& e) {
        RollBack(db);
        LogPrintf("Migration failed! Rolled back. Error: %s\n", e.what());
        throw;
    }
}

// Opening an index kept in an older layout or under other path rules: the table is rebuilt
// in the current layout, or, when the rebuild fails, the file stays exactly as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sqlite.h"
#include "index/file_table_rebuild.h"
#include "index_fixture.h"
#include "support/log_capture.h"

namespace {

// 2024-01-01 12:00 UTC: conflict names carry the date "2024-1-1".
constexpr time_t kRebuildDay = 1704110400;

// Reads the wall clock as the rebuild day; sleeps are real. The daemon's transfer queue,
// linked into this program, polls through the clock on its own thread from start-up on, so
// the clock lives as long as the process and only its installation is scoped to a test.
class RebuildDayClock final : public ClockSource {
  public:
    std::chrono::system_clock::time_point WallNow() override {
        return std::chrono::system_clock::from_time_t(kRebuildDay);
    }
    std::chrono::steady_clock::time_point SteadyNow() override {
        return std::chrono::steady_clock::now();
    }
    void SleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

RebuildDayClock& TheRebuildDayClock() {
    static RebuildDayClock clock;
    return clock;
}

const char* const kLocalColumns19 =
    "L_ID TEXT, L_NAME TEXT, L_PID TEXT, L_SIZE INT DEFAULT 0 NOT NULL, L_MTIME INT DEFAULT 0 "
    "NOT NULL, L_TYPE INT, L_HASH TEXT, L_CHANGED BOOLEAN DEFAULT 1 NOT NULL, L_DELETED BOOLEAN "
    "DEFAULT 0 NOT NULL";
const char* const kRemoteColumns19 =
    "R_ID TEXT, R_NAME TEXT, R_PID TEXT, R_SIZE INT DEFAULT 0 NOT NULL, R_MTIME INT DEFAULT 0 "
    "NOT NULL, R_TYPE INT, R_HASH TEXT, R_CHANGED BOOLEAN DEFAULT 1 NOT NULL, R_DELETED BOOLEAN "
    "DEFAULT 0 NOT NULL";

// The old layouts, change flags defaulting to 1. The old key is nullable here only so that
// the shared rows below can be inserted before it is filled in.
std::string OldTable(int width) {
    std::string local = kLocalColumns19;
    std::string remote = kRemoteColumns19;
    if (width >= 21) {
        local += ", L_FROM TEXT DEFAULT ''";
        remote += ", R_FROM TEXT DEFAULT ''";
    }
    std::string key = width == 22 ? "PATH_KEY TEXT PRIMARY KEY, PATH TEXT NOT NULL, "
                                  : "PATH TEXT PRIMARY KEY NOT NULL, ";
    return "CREATE TABLE file_table (" + key + local + ", " + remote + ");";
}

// Rows in every old layout, hashes of the tests' type (MD5); "/Dir" takes the old flag
// defaults.
const char* const kOldRows =
    "INSERT INTO file_table (PATH, L_ID, L_PID, L_TYPE, R_ID, R_TYPE, L_CHANGED, R_CHANGED) "
    "VALUES ('/', '/', NULL, 1, 'root', 1, 0, 0);"
    "INSERT INTO file_table (PATH, L_ID, L_NAME, L_PID, L_SIZE, L_MTIME, L_TYPE, L_HASH, "
    "R_ID, R_NAME, R_PID, R_SIZE, R_MTIME, R_TYPE, R_HASH, R_CHANGED) VALUES ('/Dir/f.txt', "
    "'/Dir/f.txt', 'f.txt', '/Dir', 5, 1600000000, 0, NULL, 'id-f', 'f.txt', 'id-d', 7, "
    "1600000001, 0, '0CC175B9C0F1B6A831C399E269772661', 0);"
    "INSERT INTO file_table (PATH, L_ID, L_TYPE) VALUES ('/Dir', '/Dir', 1);";

const char* const kColumns[] = {
    "PATH_KEY", "PATH",      "L_ID",      "L_NAME",    "L_PID",     "L_SIZE", "L_MTIME", "L_TYPE",
    "L_HASH",   "L_CHANGED", "L_DELETED", "L_FROM",    "R_ID",      "R_NAME", "R_PID",   "R_SIZE",
    "R_MTIME",  "R_TYPE",    "R_HASH",    "R_CHANGED", "R_DELETED", "R_FROM"};

// One value as SQL would write it: NULL, a number, or a quoted text.
std::string Quoted(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_NULL:
            return "NULL";
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(statement, column));
        default:
            return "'" +
                   std::string(
                       reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                       static_cast<size_t>(sqlite3_column_bytes(statement, column))) +
                   "'";
    }
}

std::vector<std::string> Lines(Sqlite& db, const std::string& sql) {
    SqliteStatement statement = SqlitePrepare(db.GetSqlite(), sql, true);
    std::vector<std::string> lines;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
            line += (i ? "|" : "") + Quoted(statement.get(), i);
        }
        lines.push_back(line);
    }
    return lines;
}

// Every object of the file with its statement, and every row of every table, values typed.
std::vector<std::string> Dump(const std::string& path) {
    Sqlite db(path);
    std::vector<std::string> dump =
        Lines(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;");
    for (const std::string& table :
         Lines(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;")) {
        std::string name = table.substr(1, table.size() - 2);
        for (std::string& row : Lines(db, "SELECT * FROM " + name + " ORDER BY rowid;")) {
            dump.push_back(name + ": " + row);
        }
    }
    return dump;
}

// The row of `path` in the current layout, every column typed.
std::string RowOf(const std::string& file, const std::string& path) {
    Sqlite db(file);
    std::string select = "SELECT ";
    for (const char* column : kColumns) select += std::string(column) + ",";
    select.back() = ' ';
    std::vector<std::string> rows = Lines(
        db, select + "FROM file_table WHERE PATH = " + Sqlite::SqlPrintf("'%q';", path.c_str()));
    return rows.empty() ? "<none>" : rows[0];
}

// The rows and the recorded rules, whatever the order they were written in.
std::vector<std::string> Content(const std::string& file) {
    Sqlite db(file);
    std::vector<std::string> content = Lines(db, "SELECT * FROM file_table ORDER BY PATH_KEY;");
    for (std::string& row : Lines(db, "SELECT * FROM db_meta ORDER BY key;")) {
        content.push_back(row);
    }
    return content;
}

std::vector<std::string> Paths(const std::string& file) {
    Sqlite db(file);
    return Lines(db, "SELECT PATH, PATH_KEY FROM file_table ORDER BY PATH_KEY;");
}

std::string Meta(const std::string& file, const std::string& key) {
    Sqlite db(file);
    std::vector<std::string> rows =
        Lines(db, Sqlite::SqlPrintf("SELECT val FROM db_meta WHERE key = '%q';", key.c_str()));
    return rows.empty() ? "<none>" : rows[0];
}

std::string NullableSize(std::string create) {
    const std::string notNull = "L_SIZE INT DEFAULT 0 NOT NULL";
    return create.replace(create.find(notNull), notNull.size(), "L_SIZE INT DEFAULT 0");
}

// 20 columns: no layout that was ever written.
std::string WithoutRemoteMoves(std::string create) {
    const std::string moves = ", R_FROM TEXT DEFAULT ''";
    return create.erase(create.find(moves), moves.size());
}

void MakeFile(const std::string& file, const std::string& sql) {
    Sqlite db(file);
    db.Query(sql.c_str());
}

class MigrationTest : public IndexTest {
  protected:
    void SetUp() override {}

    // Opens the index at `file` and answers the opening's error, empty when it opened.
    std::string OpenFails(const std::string& file) {
        try {
            FileDB db(file);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    ScopedClock clock{TheRebuildDayClock()};
};

TEST_F(MigrationTest, OlderLayoutsAreRebuiltWithTheirValuesAndNewKeys) {
    struct Case {
        int width;
        std::string localFrom;  // of /Dir/f.txt after the rebuild
        std::string remoteFrom;
    } cases[] = {{19, "''", "''"}, {21, "'old-f'", "'old-rf'"}, {22, "'old-f'", "'old-rf'"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        TempDir old;
        std::string file = old / "1.sqlite";
        std::string sql = OldTable(c.width) + kOldRows;
        if (c.width >= 21) {
            sql +=
                "UPDATE file_table SET L_FROM = 'old-f', R_FROM = 'old-rf' WHERE L_ID = "
                "'/Dir/f.txt';";
        }
        // A key made under rules long gone must not survive.
        if (c.width == 22) sql += "UPDATE file_table SET PATH_KEY = 'stale:' || PATH;";
        MakeFile(file, sql);
        {
            LogCapture log;
            ASSERT_EQ(OpenFails(file), "");
            EXPECT_NE(log.Text().find("Upgrade Table file_table to PATH_KEY schema...\n"),
                      std::string::npos);
            EXPECT_NE(log.Text().find("Migration succeeded for table file_table.\n"),
                      std::string::npos);
        }

        EXPECT_EQ(RowOf(file, "/"),
                  "'/'|'/'|'/'|NULL|NULL|0|0|1|NULL|0|0|''|'root'|NULL|NULL|0|0|1|NULL|0|0|''");
        EXPECT_EQ(
            RowOf(file, "/Dir/f.txt"),
            "'/Dir/f.txt'|'/Dir/f.txt'|'/Dir/f.txt'|'f.txt'|'/Dir'|5|1600000000|0|NULL|1|0|" +
                c.localFrom +
                "|'id-f'|'f.txt'|'id-d'|7|1600000001|0|'0CC175B9C0F1B6A831C399E269772661'|0|0|" +
                c.remoteFrom);
        // The old defaults' flags stay: those rows were never in step.
        EXPECT_EQ(
            RowOf(file, "/Dir"),
            "'/Dir'|'/Dir'|'/Dir'|NULL|NULL|0|0|1|NULL|1|0|''|NULL|NULL|NULL|0|0|NULL|NULL|1|0|''");

        Sqlite db(file);
        EXPECT_EQ(Lines(db,
                        "SELECT name, dflt_value FROM pragma_table_info('file_table') WHERE "
                        "name LIKE '%CHANGED';"),
                  (std::vector<std::string>{"'L_CHANGED'|'0'", "'R_CHANGED'|'0'"}));
        EXPECT_EQ(Lines(db, "SELECT count(*) FROM pragma_table_info('file_table');"),
                  std::vector<std::string>{"22"});
        EXPECT_EQ(Lines(db,
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                        "'file_table' AND sql IS NOT NULL ORDER BY name;"),
                  (std::vector<std::string>{"'IDX_UNSYNCED_KEY'", "'L_ID_INDEX'", "'L_PID_INDEX'",
                                            "'R_ID_INDEX'", "'R_PID_INDEX'"}));
        EXPECT_EQ(Lines(db, "SELECT name FROM sqlite_master WHERE name LIKE '%temp%';").size(), 0u);
        EXPECT_EQ(Meta(file, "nfc_enabled"), "'0'");
        EXPECT_EQ(Meta(file, "case_insensitive"), "'0'");

        // The next opening finds the table current.
        std::vector<std::string> before = Dump(file);
        LogCapture log;
        ASSERT_EQ(OpenFails(file), "");
        EXPECT_EQ(log.Text().find("Upgrade Table"), std::string::npos);
        EXPECT_EQ(Dump(file), before);
    }
}

TEST_F(MigrationTest, CollidingKeysLeaveTheLiveRowItsNameAndNumberTheOthers) {
    Open();
    // Inserted deleted rows first: the read order, not the table's, decides.
    struct Row {
        const char* path;
        int type;
        int localDeleted;
        int remoteDeleted;
    } rows[] = {
        {"/DOCS", 0, 1, 0},       {"/Docs/x.txt", 0, 0, 1}, {"/Docs", 1, 0, 1},
        {"/docs/y.txt", 0, 0, 0}, {"/docs", 1, 0, 0},
    };
    for (const Row& row : rows) {
        upDB->BoundQuery(
            "INSERT INTO file_table (PATH_KEY, PATH, L_ID, L_TYPE, L_DELETED, R_DELETED) VALUES "
            "(?, ?, ?, ?, ?, ?);",
            {row.path, row.path, row.path, row.type, row.localDeleted, row.remoteDeleted});
    }
    upDB.reset();

    PathRules caseInsensitive(false, true);
    Open();
    EXPECT_EQ(Paths(strPath),
              (std::vector<std::string>{
                  "'/'|'/'",
                  "'/docs'|'/docs'",
                  "'/docs/y.txt'|'/docs/y.txt'",
                  "'/Docs_2024-1-1_conflict (1)'|'/docs_2024-1-1_conflict (1)'",
                  "'/Docs_2024-1-1_conflict (1)/x.txt'|'/docs_2024-1-1_conflict (1)/x.txt'",
                  "'/DOCS_2024-1-1_conflict (2)'|'/docs_2024-1-1_conflict (2)'",
              }));
    // Only the key and the path moved.
    Sqlite db(strPath);
    EXPECT_EQ(Lines(db, "SELECT L_ID FROM file_table WHERE PATH LIKE '%(2)';"),
              std::vector<std::string>{"'/DOCS'"});
    EXPECT_EQ(Lines(db, "SELECT L_ID FROM file_table WHERE PATH LIKE '%x.txt';"),
              std::vector<std::string>{"'/Docs/x.txt'"});
    EXPECT_EQ(Meta(strPath, "case_insensitive"), "'1'");
    // The rebuild writes the rules only: the root the index is bound to stays.
    EXPECT_EQ(Meta(strPath, "local_root"), "'" + dir.Path() + "'");
}

TEST_F(MigrationTest, AFolderThatOnlyChangesByNormalFormTakesItsContentsAlong) {
    const std::string decomposed = "/cafe\xcc\x81";  // "e" and a combining acute accent
    const std::string composed = "/caf\xc3\xa9";
    Open();
    const std::pair<std::string, int> rows[] = {
        {decomposed, 1}, {decomposed + "/sub", 1}, {decomposed + "/sub/f.txt", 0}};
    for (const auto& [path, type] : rows) {
        upDB->BoundQuery(
            "INSERT INTO file_table (PATH_KEY, PATH, R_ID, R_TYPE) VALUES (?, ?, ?, ?);",
            {path, path, "id" + path, type});
    }
    upDB.reset();

    PathRules nfc(true, false);
    Open();
    EXPECT_EQ(Paths(strPath), (std::vector<std::string>{
                                  "'/'|'/'", "'" + composed + "'|'" + composed + "'",
                                  "'" + composed + "/sub'|'" + composed + "/sub'",
                                  "'" + composed + "/sub/f.txt'|'" + composed + "/sub/f.txt'"}));
    Sqlite db(strPath);
    EXPECT_EQ(Lines(db, "SELECT R_ID FROM file_table WHERE PATH LIKE '%f.txt';"),
              std::vector<std::string>{"'id" + decomposed + "/sub/f.txt'"});
}

TEST_F(MigrationTest, MissingRulesRebuildACurrentTableWithoutChangingItsRows) {
    for (const char* missing : {"nfc_enabled", "case_insensitive"}) {
        SCOPED_TRACE(missing);
        Open();
        FakeFileInfo file = LocalEntry("/f", FileInfo::File, 3, 7);
        upDB->UpdateLocalFile(&file, "");
        upDB.reset();
        std::vector<std::string> before = Content(strPath);
        MakeFile(strPath, std::string("DELETE FROM db_meta WHERE key = '") + missing + "';");

        LogCapture log;
        Open();
        EXPECT_NE(log.Text().find("Upgrade Table file_table"), std::string::npos);
        upDB.reset();
        EXPECT_EQ(Content(strPath), before);
    }
}

TEST_F(MigrationTest, ACurrentTableOnlyRegainsItsPartialIndex) {
    Open();
    FakeFileInfo file = LocalEntry("/f", FileInfo::File, 3, 7);
    upDB->UpdateLocalFile(&file, "");
    upDB.reset();
    std::vector<std::string> before = Dump(strPath);
    MakeFile(strPath, "DROP INDEX IDX_UNSYNCED_KEY;");

    LogCapture log;
    Open();
    upDB.reset();
    EXPECT_EQ(log.Text().find("Upgrade Table"), std::string::npos);
    EXPECT_EQ(Dump(strPath), before);
}

TEST_F(MigrationTest, ARowThatCannotBeCopiedLeavesTheFileAsItWas) {
    struct Case {
        const char* what;
        std::string sql;
    } cases[] = {
        // An old layout that allowed what the current one refuses.
        {"a size of NULL, read last",
         "INSERT INTO db_meta VALUES ('local_root', '/srv/a');" + NullableSize(OldTable(21)) +
             kOldRows +
             "CREATE INDEX L_ID_INDEX ON file_table ('L_ID');"
             "INSERT INTO file_table (PATH, L_ID) VALUES ('/Dir/longest name', 'n');"
             "UPDATE file_table SET L_SIZE = NULL WHERE L_ID = 'n';"},
        {"a layout of no known width",
         WithoutRemoteMoves(OldTable(21)) + "INSERT INTO file_table (PATH) VALUES ('/a');"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir old;
        std::string file = old / "1.sqlite";
        // db_meta as the opening leaves it before the rebuild begins.
        MakeFile(file,
                 "CREATE TABLE IF NOT EXISTS db_meta (key TEXT PRIMARY KEY, val TEXT);" + c.sql);
        std::vector<std::string> before = Dump(file);

        LogCapture log;
        EXPECT_EQ(OpenFails(file), "Failed to insert row during migration");
        EXPECT_NE(log.Text().find("Throw Failed to insert row during migration"),
                  std::string::npos);
        EXPECT_NE(log.Text().find("Migration failed! Rolled back. Error: Failed to insert row "
                                  "during migration\n"),
                  std::string::npos);
        EXPECT_EQ(Dump(file), before);
    }
}

TEST_F(MigrationTest, AFailedReadLeavesTheFileAsItWas) {
    for (int k : {0, 2}) {
        SCOPED_TRACE(k);
        TempDir old;
        std::string file = old / "1.sqlite";
        MakeFile(file,
                 "CREATE TABLE db_meta (key TEXT PRIMARY KEY, val TEXT);"
                 "INSERT INTO db_meta VALUES ('local_root', '/srv/a');" +
                     OldTable(21) + kOldRows + "CREATE INDEX L_ID_INDEX ON file_table ('L_ID');");
        std::vector<std::string> before = Dump(file);

        // The step after k rows fails as SQLite fails it, not as the table's end.
        int steps = 0;
        auto failing = [&](sqlite3_stmt* statement) {
            if (steps++ != k) return sqlite3_step(statement);
            sqlite3* db = sqlite3_db_handle(statement);
            sqlite3_progress_handler(
                db, 1, [](void*) { return 1; }, nullptr);
            int rc = sqlite3_step(statement);
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
            return rc;
        };
        LogCapture log;
        {
            Sqlite db(file);
            try {
                RebuildFileTable(db, "file_table", failing);
                ADD_FAILURE() << "rebuilt";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "interrupted");
            }
        }
        EXPECT_EQ(steps, k + 1);
        EXPECT_NE(log.Text().find("Migration failed! Rolled back. Error: interrupted\n"),
                  std::string::npos);
        EXPECT_EQ(Dump(file), before);
        // Nothing was left open or half made: the next opening rebuilds it whole.
        EXPECT_EQ(OpenFails(file), "");
        EXPECT_EQ(Paths(file).size(), 3u);
    }
}

}  // namespace

/*
 * Pins down how the Sqlite wrapper behaves on real database files: opening, text queries, quoting,
 * change counts, errors, row handlers, prepared statements and closing. The fixture gives each
 * test its own temporary folder, and the test opens its connection on a path in it, so no rows
 * carry over between tests. Failures are checked through the exception and, in some tests, through
 * the captured log as well. Where waiting matters, a fake clock lets the test count sleeps or act
 * during one.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A second connection to the same file that holds the write lock while it lives.
class WriteLockHolder {
  public:
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write,
    // and the other connection could still write.
    explicit WriteLockHolder(const std::string& path) : db(path) { db.Query("BEGIN IMMEDIATE;"); }
    void Release() { db.Query("COMMIT;"); }

  private:
    Sqlite db;
};

class SqliteTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Must stay declared after dir, because members are initialised in declaration order and this
    // one is built from dir.
    std::string strPath = dir / "test.db";
};

TEST_F(SqliteTest, OpensInWriteAheadLogMode) {
    Sqlite db(strPath);
    auto rows = db.Query("PRAGMA journal_mode;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["journal_mode"], "wal");
}

TEST_F(SqliteTest, OpenFailureRaisesSqliteMessage) {
    LogCapture log;
    // SQLite creates a missing database file but not a missing folder, so this open has to fail.
    EXPECT_THROW(Sqlite(dir / "missing/test.db"), std::runtime_error);
    EXPECT_NE(log.Text().find("sqlite3_open failed unable to open database file"),
              std::string::npos);
}

TEST_F(SqliteTest, LinksAreRefusedAndRootsNewFileGoesToTheFolderOwner) {
    // The link dangles on purpose: an open that followed it would create elsewhere.db, and the
    // access check below would then find the file.
    ASSERT_EQ(symlink((dir / "elsewhere.db").c_str(), strPath.c_str()), 0);
    // The variable needs a name here: Sqlite(strPath) as a statement would declare a new variable
    // called strPath instead of opening the file.
    EXPECT_THROW(Sqlite db(strPath), std::runtime_error);
    EXPECT_NE(access((dir / "elsewhere.db").c_str(), F_OK), 0);

    // Only root may give a folder to another user; the link checks above have already run by the
    // time the rest is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(mkdir((dir / "user").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "user").c_str(), 65534, 65534), 0);
    {
        // The inner block closes the connection before the owner is read.
        Sqlite db(dir / "user/index.db");
        db.Query("CREATE TABLE t (v INT);");
    }
    struct stat status;
    ASSERT_EQ(stat((dir / "user/index.db").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    // An existing file keeps its owner.
    ASSERT_EQ(chown((dir / "user/index.db").c_str(), 0, 0), 0);
    { Sqlite db(dir / "user/index.db"); }
    ASSERT_EQ(stat((dir / "user/index.db").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(SqliteTest, RowsBecomeMapsOfColumnTexts) {
    Sqlite db(strPath);
    db.Query("CREATE TABLE t (a TEXT, b INT, c REAL);");
    db.Query("INSERT INTO t VALUES (NULL, 7, 1.5); INSERT INTO t VALUES ('', NULL, NULL);");

    auto rows = db.Query("SELECT * FROM t ORDER BY rowid;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (SqliteRow{{"a", ""}, {"b", "7"}, {"c", "1.5"}}));
    // NULL and the empty text cannot be told apart.
    EXPECT_EQ(rows[1], (SqliteRow{{"a", ""}, {"b", ""}, {"c", ""}}));

    auto count = db.Query("SELECT COUNT(*) FROM t;");
    ASSERT_EQ(count.size(), 1u);
    // A column without an alias goes by the text of its expression, so the key is COUNT(*) itself.
    EXPECT_EQ(count[0], (SqliteRow{{"COUNT(*)", "2"}}));

    // Two columns of one name: the later wins.
    auto same = db.Query("SELECT 1 AS x, 2 AS x;");
    EXPECT_EQ(same[0], (SqliteRow{{"x", "2"}}));

    // Both statements of one text run, and their rows share one result.
    auto both = db.Query("SELECT 'one' AS v; SELECT 'two' AS v;");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["v"], "one");
    EXPECT_EQ(both[1]["v"], "two");

    EXPECT_TRUE(db.Query("SELECT * FROM t WHERE b = 99;").empty());
}

TEST_F(SqliteTest, QuotedValuesAreStoredIntact) {
    Sqlite db(strPath);
    db.Query("CREATE TABLE t (name TEXT);");
    const std::string tricky = "it's'); DROP TABLE t; --";
    // %q doubles each single quote but adds none around the value, so the format supplies the
    // outer pair. The value goes in as it''s''); DROP TABLE t; -- and stays one literal.
    db.SendQuery("INSERT INTO t VALUES ('%q');", tricky.c_str());
    auto rows = db.SendQuery("SELECT name FROM t WHERE name = '%q';", tricky.c_str());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], tricky);
    EXPECT_EQ(Sqlite::SqlPrintf("'%q' %d", "a'b", 5), "'a''b' 5");
}

TEST_F(SqliteTest, ChangesCountsRowsOfTheLastWrite) {
    Sqlite db(strPath);
    db.Query("CREATE TABLE t (v INT); INSERT INTO t VALUES (1), (2), (3);");
    db.Query("UPDATE t SET v = v + 10 WHERE v < 3;");
    // Only 1 and 2 are below 3, so two of the three rows change.
    EXPECT_EQ(db.Changes(), 2);
    db.Query("UPDATE t SET v = 0 WHERE v = 99;");
    // An update that matches nothing sets the count to 0 rather than leaving the earlier 2.
    EXPECT_EQ(db.Changes(), 0);
}

TEST_F(SqliteTest, SqlErrorRaisesAndLogsTheText) {
    Sqlite db(strPath);
    LogCapture log;
    try {
        db.Query("SELECT * FROM nowhere;");
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no such table: nowhere");
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("SQL error: no such table: nowhere\n"), std::string::npos);
    EXPECT_NE(text.find("SELECT * FROM nowhere;\n"), std::string::npos);
}

TEST_F(SqliteTest, LockedDatabaseFailsAtOnce) {
    FakeClock clock;
    Sqlite db(strPath);
    // The table has to exist before the second connection takes the lock, since creating it is a
    // write too.
    db.Query("CREATE TABLE t (v INT);");
    WriteLockHolder other(strPath);
    try {
        db.Query("INSERT INTO t VALUES (1);");
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
    // No sleep on the clock means the error came without a wait and retry.
    EXPECT_EQ(clock.SleepCount(), 0);
    // Readers are not held up by the writer.
    EXPECT_TRUE(db.Query("SELECT * FROM t;").empty());
    other.Release();
    // Passes only because Release ended the other transaction; an exception here would fail the
    // test.
    db.Query("INSERT INTO t VALUES (1);");
}

TEST_F(SqliteTest, EachRowReachesTheHandlerWhateverItReturns) {
    Sqlite db(strPath);
    db.Query("CREATE TABLE t (v INT); INSERT INTO t VALUES (1), (2), (3);");
    std::vector<std::string> seen;
    db.SendQueryEachRow(
        [&](std::map<std::string, std::string>& row) {
            seen.push_back(row["v"]);
            // A non-zero return would stop sqlite3_exec after the first row; here all three rows
            // must still arrive.
            return 1;
        },
        "SELECT v FROM t WHERE v >= %d ORDER BY v;", 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));

    // An exception of the handler reaches the caller instead of unwinding through SQLite.
    EXPECT_THROW(
        db.SendQueryEachRow(
            [](std::map<std::string, std::string>&) -> int { throw std::logic_error("handler"); },
            "SELECT v FROM t;"),
        std::logic_error);
}

TEST_F(SqliteTest, PreparedStatementsAndTheirFailures) {
    Sqlite db(strPath);
    db.Query("CREATE TABLE t (v TEXT);");
    {
        // Only the first statement of the text is prepared.
        SqliteStatement insert = db.Sqlite_Query_Prepare("INSERT INTO t VALUES (?); DROP TABLE t;");
        // Parameters count from 1, -1 means the text runs to its terminator, and SQLITE_TRANSIENT
        // makes SQLite take its own copy.
        sqlite3_bind_text(insert.get(), 1, "x", -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
    }
    // One row shows that the insert ran and that the table was not dropped.
    EXPECT_EQ(db.Query("SELECT v FROM t;").size(), 1u);
    try {
        db.Sqlite_Query_Prepare("SELEC nothing");
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        // A failed prepare carries the general text of the error code, unlike Query, whose message
        // names the missing table.
        EXPECT_STREQ(e.what(), sqlite3_errstr(SQLITE_ERROR));
    }
}

TEST_F(SqliteTest, CloseWaitsForOpenStatements) {
    FakeClock clock;
    LogCapture log;
    auto db = std::make_unique<Sqlite>(strPath);
    SqliteStatement statement = db->Sqlite_Query_Prepare("SELECT 1;");
    // The first sleep frees the statement that keeps the connection busy, so the next attempt to
    // close succeeds. That is why exactly one sleep of one second is expected below.
    clock.SetSleepHook([&](std::chrono::nanoseconds) { statement.reset(); });
    db.reset();
    EXPECT_EQ(clock.SleepCount(), 1);
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(1));
    EXPECT_NE(log.Text().find("close sqlite busy. waiting"), std::string::npos);
}

}  // namespace

#include "config/sqlite_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "base/sqlite.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

class SqliteLogTest : public ::testing::Test {
  protected:
    std::vector<std::string> Infos(const SqliteResult& rows) {
        std::vector<std::string> infos;
        for (auto row : rows) infos.push_back(row["INFO"]);
        return infos;
    }

    FakeClock clock;
    TempDir dir;
    std::string strPath = dir / "log.sqlite";
};

TEST_F(SqliteLogTest, InsertsAndListsNewestFirst) {
    SqliteLog log(strPath);
    log.InsertLog("done", 100, "upload", "file", "/a/one.txt");
    log.InsertLogMsg("failed", 200, "download", "folder", "/it's here", "quota 'full'");

    SqliteResult rows = log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (SqliteRow{{"LID", "2"},
                                  {"STATUS", "failed"},
                                  {"TIME", "200"},
                                  {"EVENT_TYPE", "download"},
                                  {"FILE_TYPE", "folder"},
                                  {"INFO", "/it's here"},
                                  {"MSG", "quota 'full'"}}));
    EXPECT_EQ(rows[1]["LID"], "1");
    EXPECT_EQ(rows[1]["MSG"], "");  // NULL: added without a message
    EXPECT_EQ(rows[1]["INFO"], "/a/one.txt");

    // The file outlives the object and is in write-ahead-log mode.
    log.Close();
    Sqlite raw(strPath);
    EXPECT_EQ(raw.Query("PRAGMA journal_mode;")[0]["journal_mode"], "wal");
    EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM log;")[0]["COUNT(*)"], "2");
}

TEST_F(SqliteLogTest, RowLimitKeepsTheNewestRows) {
    SqliteLog log(strPath);
    for (int i = 1; i <= 5; ++i)
        log.InsertLog("done", i, "upload", "file", "/f" + std::to_string(i));
    EXPECT_EQ(log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 5);  // limit 0: no trim

    log.SetLimit(3);  // lowering trims at once
    EXPECT_EQ(Infos(log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0)),
              (std::vector<std::string>{"/f5", "/f4", "/f3"}));

    log.InsertLogMsg("failed", 6, "upload", "file", "/f6", "boom");
    EXPECT_EQ(Infos(log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0)),
              (std::vector<std::string>{"/f6", "/f5", "/f4"}));

    log.SetLimit(10);  // raising deletes nothing
    EXPECT_EQ(log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 3);
    log.InsertLog("done", 7, "upload", "file", "/f7");
    EXPECT_EQ(log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 4);

    // LIDs are never reused, also after trimming.
    EXPECT_EQ(log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 1, 0)[0]["LID"], "7");
}

TEST_F(SqliteLogTest, OldTableGainsMessageColumn) {
    {
        Sqlite old(strPath);
        old.Query(
            "CREATE TABLE log (LID INTEGER PRIMARY KEY AUTOINCREMENT, STATUS TEXT NOT NULL, "
            "TIME INT DEFAULT 0 NOT NULL, EVENT_TYPE TEXT NOT NULL, FILE_TYPE TEXT NOT NULL, "
            "INFO TEXT NOT NULL);"
            "INSERT INTO log (STATUS, TIME, EVENT_TYPE, FILE_TYPE, INFO) "
            "VALUES ('done', 5, 'delete', 'file', '/old');");
    }
    SqliteLog log(strPath);
    log.InsertLogMsg("failed", 6, "move", "file", "/new", "why");
    SqliteResult rows = log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["MSG"], "why");
    EXPECT_EQ(rows[1]["INFO"], "/old");
    ASSERT_EQ(rows[1].count("MSG"), 1u);
    EXPECT_EQ(rows[1]["MSG"], "");
    log.Close();

    // A second open finds the column and leaves the table alone.
    SqliteLog again(strPath);
    EXPECT_EQ(again.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 2);
}

TEST_F(SqliteLogTest, OpenFailuresRaise) {
    EXPECT_THROW(SqliteLog(dir / "missing/log.sqlite"), std::runtime_error);
    // A file that is not a database fails in the schema step; the connection is closed.
    WriteTextFile(strPath, std::string(4096, 'x'));
    try {
        SqliteLog log(strPath);
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "file is not a database");
    }
}

// Root (the web API program) may open a user's event log before the user's daemon ever has:
// a link planted in the user's folder is never followed, and a file root creates there
// belongs to the folder's owner, so the daemon running as that user can still write it.
TEST_F(SqliteLogTest, LinksAreRefusedAndRootsNewFileGoesToTheFolderOwner) {
    ASSERT_EQ(symlink((dir / "elsewhere.sqlite").c_str(), strPath.c_str()), 0);
    EXPECT_THROW(SqliteLog log(strPath), std::runtime_error);
    EXPECT_NE(access((dir / "elsewhere.sqlite").c_str(), F_OK), 0);

    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
    EXPECT_THROW(SqliteLog log(dir / "linked/log.sqlite"), std::runtime_error);
    EXPECT_NE(access((dir / "real/log.sqlite").c_str(), F_OK), 0);

    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(mkdir((dir / "user").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "user").c_str(), 65534, 65534), 0);
    {
        SqliteLog log(dir / "user/log.sqlite");
        log.InsertLog("done", 1, "upload", "file", "/a");
    }
    struct stat status;
    ASSERT_EQ(stat((dir / "user/log.sqlite").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// The log names the user's files: a new one, and its journal, are the owner's alone.
TEST_F(SqliteLogTest, ANewLogIsTheOwnersAlone) {
    {
        SqliteLog log(strPath);
        log.InsertLog("done", 1, "upload", "file", "/a");
        struct stat status;
        ASSERT_EQ(stat((strPath + "-wal").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    struct stat status;
    ASSERT_EQ(stat(strPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

struct FilterCase {
    const char* name;
    const char* info;
    long time_from;
    long time_to;
    const char* status;
    const char* event_type;
    const char* file_type;
    std::vector<std::string> expected;  // INFO of the rows, newest first
};

TEST_F(SqliteLogTest, FiltersListAndCountAlike) {
    SqliteLog log(strPath);
    log.InsertLog("done", 100, "upload", "file", "/Docs/Report.txt");
    log.InsertLog("failed", 200, "download", "file", "/docs/50%_off.pdf");
    log.InsertLog("done", 300, "delete", "folder", "/docs/a_b");
    log.InsertLog("done", 400, "move", "file", "/docs/axb");
    log.InsertLogMsg("failed", 500, "upload", "folder", "/it's", "denied");

    const std::vector<FilterCase> cases = {
        {"no filter",
         nullptr,
         0,
         0,
         nullptr,
         nullptr,
         nullptr,
         {"/it's", "/docs/axb", "/docs/a_b", "/docs/50%_off.pdf", "/Docs/Report.txt"}},
        {"info substring, any ASCII case",
         "DOCS/",
         0,
         0,
         nullptr,
         nullptr,
         nullptr,
         {"/docs/axb", "/docs/a_b", "/docs/50%_off.pdf", "/Docs/Report.txt"}},
        {"underscore matches itself only", "a_b", 0, 0, nullptr, nullptr, nullptr, {"/docs/a_b"}},
        {"percent matches itself only",
         "50%_",
         0,
         0,
         nullptr,
         nullptr,
         nullptr,
         {"/docs/50%_off.pdf"}},
        {"lone percent", "%", 0, 0, nullptr, nullptr, nullptr, {"/docs/50%_off.pdf"}},
        {"quote in info", "it's", 0, 0, nullptr, nullptr, nullptr, {"/it's"}},
        {"empty info matches all",
         "",
         0,
         0,
         nullptr,
         nullptr,
         nullptr,
         {"/it's", "/docs/axb", "/docs/a_b", "/docs/50%_off.pdf", "/Docs/Report.txt"}},
        {"time window",
         nullptr,
         200,
         400,
         nullptr,
         nullptr,
         nullptr,
         {"/docs/a_b", "/docs/50%_off.pdf"}},
        {"time from only", nullptr, 400, 0, nullptr, nullptr, nullptr, {"/it's", "/docs/axb"}},
        {"time to only", nullptr, 0, 200, nullptr, nullptr, nullptr, {"/Docs/Report.txt"}},
        {"status", nullptr, 0, 0, "failed", nullptr, nullptr, {"/it's", "/docs/50%_off.pdf"}},
        {"empty status matches none", nullptr, 0, 0, "", nullptr, nullptr, {}},
        {"status with a quote", nullptr, 0, 0, "done' OR '1'='1", nullptr, nullptr, {}},
        {"event type", nullptr, 0, 0, nullptr, "upload", nullptr, {"/it's", "/Docs/Report.txt"}},
        {"file type", nullptr, 0, 0, nullptr, nullptr, "folder", {"/it's", "/docs/a_b"}},
        {"all together", "docs", 100, 500, "done", "delete", "folder", {"/docs/a_b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteResult rows =
            log.ListLog(c.info, c.time_from, c.time_to, c.status, c.event_type, c.file_type, 0, 0);
        EXPECT_EQ(Infos(rows), c.expected);
        EXPECT_EQ(log.CountLog(c.info, c.time_from, c.time_to, c.status, c.event_type, c.file_type),
                  static_cast<long>(c.expected.size()));
    }
}

TEST_F(SqliteLogTest, PagesNewestFirst) {
    SqliteLog log(strPath);
    for (int i = 1; i <= 5; ++i)
        log.InsertLog("done", i, "upload", "file", "/f" + std::to_string(i));
    auto page = [&](int limit, int offset) {
        return Infos(log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, limit, offset));
    };
    EXPECT_EQ(page(2, 0), (std::vector<std::string>{"/f5", "/f4"}));
    EXPECT_EQ(page(2, 2), (std::vector<std::string>{"/f3", "/f2"}));
    EXPECT_EQ(page(2, 4), (std::vector<std::string>{"/f1"}));
    // An offset without a limit pages to the end.
    EXPECT_EQ(page(0, 3), (std::vector<std::string>{"/f2", "/f1"}));
}

TEST_F(SqliteLogTest, CleansOneRowOrAll) {
    SqliteLog log(strPath);
    for (int i = 1; i <= 3; ++i)
        log.InsertLog("done", i, "upload", "file", "/f" + std::to_string(i));
    log.CleanLog(2);
    EXPECT_EQ(Infos(log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0)),
              (std::vector<std::string>{"/f3", "/f1"}));
    log.CleanLog(42);  // no such row: nothing changes, nothing raised
    EXPECT_EQ(log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 2);
    log.CleanLog(0);
    EXPECT_EQ(log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(SqliteLogTest, BusyDatabaseIsTriedThreeTimes) {
    SqliteLog log(strPath);
    log.InsertLog("done", 1, "upload", "file", "/first");
    std::optional<Sqlite> other(std::in_place, strPath);
    other->Query("BEGIN IMMEDIATE;");

    LogCapture capture;
    try {
        log.InsertLog("done", 2, "upload", "file", "/second");
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
    EXPECT_EQ(clock.SleepCount(), 2);
    EXPECT_EQ(clock.TotalSlept(), std::chrono::milliseconds(1000));
    std::string text = capture.Text();
    EXPECT_NE(text.find("SQL error: 5 database is locked\n"), std::string::npos);
    EXPECT_NE(text.find("retry 1\n"), std::string::npos);
    EXPECT_NE(text.find("retry 2\n"), std::string::npos);
    EXPECT_EQ(text.find("retry 3"), std::string::npos);

    // Readers are not blocked by the writer, and counting needs no retry.
    EXPECT_EQ(log.CountLog(nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0).size(), 1u);

    // When the other side lets go during the pause, the next attempt goes through.
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (other) {
            other->Query("COMMIT;");
            other.reset();
        }
    });
    int before = clock.SleepCount();
    log.InsertLog("done", 3, "upload", "file", "/third");
    EXPECT_EQ(clock.SleepCount() - before, 1);
    EXPECT_EQ(Infos(log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0)),
              (std::vector<std::string>{"/third", "/first"}));
}

TEST_F(SqliteLogTest, OtherErrorsAreNotRetried) {
    SqliteLog log(strPath);
    EXPECT_THROW(log.SendQuery("SELECT * FROM nowhere;"), std::runtime_error);
    EXPECT_EQ(clock.SleepCount(), 0);
    EXPECT_THROW(log.Sqlite_Query_Prepare("SELEC"), std::runtime_error);
}

}  // namespace

// A task index with one damaged page, met by the preparation's check or by the first worker
// that reads the page: the task holds and says so, and saving its settings starts a new
// index.

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "damaged_page.h"
#include "index/index_check.h"
#include "run_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kFiles = 120;

std::string FileName(int i) {
    return "a-file-with-a-longer-name-" + std::to_string(i) + ".txt";
}

int CountLines(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A page in the middle of the leaves of the index's file table, which every start of the
// local indexer reads.
int MiddleRowPage(const std::string& path) {
    sqlite3* db = nullptr;
    std::vector<int> leaves;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT pageno FROM dbstat WHERE name = 'file_table' AND "
                           "pagetype = 'leaf' ORDER BY pageno;",
                           -1, &select, nullptr);
        while (select && sqlite3_step(select) == SQLITE_ROW) {
            leaves.push_back(sqlite3_column_int(select, 0));
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return leaves.size() < 3 ? 0 : leaves[leaves.size() / 2];
}

// A write of another connection: the task's connection reads its pages from the file again.
void WriteFromAnotherConnection(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT OR REPLACE INTO db_meta VALUES ('touched', '1');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// An index-like file of `rows` rows, closed, its log copied back into it.
void WriteRows(const std::string& path, int rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string fill =
        "CREATE TABLE file_table (PATH TEXT NOT NULL, L_ID TEXT NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO file_table SELECT '/folder/a-file-' || i, 'id-' || i FROM n;";
    EXPECT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

TEST(IndexQuickCheck, TellsDamageFromAnIntactOrMissingFileAndStopsWhenAsked) {
    TempDir dir;
    const std::string path = dir / "7.sqlite";
    const auto goOn = [] { return true; };
    EXPECT_EQ(QuickCheckIndexFile(path, goOn), "");
    // The task's own open makes a new index, with its own mode.
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    WriteRows(path, 20000);
    EXPECT_EQ(QuickCheckIndexFile(path, goOn), "");
    EXPECT_THROW(QuickCheckIndexFile(path, [] { return false; }), std::runtime_error);

    OverwriteSqlitePage(path, SqlitePageCount(path) / 2);
    EXPECT_EQ(QuickCheckIndexFile(path, goOn).rfind("database disk image is malformed", 0), 0u);

    WriteTextFile(path, std::string(8192, 'J'));
    EXPECT_EQ(QuickCheckIndexFile(path, goOn), "file is not a database");
}

class DamagedIndexTest : public SyncRunTest {
  protected:
    // The real local indexer, counted, with `beforeFirstRead` run once ahead of it; the other
    // workers wait for the stop.
    void SetBodies(SyncTask& task) {
        task.fnIndexLocal = [this, &task] {
            ++localRuns;
            if (beforeFirstRead) {
                std::function<void()> once = std::move(beforeFirstRead);
                beforeFirstRead = nullptr;
                once();
            }
            task.IndexLocal();
        };
        auto wait = [&task] {
            while (task.bTaskRunning) ClockSleepSeconds(1);
        };
        task.fnIndexRemote = wait;
        task.fnDoSync = wait;
    }

    // An index that the local indexer wrote of a tree of kFiles files, closed.
    void RecordTree() {
        for (int i = 0; i < kFiles; ++i) {
            WriteTextFile(strLocalRoot + "/" + FileName(i), "content " + std::to_string(i));
        }
        SyncTask& task = Task();
        SetBodies(task);
        task.bLocalIndexed = false;
        task.Start();
        ASSERT_TRUE(WaitFor([&] { return task.bLocalIndexed.load(); }));
        task.Stop();
        localRuns = 0;
    }

    bool AllFilesThere() {
        struct stat st {};
        for (int i = 0; i < kFiles; ++i) {
            if (stat((strLocalRoot + "/" + FileName(i)).c_str(), &st) != 0) return false;
        }
        return true;
    }

    std::atomic<int> localRuns{0};
    std::function<void()> beforeFirstRead;
};

TEST_F(DamagedIndexTest, ThePageIsMetOnceAndTheTaskHoldsUntilANewIndex) {
    enum Where { Middle, Last, RowsOnceRunning };
    struct Case {
        const char* name;
        Where where;
        // Runs of the local indexer while the task holds.
        int localRuns;
    };
    const Case cases[] = {
        {"a page in the middle, before the start", Middle, 0},
        {"the last page, before the start", Last, 0},
        {"a page of rows, after the preparation", RowsOnceRunning, 1},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        for (const char* extension : {".sqlite", ".sqlite-wal", ".sqlite-shm"}) {
            unlink((strTaskDir + "/7" + extension).c_str());
        }
        RecordTree();
        const int pages = SqlitePageCount(IndexPath());
        ASSERT_GE(pages, 10);
        if (one.where == RowsOnceRunning) {
            const int page = MiddleRowPage(IndexPath());
            ASSERT_GT(page, 1);
            // The disk fails after the index was opened and checked.
            beforeFirstRead = [this, page] {
                OverwriteSqlitePage(IndexPath(), page);
                WriteFromAnotherConnection(IndexPath());
            };
        } else {
            OverwriteSqlitePage(IndexPath(), one.where == Last ? pages : pages / 2 + 1);
        }

        SyncTask& task = Task();
        LogCapture log;
        task.Start();
        ASSERT_TRUE(WaitFor([&] { return task.IsTaskError(SyncStatus::LOST_LOCAL_FOLDER); }));
        const auto failed = task.GetFailedFileInfo();
        ASSERT_EQ(failed.count("/"), 1u);
        EXPECT_NE(failed.at("/").strErrorMsg.find("database disk image is malformed"),
                  std::string::npos)
            << failed.at("/").strErrorMsg;

        // Five minutes of holding: at most a look at the index a minute (fewer on a busy
        // machine, where the real work of each look stretches the clock's minutes), and no
        // worker going round.
        const double heldAt = Now();
        ASSERT_TRUE(WaitFor([&] { return Now() - heldAt > 300; }));
        const std::string text = log.Text();
        const int named = CountLines(text, "Task index " + IndexPath() + " is damaged");
        EXPECT_GE(named, 1);
        EXPECT_LE(named, 7);
        EXPECT_EQ(localRuns.load(), one.localRuns);
        EXPECT_TRUE(WaitFor([&] { return task.IsTaskError(SyncStatus::LOST_LOCAL_FOLDER); }));

        // Saving the settings starts a new index, which records every file again.
        TaskConf same = conf;
        task.bLocalIndexed = false;
        task.UpdateTaskConf(same);
        ASSERT_TRUE(WaitFor([&] { return task.bLocalIndexed.load(); }));
        EXPECT_EQ(task.GetStatus(), SyncStatus::SYNCING);
        EXPECT_TRUE(task.GetFailedFileInfo().empty());
        EXPECT_EQ(task.upFileDB
                      ->FormatQuery("SELECT PATH FROM file_table WHERE PATH LIKE "
                                    "'/a-file-%%';")
                      .size(),
                  static_cast<size_t>(kFiles));
        EXPECT_TRUE(AllFilesThere());
        task.Stop();
    }
}

// A preparation whose quick check of the index takes long, as on a large index: the task's
// status is read and its settings are saved meanwhile, and the run starts once it ends.
TEST_F(DamagedIndexTest, StatusAndSettingsAreAnsweredWhileTheIndexIsChecked) {
    RecordTree();
    SyncTask& task = Task();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> bFirst{true};
    task.fnCheckIndex = [&](const std::string& path, const std::function<bool()>& goOn) {
        if (bFirst.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return QuickCheckIndexFile(path, goOn);
    };
    task.bLocalIndexed = false;
    task.Start();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::future<TaskStatus> status =
        std::async(std::launch::async, [&] { return task.GetTaskStatus(); });
    TaskConf same = conf;
    std::future<void> saved = std::async(std::launch::async, [&] { task.UpdateTaskConf(same); });
    EXPECT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    status.get();
    saved.get();

    ASSERT_TRUE(WaitFor([&] { return task.bLocalIndexed.load(); }));
    EXPECT_EQ(task.GetStatus(), SyncStatus::SYNCING);
    task.Stop();
}

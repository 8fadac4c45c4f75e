// A task index with one damaged page, met by the preparation's check or by the first worker
// that reads the page: the task holds and says so, and saving its settings starts a new
// index.

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "damaged_page.h"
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

}  // namespace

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

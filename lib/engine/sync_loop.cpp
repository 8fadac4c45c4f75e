// A sync task's loop: it selects the index rows that need work, at most 100 at a time in path
// order, and hands each to the per-row decision, holding back while the task cannot sync and
// leaving out rows that wait for their next try after a failure, that are in transfer, or
// whose local change lies where the first remote listing has not been yet.
//
// What a pass costs must not grow with what is pending: a batch goes on after the last row
// the previous batch dealt with, and comes back to the start once it reaches the end, so
// that a row that changed or came due behind it is still taken; the full count of pending
// rows runs at most once a second and once a tenth of the rows it last found have been dealt
// with, and in between the count goes down by the rows dealt with.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/throw.h"
#include "daemon/state.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"

namespace {

// Rows per selection, and failed files above which no row is selected.
constexpr int kBatchRows = 100;
constexpr size_t kFailedLimit = 100;
// The failed files are looked at again, and the count refreshed when it is due, every this
// many rows.
constexpr int kRecountRows = 20;
// Seconds between two full counts of the pending rows.
constexpr time_t kCountSeconds = 1;
// A full count costs as much as the rows it counts: between two, the rows dealt with are at
// least the last count divided by this, so that what a decided row pays for counting does not
// grow with what is pending, however fast the clock runs.
constexpr long long kCountShare = 10;
// Idle seconds between two checks for room of files that failed for want of it.
constexpr int kSpaceCheckSeconds = 60;
// The longest pause of a pass held by a refused sign-in or a lost connection.
constexpr int kOfflineSeconds = 30;

// Leaves out a failed file's row and, for a folder, every row below it: its key and the keys
// that begin with it and "/", byte for byte, so that LIKE's wildcards and case rules in a
// name hide no other row.
std::string FailedExclusion(const std::string& path) {
    const std::string key = Make_Path_Key(path);
    if (path == "/") return Sqlite::SqlPrintf(" AND +PATH_KEY NOT LIKE '%q/%%' ", key.c_str());
    return Sqlite::SqlPrintf(
        " AND NOT (PATH_KEY = '%q' OR (PATH_KEY >= '%q' AND PATH_KEY < '%q')) ", key.c_str(),
        SubtreeLow(key).c_str(), SubtreeHigh(key).c_str());
}

std::string JobExclusion(const std::vector<std::string>& paths) {
    std::string term;
    for (const std::string& path : paths) {
        term += Sqlite::SqlPrintf(term.empty() ? " AND PATH_KEY NOT IN ('%q'" : ", '%q'",
                                  Make_Path_Key(path).c_str());
    }
    return term + ") ";
}

// Steps `statement` once: true with a row, false when done; SQLite's text for a failure.
bool Step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    THROW_RUNTIME_ERROR(sqlite3_errmsg(sqlite3_db_handle(statement)));
}

std::map<std::string, std::string> ReadRow(sqlite3_stmt* statement) {
    std::map<std::string, std::string> row;
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row[sqlite3_column_name(statement, i)] = text ? reinterpret_cast<const char*>(text) : "";
    }
    return row;
}

// The last full count of the pending rows: when (0: not yet in this run), what it found and
// how many rows were dealt with since.
struct PendingCount {
    time_t tCounted = 0;
    long long iCounted = 0;
    long long iDealt = 0;

    bool SecondPassed() const { return tCounted == 0 || ClockTime() - tCounted >= kCountSeconds; }
    // A count is due: none yet, or a second old with its share of rows dealt with since.
    bool Due() const {
        return tCounted == 0 || (SecondPassed() && iDealt * kCountShare >= iCounted);
    }
};

// A next try set for `when` has come; 0 is no try at all.
bool IsDue(time_t when) {
    return when != 0 && ClockTime() >= when;
}

// A row whose decision raised: one more failure of its file, in the direction of its change.
void RecordRowFailure(SyncTask& task, const std::map<std::string, std::string>& row,
                      const std::runtime_error& error) {
    const bool bUpload = RowText(row, "L_CHANGED") == "1";
    const char* side = bUpload ? "L_" : "R_";
    const std::string path = RowText(row, "PATH");
    const std::string type = bUpload ? "upload" : "download";
    task.RecordFailure(path, type, RowInt(row, std::string(side) + "SIZE"), error, 1);
    const std::string message = error.what();
    const bool bFolder = RowInt(row, std::string(side) + "TYPE") == FileInfo::Folder;
    task.InsertLog("failed", ClockTime(), type, bFolder ? "folder" : "file", path, message);
}

}  // namespace

void SyncTask::DoSync() {
    int iTaskID = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        iTaskID = taskConf.iTaskID;
    }
    // Where the next batch goes on; empty: from the first row.
    std::string resumeKey;
    PendingCount counted;
    // Counts the pending rows, with the index lock held; the statement is finalised at once,
    // so that no read stays open to hold back the index's checkpoints.
    auto countPending = [&](const std::string& text) {
        SqliteStatement count = upFileDB->sqliteDB.Sqlite_Query_Prepare(text);
        if (Step(count.get())) nPendingCount = sqlite3_column_int(count.get(), 0);
        counted = {ClockTime(), nPendingCount.load(), 0};
    };
    while (bTaskRunning) {
        LogPrintf("DoSync\n");
        bNewEvent = false;
        if (IsLostSyncRoot()) {
            LogPrintf("LostSyncRoot\n");
            return;
        }
        if (bReIndexRemote) {
            LogPrintf("Waitting bReIndexRemote\n");
            Sleep(30);
            continue;
        }
        auto offline = [this] {
            std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
            return setTaskError.count(SyncStatus::AUTH_FAILED) != 0 ||
                   setTaskError.count(SyncStatus::DISCONNECTED) != 0;
        };
        if (offline()) {
            LogPrintf("Task Failed\n");
            // Up to the usual pause, ended as soon as the service takes requests again.
            for (int i = 0; i < kOfflineSeconds && bTaskRunning && offline(); ++i) Sleep(1);
            CheckFailedFileInfoSpace();
            continue;
        }

        // The failed list is written as it stands; what the failures hold back is what
        // waits for its next try.
        GetFailedFileInfo();
        const FailedWaits waits = GetFailedWaits(ClockTime());
        std::string condition = GetPathCondition();
        for (const std::string& path : waits.vecPaths) condition += FailedExclusion(path);
        if (!bLocalIndexed) {
            eRunStatus = SyncStatus::SYNCING;
            LogPrintf("Waiting local list\n");
            Sleep(1);
            continue;
        }
        const std::vector<std::string> jobs = transManager.GetPathFromTaskID(iTaskID);
        if (!jobs.empty()) condition += JobExclusion(jobs);

        const std::string countText = Sqlite::SqlPrintf(
            "SELECT COUNT(*), PATH_KEY || '/' AS PATH_KEY_SLASH from file_table WHERE %s;",
            condition.c_str());
        auto lock = upFileDB->GetDBLock();
        if (counted.Due()) {
            countPending(countText);
            LogPrintf("COUNT(*) %d\n", nPendingCount.load());
        }
        lock->unlock();
        if (waits.nFailed > kFailedLimit) {
            while (bTaskRunning && !bNewEvent && !IsDue(waits.tNextTry)) {
                LogPrintf("Waiting mFailed number reduce\n");
                Sleep(1);
            }
            continue;
        }

        condition += GetRemoteListFilter();
        const bool bFromStart = resumeKey.empty();
        if (!bFromStart) condition += Sqlite::SqlPrintf(" AND PATH_KEY > '%q' ", resumeKey.c_str());
        int selected = 0;
        bool bReachedEnd = false;
        {
            // The batch is read whole and its statement finalised before any row is decided:
            // a read left open across the batch would keep the index's log from being
            // checkpointed while the decisions write.
            std::vector<std::map<std::string, std::string>> batch;
            {
                lock->lock();
                SqliteStatement selection =
                    upFileDB->sqliteDB.Sqlite_Query_Prepare(Sqlite::SqlPrintf(
                        "SELECT *, PATH_KEY || '/' AS PATH_KEY_SLASH from file_table WHERE %s "
                        "ORDER BY PATH_KEY ASC LIMIT %d;",
                        condition.c_str(), kBatchRows));
                while (Step(selection.get())) batch.push_back(ReadRow(selection.get()));
                lock->unlock();
            }
            bReachedEnd = batch.size() < static_cast<size_t>(kBatchRows);
            int i = 0;
            for (std::map<std::string, std::string>& row : batch) {
                if (!bTaskRunning) {
                    bReachedEnd = false;
                    break;
                }
                if (bReIndexRemote) {
                    LogPrintf("bReIndexRemote is true stop DoSync\n");
                    return;
                }
                ++selected;
                if (++i % kRecountRows == 0) {
                    lock->lock();
                    if (counted.Due()) {
                        countPending(countText);
                        LogPrintf("COUNT(*) reset %d\n", nPendingCount.load());
                    }
                    lock->unlock();
                    if (GetFailedWaits(ClockTime()).nFailed > kFailedLimit) {
                        bReachedEnd = false;
                        break;
                    }
                }
                bNewEvent = true;
                if (IsLostSyncRoot()) {
                    bReachedEnd = false;
                    break;
                }
                LogPrintf("Sync %s\n", row["PATH"].c_str());
                eRunStatus = SyncStatus::SYNCING;
                bool bDone = false;
                try {
                    bDone = fnSync(row);
                } catch (const std::runtime_error& e) {
                    RecordRowFailure(*this, row, e);
                    bReachedEnd = false;
                    break;
                }
                if (!bDone) {
                    bReachedEnd = false;
                    break;
                }
                if (nPendingCount > 0) --nPendingCount;
                ++counted.iDealt;
                resumeKey = row["PATH_KEY"];
            }
        }
        if (bReachedEnd) {
            resumeKey.clear();
            // Rows behind where this pass began may be waiting: look from the start at once.
            if (!bFromStart && selected == 0) continue;
        }
        if (selected > 0) bConflictNamesDue = true;
        // Once the loop comes to rest, a name that a pass freed goes back to the entry that
        // was kept under a conflict name for it.
        if (selected == 0 && jobs.empty() && bConflictNamesDue && bTaskRunning) {
            bConflictNamesDue = false;
            if (GiveBackConflictNames()) {
                // Rows below a folder given back have new paths: look once more.
                bConflictNamesDue = true;
                continue;
            }
        }
        LogPrintf("Waiting event\n");
        CheckFailedFileInfoSpace();
        bool bLogCut = false;
        bool bRestCounted = false;
        for (int n = 1; bTaskRunning && !bNewEvent; n = (n + 1) % kSpaceCheckSeconds) {
            if (n % kSpaceCheckSeconds == 0) CheckFailedFileInfoSpace();
            if (IsDue(waits.tNextTry)) break;
            // An entry that waits for its next try is not in step yet.
            const bool bBusy =
                bLocalIndexing || bRemoteIndexing || !jobs.empty() || waits.bRetrying;
            // Once nothing is under way the index's log goes back into the database and its
            // file is cut to nothing; not at every short rest between transfers.
            if (!bBusy && !bLogCut) {
                upFileDB->Checkpoint(true);
                bLogCut = true;
            }
            eRunStatus = bBusy ? SyncStatus::SYNCING : SyncStatus::DONE;
            // A job's end wakes the loop, but that may come before this pass began, while
            // the job was still listed and its row left out: once the task's jobs differ
            // from the pass's, the next pass decides that row and tells the state anew.
            if (!jobs.empty() && transManager.GetPathFromTaskID(iTaskID) != jobs) break;
            // Between counts the figure is an estimate: once at rest it is set right, once.
            if (nPendingCount != 0 && !bRestCounted && counted.SecondPassed()) {
                auto idle = upFileDB->GetDBLock();
                countPending(countText);
                bRestCounted = true;
            }
            Sleep(1);
        }
        LogPrintf("Get new event\n");
    }
}

std::string SyncTask::GetRemoteListFilter() {
    if (!bTaskRunning) return "";
    std::map<std::string, bool> listed;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexRemoteIndexedPath);
        if (bRemoteIndexed) return "";
        listed = mapRemoteIndexedPath;
    }
    if (listed.empty()) {
        eRunStatus = SyncStatus::SYNCING;
        return " AND (L_CHANGED = 0) ";
    }
    return " AND (L_CHANGED = 0 OR (" + FileDB::BuildPathFilter(listed) + ")) ";
}

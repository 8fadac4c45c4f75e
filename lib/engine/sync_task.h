#pragma once
// The sync engine of one task: it pairs the task's local folder with its remote folder and
// keeps them in step in the task's direction. The members are shared by the engine's
// threads, its file operations and the transfer jobs that work on the task.
//
// Lock order: mutexStartStop, then mutexConf, then mutexFailed, mutexTaskError and
// mutexRemoteIndexedPath (mutexFailed before mutexTaskError); the index's and the event
// log's own locks after those.

#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/failed_list.h"
#include "config/sync_status.h"
#include "config/task_conf.h"
#include "engine/temp_folder.h"
#include "index/file_db.h"
#include "index/index_check.h"
#include "storage/file_system.h"
#include "storage/local_fs.h"

class SyncTask {
  public:
    // The user name is not kept: the task works as the daemon's user.
    SyncTask(std::string user, TaskConf& conf);
    // Releases the members only; the owner stops the task first.
    ~SyncTask();
    SyncTask(const SyncTask&) = delete;
    SyncTask& operator=(const SyncTask&) = delete;

    // Error states.
    bool IsTaskError(SyncStatus::Status status);
    void SetTaskError(SyncStatus::Status status);
    void ResetTaskError(SyncStatus::Status status);
    void ClearTaskError();
    // The smallest error state, or the running status when there is none.
    SyncStatus::Status GetStatus();
    bool IsLostSyncRoot();

    // One event-log row for a task-relative path, shown joined with the task's local root.
    void InsertLog(std::string status, long time, std::string eventType, std::string fileType,
                   std::string path, std::string message);

    // Prepares a run: the local folder, the index, the temporary folder, the remote driver
    // and both roots. Raises on failure, with the error state that names the lost side.
    void Initial();
    // Drops the local side just made and raises when its root lies where no task may sync
    // (refused_roots.h); the caller reports the local folder as lost.
    void RefuseForbiddenLocalRoot();
    // When `error` of the index file at `path` says the file is damaged: says so once in the
    // log and reports it on the task's root with the way out. Returns whether it was.
    bool ReportDamagedIndex(const std::string& path, const std::exception& error);
    // The same for SQLite's text of the damage, `damage`, which may not be "".
    void ReportIndexDamage(const std::string& path, const std::string& damage);
    // A worker's failure that says the index is damaged is recorded on the index, where the
    // supervisor finds it, also when the statement ran outside the index's own calls.
    void NoteIndexDamage(const std::exception& error);
    std::string GetPathCondition();
    void BuildPathCondition();
    // Applies new settings at once; raises std::system_error 22 when a root changes on a
    // task that has both roots.
    void UpdateTaskConf(TaskConf& conf);
    // Up to `seconds` one-second sleeps, ending as soon as the task is to stop.
    void Sleep(int seconds);

    // Starts a run on the supervisor thread, which prepares it.
    void Start();
    // Ends the run: drops and awaits the task's jobs, then releases the local folder, the
    // driver, the index and both roots, and removes the temporary folder.
    void Stop();
    void SendStop();

    // Failed files: the weight of failures per task-relative path; a file whose weight
    // passed 2 counts as failed. Each failure puts the file's next try off by a wait that
    // grows with its weight, a failed file's too, so that it is tried again now and then.
    void AddFailedFileInfo(std::string path, std::string type, long size, std::string message,
                           int weight);
    // A failure of `path` that `error` raised, weighed by its cause: a throttled try waits
    // for its next try with no weight (however often it comes), a name the service refuses
    // and a lack of room set the file aside at once (the latter with the side's no-space
    // state), a refused sign-in holds the task and weighs nothing; any other failure adds
    // `weight`.
    void RecordFailure(const std::string& path, const std::string& type, long size,
                       const std::exception& error, int weight);
    void ResetFailedFileInfo(std::string path);
    // The failed files, mirrored in the task's failed list.
    std::map<std::string, FailedFileInfo> GetFailedFileInfo();
    // What the failures hold back at `now`: the paths whose next try has not come, the
    // earliest of those tries (0 when none), whether one of them has not failed for good
    // yet, and how many of them count as failed.
    struct FailedWaits {
        std::vector<std::string> vecPaths;
        time_t tNextTry = 0;
        bool bRetrying = false;
        size_t nFailed = 0;
    };
    FailedWaits GetFailedWaits(time_t now);
    // A full listing of either side: every failed file gets its next try at once, once
    // between two tries that came by their time.
    void RetryFailedFilesNow();
    // Forgets no-space failures whose side has room again.
    void CheckFailedFileInfoSpace();
    void ClearFailedFileInfo();
    // The entries that wait for their next try because the service throttled their last
    // one: not in step yet, and not among the pending rows while they wait.
    size_t CountThrottled();

    // A sign-in refused while the task runs: the task holds in auth_failed, and ProbeSignIn
    // tries the service again after waits that grow as the daemon's sign-in does.
    void HoldForSignIn();
    // Once the hold's wait is over, one read of the remote root: one that goes through ends
    // the hold; another refusal makes the next wait longer.
    void ProbeSignIn();

    std::recursive_mutex mutexFailed;
    std::map<std::string, FailedFileInfo> mFailed;
    std::atomic<SyncStatus::Status> eRunStatus{SyncStatus::PAUSE};
    std::recursive_mutex mutexTaskError;
    std::set<SyncStatus::Status> setTaskError;
    std::recursive_mutex mutexStartStop;
    std::recursive_mutex mutexConf;
    TaskConf taskConf;
    std::atomic<int> nPendingCount{0};
    FileSystem* pRemoteFS = nullptr;
    LocalFS* pLocalFS = nullptr;
    std::unique_ptr<LocalFS> upLocalFS;
    std::unique_ptr<FileSystem> upRemoteFS;
    std::unique_ptr<FileDB> upFileDB;
    std::unique_ptr<FileInfo> upLocalRoot;
    std::unique_ptr<FileInfo> upRemoteRoot;
    std::future<void> fInitial;
    std::future<void> fRemoteIndex;
    std::future<void> fLocalIndex;
    std::future<void> fSync;
    std::atomic<bool> bTaskRunning{false};
    std::atomic<bool> bLocalIndexing{false};
    std::atomic<bool> bRemoteIndexing{false};
    std::atomic<bool> bNewEvent{false};
    std::atomic<bool> bReIndexRemote{false};
    // The refused sign-ins in a row of this run, and when the hold tries the service again.
    std::atomic<int> iSignInRefusals{0};
    std::atomic<time_t> tSignInRetry{0};
    // The last preparation found the index file damaged: it is tried again less often, as
    // only the user can cure it.
    std::atomic<bool> bIndexDamaged{false};
    // The index file of this run passed SQLite's quick check: a run's first preparation
    // checks it, and every one after damage was met; other retries of a preparation do not.
    std::atomic<bool> bIndexChecked{false};
    // A stop was asked for since the last start: a run held for a damaged index does not
    // take its run flag back then. Both flags change together under mutexRunFlag.
    bool bStopAsked = true;
    std::mutex mutexRunFlag;
    std::string strPathCondition;
    std::string strTempDir;
    // The run's temporary folder, held by descriptor: the driver writes into it and the
    // downloads are placed from it through that descriptor alone.
    TempFolder tempFolder;
    std::atomic<bool> bLocalIndexed{false};
    std::atomic<bool> bRemoteIndexed{false};
    std::recursive_mutex mutexRemoteIndexedPath;
    std::map<std::string, bool> mapRemoteIndexedPath;

    // --- Run: the workers, their seams, the sync loop and the task's status record ---
    // The task's settings with its failed files and its status.
    TaskStatus GetTaskStatus();
    // The worker bodies: remote and local indexing, and the loop that decides changed rows.
    void IndexRemote();
    void IndexLocal();
    void DoSync();
    // The local folder `id`, filed under `path`, compared with a fresh listing, then its
    // sub-folders: all listed with `bCheckAll`, else only those whose own entry changed.
    void LocalTreeIndex(std::string path, std::string id, bool bCheckAll);
    // Watches the folder and reads its known children again, without listing it.
    void ListLocalFolderOnly(std::string path, std::string id);
    // The condition that holds local changes back while the first remote listing runs.
    std::string GetRemoteListFilter();
    // Stores the remote change cursor; the empty text makes the next listing a full one.
    void SetRemoteCursor(std::string cursor);
    // The stored remote change cursor; empty when none is stored or it cannot be read.
    std::string GetRemoteCursor();
    // The bodies that the workers run and the decision that the loop calls; tests replace
    // them before Start.
    std::function<void()> fnIndexRemote = [this] { IndexRemote(); };
    std::function<void()> fnIndexLocal = [this] { IndexLocal(); };
    std::function<void()> fnDoSync = [this] { DoSync(); };
    std::function<bool(std::map<std::string, std::string>&)> fnSync =
        [this](std::map<std::string, std::string>& row) { return Sync(row); };
    // Makes the local side over the root folder each run; tests observe it through this.
    std::function<std::unique_ptr<LocalFS>(const std::string& root)> fnMakeLocalFS =
        [](const std::string& root) { return std::make_unique<LocalFS>(root); };
    // The quick check of the index file that each preparation makes before any worker reads
    // the index; tests look into a slow one through this.
    std::function<std::string(const std::string& path, const std::function<bool()>& bGoOn)>
        fnCheckIndex = QuickCheckIndexFile;
    // --- end of run block ---

    // Per-entry decision and the operations it starts. The decision and the six direct
    // operations run on the sync thread; the four transfer methods queue jobs and return.
    bool Sync(std::map<std::string, std::string>& row);
    bool CreateLocalFolder(std::string name, std::string parentID, std::string path);
    bool CreateRemoteFolder(std::string name, std::string parentID, std::string path);
    bool DeleteLocal(std::string id, std::string path, FileInfo::FileType type, long size);
    bool DeleteRemote(std::string id, std::string path, FileInfo::FileType type, long size);
    bool MoveLocal(std::string id, std::string parentID, std::string sourcePath,
                   std::string targetPath, FileInfo::FileType type, long size);
    bool MoveRemote(std::string id, std::string newParentID, std::string sourcePath,
                    std::string targetPath, FileInfo::FileType type, long size);
    void Upload(std::string localID, std::string parentID, std::string path);
    void UpdateRemote(std::string localID, std::string remoteID, std::string path);
    void Download(std::string remoteID, std::string parentID, std::string path, long size);
    void UpdateLocal(std::string remoteID, std::string localID, std::string path);
    // Lists a remote subtree anew into the index.
    void RemoteTreeIndex(std::string path, std::string id);
    // A conditional write or delete of remote entry `id` was refused: another client changed
    // it. Records the entry as it is now, for the next pass to decide again.
    void RecordRemoteChange(const std::string& id);
    // The same for the local entry `id`: another program wrote it while the engine replaced
    // or deleted it.
    void RecordLocalChange(const std::string& id);
    // Records what the engine wrote on the service at `path` for the local entry `localId`
    // ("" when unknown), keeping a deletion of that entry made meanwhile. `bOwnMove`: the write
    // was a move of the entry, which keeps its change flags.
    void RecordRemoteWrite(FileInfo* entry, const std::string& path, const std::string& localId,
                           bool bOwnMove = false);
    // Renames local copies kept under a conflict name to their remote entry's name where that
    // name is free again; true when one was renamed.
    bool GiveBackConflictNames();

  private:
    // How a delete ended: done, failed (recorded), or not made because the entry differs
    // from the row it was decided on (the fresh entry is recorded instead).
    enum class DeleteResult { Done, Failed, Stale };
    DeleteResult DeleteLocalEntry(const std::string& id, const std::string& path,
                                  FileInfo::FileType type, long size);
    DeleteResult DeleteRemoteEntry(const std::string& id, const std::string& path,
                                   FileInfo::FileType type, long size);
    // The row the current decision is about when it is `path`'s, else the stored row (empty
    // when there is none). Read on the sync thread only.
    std::map<std::string, std::string> DecidedRow(const std::string& path);
    // Every entry below the folder `id` of one side is in the index as it is now; each
    // entry that is not (new, or changed since its record) is recorded.
    bool SubtreeMatchesIndex(const std::string& id, bool bLocalSide);
    // A folder goes with everything in it only when what its side holds below it is what the
    // index holds, and none of it still waits to reach the other side.
    bool SubtreeMayGo(const std::string& id, const std::string& path, bool bLocalSide);
    // The entry recorded at `sourcePath` reads on its side (the service when `bRemote`) as the
    // decided row has it; when it does not, the fresh entry is recorded instead. `seenVersion`,
    // when given, takes the version of the entry as read.
    bool EntryIsAsRecorded(const std::string& sourcePath, bool bRemote,
                           std::string* seenVersion = nullptr);
    // How the folder a move puts an entry into reads on the side the move acts on.
    enum class MoveTarget { AsRecorded, Stale, Failed };
    // The folder `parentID` that a move of the entry at `sourcePath` to `targetPath` puts it
    // into, read afresh past every cache when the move changes the entry's folder: Stale when
    // the folder is gone or not where the index has it (what the side holds is recorded for
    // the next pass), Failed when it could not be told (given to `count`).
    MoveTarget ReadMoveTarget(const std::string& parentID, const std::string& sourcePath,
                              const std::string& targetPath, bool bRemote,
                              const std::function<void(const std::exception&)>& count);
    // Rows below the folder at `path` changed on one side and not deleted there.
    bool SubtreeHasChanges(const std::string& path, bool bLocalSide);
    // The local root holds something besides the task's temporary folder.
    bool LocalRootHoldsEntries();
    // A write, move or delete naming the remote entry `id` (the entry itself, or the folder a
    // new file goes into) was answered "not found" (`notFound`). When a fresh read past any
    // cache confirms the entry gone, its deletion is recorded as the feed records one, for the
    // next pass to decide again (a gone remote root holds the task instead), and true is
    // returned. Otherwise `count` is given the failure to weigh: `notFound` when the entry
    // reads alive, else the read's own failure, which never escapes (error handlers call it).
    bool RecordRemoteGone(const std::string& id, const std::exception& notFound,
                          const std::function<void(const std::exception&)>& count);
    // The local entry of a row whose local side is recorded deleted reads as there: it is
    // recorded again, and its deletion is not carried over.
    bool LocalEntryIsThere(std::map<std::string, std::string>& row);
    void SyncLocalChange(std::map<std::string, std::string>& row, bool& result, bool bAll);
    void SyncRemoteChange(std::map<std::string, std::string>& row, bool& result, bool bAll);
    void CreateUnderRemoteParent(std::map<std::string, std::string>& row, bool& result);
    void CreateUnderLocalParent(std::map<std::string, std::string>& row, bool& result);
    // The id on one side of a folder that a move or a creation puts an entry in, made there
    // first when it is new on the other side only; "" when it cannot be made.
    std::string MakeParentFirst(const std::string& path, bool bLocalSide);
    std::string ParentFolderOf(const std::string& path, bool bLocalSide);
    bool MoveToLocalTarget(std::map<std::string, std::string>& row, bool& result);
    bool MoveFromLocalSource(std::map<std::string, std::string>& row, bool& result);
    bool MoveToRemoteTarget(std::map<std::string, std::string>& row, bool& result);
    bool MoveFromRemoteSource(std::map<std::string, std::string>& row, bool& result);
    // Carries a rename that changed letter case only, or gives a local item the conflict name
    // the local indexer kept it under; true when the row was decided so.
    bool CarryNameDifference(std::map<std::string, std::string>& row, bool& result);
    // A folder moved here and one moved on the service, each into the other's tree: neither
    // move can be carried over while the other stands.
    struct CrossedMoves {
        std::string strLocalFrom, strLocalTo, strRemoteFrom, strRemoteTo;
    };
    // The other side's pending move that the move `from` -> `to` crosses, if any: the
    // service's for a local move (`bLocalMove`), else the local side's.
    bool FindCrossingMove(const std::string& from, const std::string& to, bool bLocalMove,
                          CrossedMoves& crossed);
    // Moves the local folder back to where it came from, so that the service's move can be
    // carried over; when that is not safe, moves nothing and sets both moves aside. True
    // when the folder was moved back.
    bool UndoCrossedLocalMove(const CrossedMoves& crossed);
    // The local folder moved to `to` from `from` holds nothing that has not reached the
    // service: every entry below it is one the service has below `from`, unchanged.
    bool MovedFolderIsInStep(const std::string& from, const std::string& to);
    // The index rows of both moves, as a text that changes when either entry changes.
    std::string CrossedMovesState(const CrossedMoves& crossed);
    void SetCrossedMovesAside(const CrossedMoves& crossed, const std::string& reason);
    // By the local move's target: the state of both moves when moving the folder back was
    // refused; it is not tried again while that state holds.
    std::map<std::string, std::string> mapRefusedUndos;
    // Rows were decided since the last look for conflict names to give back.
    bool bConflictNamesDue = true;
    // The candidate passes the task's path and name filters; logs a rejection of `shown`.
    bool PassesFilters(const std::string& candidate, const std::string& shown);
    std::map<std::string, std::string> mapDecidedRow;

  private:
    // Adds `weight` to the entry of `path`; `code` is the failure's system error code.
    void AddFailure(const std::string& path, const std::string& type, long size,
                    const std::string& message, int weight, int code);
    // The path condition of `conf`.
    static std::string PathConditionOf(const TaskConf& conf);
    // Picks and prepares the temporary folder inside the local root.
    void PrepareTempDir();
    // Binds the index to both roots; a changed root is reported as the lost side.
    void BindRoots();
    // Hands the remote driver the settings that only some services take; the caller holds
    // what guards the driver.
    void ApplyServiceSettings(bool bSyncAbuse);
    // The supervisor of a run.
    void Supervise();
    // Tries Initial until it succeeds, spaced out; false when the task is to stop first.
    bool Prepare();
    // The quick check of the index a preparation makes first, when this run's index was not
    // checked yet or met damage since: it runs outside the settings lock, as it takes seconds
    // on a large index and status requests go on meanwhile. Raises when it finds damage,
    // which it reports as a damaged open is reported.
    void CheckIndex();
    // A stop was asked for since the last start.
    bool StopAsked();
    // Launches the workers and launches each again when it ends, until the task is to stop
    // or a statement on the index met damage; then the workers are collected. Returns the
    // damage, "" when the task is to stop.
    std::string RunWorkers();
    // Holds a run whose index met damage, after RunWorkers reported it as a damaged open is
    // reported and ended the workers: the task's jobs ended, the run's sides, index and
    // temporary folder released; the index is looked at again by the next preparation, a
    // minute later.
    void HoldDamagedIndex();
    // Clears the run flag, or sets it again unless a stop was asked for meanwhile.
    void SetRunFlag(bool bRun);
    // Releases what a run prepared: both roots, both sides, the index, the temporary folder.
    void ReleaseRun();
    // The task's index file.
    std::string IndexPath();
    // Rows that `conf` selects and the current settings held back from a deletion are
    // turned into re-creations of the deleted side.
    void ReleaseHeldDeletions(const TaskConf& conf);
    void RemoveTempDir();

    // The failed list as this task last wrote it; empty until the first write of a run.
    std::string strFailedListWritten;
    bool bFailedListWritten = false;
};

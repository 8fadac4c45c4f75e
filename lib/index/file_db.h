#pragma once
// FileDB: a sync task's index of both sides, one SQLite file with the tables "file_table"
// (one row per task-relative path: what the local and the remote side last looked like and
// whether either changed since they agreed) and "db_meta" (the path rules the keys were made
// under, the hash type of the stored hashes, the local root the index belongs to, and the
// identities of the root and of the volumes mounted inside it).
//
// Every statement with values binds them: names, paths and ids come from users and services.
// Each statement is prepared once per connection and reused. One recursive lock serialises
// the task's threads; a caller holds it across a batch through GetDBLock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/sqlite.h"
#include "storage/file_system.h"

// One value bound to a "?" of a statement.
struct SqlValue {
    enum Kind { Null, Integer, Text };
    SqlValue(std::nullptr_t) : kind(Null) {}
    SqlValue(int value) : kind(Integer), i64(value) {}
    SqlValue(long value) : kind(Integer), i64(value) {}
    SqlValue(long long value) : kind(Integer), i64(value) {}
    SqlValue(std::string value) : kind(Text), str(std::move(value)) {}
    SqlValue(const char* value) : kind(Text), str(value) {}

    Kind kind;
    int64_t i64 = 0;
    std::string str;
};

// The file table's statement ("%s": the table name, SQLite's printf) and its five index
// statements in their order ("%q": the table name).
extern const char* const kCreateTable;
extern const char* const kCreateIndexes[5];

class FileDB {
  public:
    enum EventType { None = 0, New = 1, Changed = 2, Moved = 3, Deleted = 4 };
    // Names of the change kinds for log lines; defined with the daemon's objects.
    static const std::map<EventType, std::string> mapEventTypeName;

    explicit FileDB(std::string path);
    ~FileDB();
    FileDB(const FileDB&) = delete;
    FileDB& operator=(const FileDB&) = delete;

    // Statements without values ("BEGIN;", "COMMIT;", "ROLLBACK;", fixed selections),
    // formatted with SQLite's printf and run under the index lock.
    SqliteResult FormatQuery(const char* format, ...);
    // One statement whose "?" take `values` in order, run under the index lock.
    SqliteResult BoundQuery(const std::string& sql, const std::vector<SqlValue>& values);
    std::unique_ptr<std::unique_lock<std::recursive_mutex>> GetDBLock();
    // Runs `body` under the index lock with its writes in one commit, so that the record of
    // one finished step costs one sync of the log, not one per statement. What ran stays
    // when the body fails, as it would have statement by statement; inside a transaction the
    // caller holds open, the body simply joins it.
    void InOneCommit(const std::function<void()>& body);
    // From now on `observer` sees each statement of this connection as it ends (its text and
    // SQLite's counters); an empty one stops that. For measuring what a caller's work costs.
    void ObserveStatements(std::function<void(sqlite3_stmt*)> observer);
    // Copies the write-ahead log into the database as far as no reader holds it back; with
    // `bTruncate`, waits for that and cuts the log file to nothing. A failure is logged only:
    // the log is copied at a later checkpoint all the same.
    void Checkpoint(bool bTruncate);
    // SQLite's text of the damage that a statement of this connection met since the open
    // ("database disk image is malformed", "file is not a database"); "" while none did. The
    // statement's caller may have handled the failure as its own, so the task looks here.
    std::string Damage();
    // Records `damage` (IndexDamage's text of a failure of a statement that ran on this
    // connection outside the index's own calls); "" records nothing.
    void NoteDamage(const std::string& damage);

    void CreateFileTable(std::string table);
    void CheckTable(std::string table);

    // Local side.
    // `localRootPath` is the local root in the real-path form the local side is rooted at;
    // the index is bound to it as it is to the two root ids.
    void SetRoot(FileInfo* localRoot, FileInfo* remoteRoot, std::string localRootPath);
    // The identity (FolderIdentity's text) the local folder `id` is bound to: the root, and
    // each folder inside it where a volume is mounted. Empty when it is not bound.
    std::string GetLocalIdentity(const std::string& id);
    void SetLocalIdentity(const std::string& id, const std::string& identity);
    // Reads the row's L_NAME, L_PID, L_TYPE, L_SIZE, L_MTIME, L_HASH and L_DELETED only.
    void CheckLocalFileInfo(const std::map<std::string, std::string>& row, FileInfo* info,
                            bool& bChanged, bool& bContentChanged);
    void DeleteLocalFileFromDB(std::string localId);
    void DeleteFilePathFromDB(std::string path, bool bRecursive);
    // `bOwnMove`: the engine itself moved the entry from `strSrc` to carry a move of the other
    // side over. The move changes no content: the entry and everything below it keep the
    // change flags they had at the old place.
    // `strPlacedPath`: the engine has just put the item in place for the remote entry of the
    // row of this path (a download), so that the two are one entry; empty otherwise. Only
    // such a record, or a move from a place of the same remote entry, pairs a local item with
    // a service document that has no local side yet: any other local item of the export's
    // name is a file of its own, and the document goes to a conflict name beside it.
    EventType UpdateLocalFile(FileInfo* info, std::string strSrc, bool bOwnMove = false,
                              const std::string& strPlacedPath = "");

    // Remote side.
    void CheckRemoteFileInfo(std::map<std::string, std::string>& row, FileInfo* info,
                             bool& bChanged, bool& bContentChanged);
    void CheckRemoteFileInfo(std::string path, FileInfo* info, bool& bChanged,
                             bool& bContentChanged);
    void DeleteRemoteFileFromDB(std::string remoteId);
    void RemoteMoveChildren(std::string oldId, std::string oldPath, std::string newPath,
                            bool bOwnMove = false);
    // `bOwnMove` as for UpdateLocalFile: the engine's own move keeps the change flags.
    EventType UpdateRemoteFile(FileInfo* info, std::string strSyncPath, bool bOwnMove = false);
    // The name a remote entry of `remoteName` takes in the index and on the local side when
    // the name is free ("", "." and ".." never are).
    static std::string LocalName(std::string remoteName);
    // After the engine wrote the entry `remoteId` at `path` on the service for a local entry
    // that went while it worked: the local indexer had taken the row out (nothing was on the
    // service yet), so the engine's record brought it back as a new remote entry, to be
    // fetched back or left on the service. The row then records the local deletion (of
    // `localId`, or of an unknown entry when empty) so that the next pass carries it over.
    // `bOwnMove`: the write was the engine's move of the entry, which carries no content of
    // the engine's: content the record found new (another client's write) stays a change of
    // the service's side, so that it is not deleted with the local entry.
    void KeepLocalDeletion(const std::string& path, const std::string& remoteId,
                           const std::string& localId, bool bOwnMove = false);

    // After the local entry `oldLocalId` at `oldPath` was renamed to `newLocalName` (now
    // `newLocalId`) to take its remote entry's name: the row and every row below it move to
    // `newPath` with both sides. False, and nothing moved, when a row holds `newPath` or lies
    // below it.
    bool MoveRowWithBothSides(const std::string& oldPath, const std::string& newPath,
                              const std::string& oldLocalId, const std::string& newLocalId,
                              const std::string& newLocalName);

    // Change status and row queries.
    void SetChangedStatus(std::string path);
    bool UpdateChangedStatus(std::map<std::string, std::string>& row);
    bool UpdateChangedStatus(std::string path);
    // Both sides of the row are there and agree, as UpdateChangedStatus judges them; the
    // index is not touched.
    static bool SidesAgree(const std::map<std::string, std::string>& row);
    // Both sides of the row are there under names that make its one key yet are not the same
    // name: one side renamed the entry in letter case only, which a case-insensitive service
    // counts as a rename all the same. Never so for the root's row.
    static bool NamesDifferInCase(const std::map<std::string, std::string>& row);
    std::map<std::string, std::string> GetTableInfoByPath(std::string path);
    SqliteResult GetTableInfoByRID(std::string remoteId);
    SqliteResult GetTableInfoByRIDIn(std::set<std::string> remoteIds);
    SqliteResult GetTableInfoByRemotePID(std::string remoteParentId);

    // Selective sync as SQL: one node of the tree of path filters. A child's key lies below
    // its parent's and its flag differs, so each level flips the decision.
    class PathFilterNode {
      public:
        PathFilterNode(std::string path, bool include);

        // Places a key with its flag in the subtree; a key that changes no decision, or
        // that does not lie below this node, is dropped.
        void Insert(std::string path, bool include);
        // The condition on PATH_KEY and PATH_KEY_SLASH that selects this subtree's scope.
        std::string GetQuery();

        std::string strPath;
        bool bInclude;
        std::vector<PathFilterNode> vecChildren;
    };

    // The conditions that keep a task's row selections inside its filters. They test
    // PATH_KEY_SLASH, which only a selection defining "PATH_KEY || '/' AS PATH_KEY_SLASH"
    // has. The path condition is never empty; the name condition is empty when no pattern
    // excludes anything.
    static std::string BuildPathFilter(std::map<std::string, bool> pathMap);
    static std::string BuildNameFilter(std::set<std::string> patterns);

    // The rules an index's keys were made under (path_rules.h), for programs that work on a
    // stored index without being its daemon.
    struct PathRules {
        bool bNfc = false;
        bool bCaseInsensitive = false;
        // The key of `path` under these rules, as Make_Path_Key makes it under the daemon's.
        std::string Key(const std::string& path) const;
    };
    // The rules of this process's daemon.
    static PathRules DaemonPathRules();
    // The same conditions under `rules`.
    static std::string BuildPathFilter(std::map<std::string, bool> pathMap, const PathRules& rules);
    static std::string BuildNameFilter(std::set<std::string> patterns, const PathRules& rules);

  private:
    // The sync loop steps its selection on this connection while it decides the rows.
    friend class SyncTask;
    // Taken through the clock: a test clock that runs the threads in turns may hand the
    // turn to the holder.
    using Lock = ClockLockGuard<std::recursive_mutex>;

    // Runs one statement with its values through the statement cache. `bCache` is false for
    // texts that vary with their number of values.
    SqliteResult Run(const std::string& sql, const std::vector<SqlValue>& values,
                     bool bCache = true);
    SqliteResult RunLocked(const std::string& sql, const std::vector<SqlValue>& values,
                           bool bCache);
    // Runs `body` as one unit: a savepoint nests in a transaction that the caller holds open
    // (the indexers apply a batch inside their own) and is a transaction of its own otherwise.
    // On failure nothing of the body stays, nothing is left open, and the error goes on.
    void InSavepoint(const char* name, const std::function<void()>& body);
    // The bodies of UpdateRemoteFile and UpdateLocalFile, which run them as one unit.
    EventType RecordRemoteFile(FileInfo* info, const std::string& strSyncPath, bool bOwnMove);
    EventType RecordLocalFile(FileInfo* info, std::string strSrc, bool bOwnMove,
                              const std::string& strPlacedPath);
    // Rows that the last statement changed.
    int Changes();
    // Records the damage that the connection's last failure says, if it does.
    void NoteFailure();
    // Binds the index's hashes to the hash type in force (strHashType, db_meta "hash_type"):
    // an index whose L_HASH and R_HASH were written in another type loses them, in one unit
    // with the new record. Nothing happens while no type is in force.
    void CheckHashType();
    std::string MetaValue(const std::string& key);
    void SetMeta(const std::string& key, const std::string& value);
    bool IsTableCurrent(const std::string& table);
    // Marks the entry and everything below it by remote parentage deleted on the remote side
    // and removes the rows that are now gone on both sides.
    void MarkAndRemoveRemoteTree(const std::string& remoteId);
    void RetireRemoteRow(std::map<std::string, std::string>& row);
    // Moves the row of a remote entry whose folder moved to `key`, keeping its pending local
    // deletion (the local id moved from `oldPath` to `newPath` as the folder did).
    void CarryLocalDeletion(std::map<std::string, std::string>& row, const std::string& key,
                            const std::string& movedPath, const std::string& oldPath,
                            const std::string& newPath, std::vector<SqlValue> side);
    void RetireLocalRow(std::map<std::string, std::string>& row);
    // A local folder at `key` became a file: what the index holds below it is gone locally.
    void DropLocalBelow(const std::string& key);
    void MoveLocalChildren(const std::string& strSrc, const std::string& id,
                           const std::string& oldPath, const std::string& newPath, bool bOwnMove);
    std::string NewRemotePlace(FileInfo* info, const std::string& parentPath,
                               const std::string& strSyncPath,
                               std::map<std::string, std::string>& takenRow);
    // The first place below `parentPath` that a remote entry may have: `current`, then the
    // conflict names of `name` numbered from `n`. A row without a live remote side is taken
    // (`takenRow`), unless `documentId` names a service document and the row holds a live
    // local item that is not that document's export.
    std::string FreeRemotePlace(const std::string& parentPath, std::string current,
                                const std::string& name, int n, const std::string& documentId,
                                std::map<std::string, std::string>& takenRow);
    // Whether the row's live local item is another than the export of the service document
    // `documentId`: it is the export when the row is the document's own place or when the
    // item was moved there from such a place.
    bool HoldsOtherLocalItem(const std::map<std::string, std::string>& row,
                             const std::string& documentId);
    // Whether a row whose local id is `localId` carries the remote entry `remoteId`.
    bool LocalCameFrom(const std::string& localId, const std::string& remoteId);
    // Moves the remote side of a row that holds only a service document to a conflict name
    // beside it, so that a local file of the export's name gets the row's key; the row goes.
    void MoveDocumentAside(std::map<std::string, std::string>& row);
    void ClearChangeFlags(const std::string& key);
    // Once both sides carry one name, the row's path (and the paths below it) takes that
    // name's letter case: the path is the name the sides last agreed on, which tells the side
    // that renames the entry next.
    void FollowNameCase(const std::map<std::string, std::string>& row);

    Sqlite sqliteDB;
    std::recursive_mutex mutexDB;
    // Read by the task's supervisor without waiting for a long batch under mutexDB.
    std::mutex mutexDamage;
    std::string strDamage;
    std::string strLocalRootID;
    std::string strRemoteRootID;
    // Prepared statements by text; they go before the connection does.
    std::unordered_map<std::string, SqliteStatement> mapStatements;
    std::function<void(sqlite3_stmt*)> fnObserver;
    // The log has said that remote files without a hash are compared by size and time.
    bool bToldHashless = false;
};

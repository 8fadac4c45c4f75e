#pragma once
// The storage side of a sync task's local folder, with the inotify watcher that feeds its
// change feed. Ids are paths below the root; "/" is the root itself.
//
// local_fs.cpp holds construction, listings and the operations on entries; local_watch.cpp
// holds the change feed (LocalChange, the inotify reader and the settle rule); entries and
// listings themselves are LocalFile and LocalFileList in local_file.h.
//
// Lock order: mutexReset, then mutexWatch, then mutexChange; mutexFolderOp is never held
// together with those three.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/file_system.h"
#include "storage/local_file.h"

class LocalChange : public FileChange {
  public:
    LocalChange(std::string path, std::string root, bool deleted);

    std::string GetFileID() override { return strPath; }
    bool IsDeleted() override { return bDeleted; }
    int64_t GetTime() override { return i64Time; }
    // The entry at its current path; null for a deletion.
    std::unique_ptr<FileInfo> GetFileInfo() override;
    // A rename was paired: the change keeps its id and now reports `path`.
    void Update(std::string path, bool deleted);

    // The path at the time of the event: the change's id.
    std::string strPath;
    std::string strRoot;
    bool bDeleted;
    int64_t i64Time;
    // i64Time to the sub-second: what the settle time is measured from.
    std::chrono::system_clock::time_point tChanged;
    // Asks the sync engine to list this folder again (a mount whose content changes without
    // events, a lost event queue, or a renamed folder).
    bool bCIFS = false;
    std::string strCurrentPath;
};

class LocalFS;

class LocalChangeList : public ChangeList {
  public:
    explicit LocalChangeList(LocalFS& fs) : fs(fs) {}
    bool HasNext() override;
    bool HasMore() override;
    std::unique_ptr<FileChange> Next() override;
    bool HasCursor() override { return false; }

  private:
    LocalFS& fs;
};

// Refuses (code 22, "Unsupported file name.") an entry id with an empty, "." or ".."
// component or a NUL; "" and "/" are the root. Every operation that takes an id calls it.
void CheckLocalId(const std::string& id);

// `name` itself for n = 0, else "name (n)" with the number before the last extension.
std::string NumberedName(const std::string& name, long n);

class LocalFS : public FileSystem {
  public:
    explicit LocalFS(std::string root);
    ~LocalFS() override;

    int64_t GetTotalSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    std::string GetUserName() override;
    bool SupportHash(std::string type) override;
    std::string DefaultHashType() override;
    bool SupportChange() override;
    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    std::unique_ptr<FileInfo> GetRootInfo() override;
    std::unique_ptr<FileInfo> GetFile(File_Media& media, std::string id) override;
    std::unique_ptr<FileInfo> PutFile(File_Media& media, std::string name,
                                      std::string parentID) override;
    std::unique_ptr<FileInfo> UpdateFile(File_Media& media, std::string id,
                                         std::string seenVersion = "") override;
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string newName,
                                       std::string newParentID) override;
    using FileSystem::ListFolder;
    // Watches the folder (when a watcher runs) and lists it. A folder reached through a
    // symbolic link to one of its own ancestors is refused with code 40 (ELOOP), and one that
    // is or lies in the settings folder of the process's user with 13: that folder is neither
    // listed nor watched, under whatever name it is reached.
    std::unique_ptr<FileList> ListFolder(std::string id) override;
    using FileSystem::ListChange;
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<FileInfo> Delete(std::string id, std::string seenVersion = "") override;

    // The first free name in the folder, starting with `name` itself.
    std::string GetNewName(std::string name, std::string parentID);
    bool IsExist(std::string id);

    // (Re)starts the watcher with empty tables and queue; no folder is watched afterwards.
    void ResetInotify();
    void GetCIFSMountPath();
    bool WatchFolder(std::string path);
    void UnWatchFolder(std::string path);
    // Watches a folder tree and queues a change for every entry in it, depth first.
    void WatchAndList(std::string path);
    void ReadInotify();
    void DoReadInotify();
    // A change has settled (is more than 10 s old); waits for the front change to settle.
    bool HasChange();
    std::unique_ptr<FileChange> GetChange();

    // A volume is mounted at the folder `id`: its device differs from its parent's
    // (`bOwnDevice`, read from the folder's descriptor), or the mount table lists it (a bind
    // mount keeps the device).
    bool IsMountPoint(const std::string& id, bool bOwnDevice);

    // Seams for tests: the mount table to read, raw inotify events handled as if read from
    // the descriptor, and a report of every change the watcher queues, also those merged
    // into an earlier one (called under the queue's lock).
    void SetMountTablePath(std::string path) { strMountTable = std::move(path); }
    void FeedInotifyEvents(std::string bytes);
    void SetQueueHook(std::function<void(const LocalChange&)> hook);
    // Seam for tests: called with the id at the start of every UpdateFile and Delete, after
    // the caller's last read of the entry; where another program's write would land.
    void SetWriteHook(std::function<void(const std::string&)> hook);

    const std::string& Root() const { return strRoot; }

  private:
    struct RawEvent {
        int wd;
        uint32_t mask;
        uint32_t cookie;
        uint32_t len;
    };

    void AppendEvents(const char* bytes, size_t length);
    void HandleQueuedEvents();
    void HandleEvent(const RawEvent& event, const std::string& name);
    void HandleMovedFrom(const RawEvent& event, const std::string& name,
                         const std::vector<std::string>& folders);
    bool TakePairedMove(const RawEvent& event, RawEvent& target, std::string& targetName);
    void HandleArrival(const std::string& path);
    void HandleUpdate(const std::string& path);
    void QueueRename(const std::string& from, const std::string& to);
    bool RekeyWatches(const std::string& from, const std::string& to);
    // The watch kept for `path` is on the folder found there now.
    bool WatchesWhatIsThere(const std::string& path);
    void ForgetFolderTree(const std::string& path);
    void ForgetWatch(int wd);
    // A link beneath the root that leads to nothing yet waits for the path it names: an
    // extraction may make a link before its target, and the target's events say nothing of
    // the link. RecheckLinksTo reads the links waiting for `path` or a path below it again,
    // and one that now leads to an entry arrives as if it were made now.
    void AwaitLinkTarget(const std::string& link);
    void RecheckLinksTo(const std::string& path);
    void WatchAndListLogged(const std::string& path);
    std::unique_ptr<LocalFile> ReadEntry(const std::string& path);
    // The queue: merging, re-keying after a rename, and taking from the front (mutexChange).
    void QueueChange(std::unique_ptr<LocalChange> change);
    void QueueNew(const std::string& path, bool deleted);
    void RekeyQueued(const std::string& from, const std::string& to);
    std::unique_ptr<LocalChange> DropQueued(uint64_t seq);
    void DropDeadFront();
    bool ReaderReady();
    bool TakeFedEvents(std::string& bytes);
    bool IsLoopFolder(const std::string& id);
    // The entry at `path`, a link or a folder, is or leads into the settings folder. An event
    // comes only from a watched folder, none of which lies there: only the entry itself can
    // lead there.
    bool ReachesSettings(const std::string& path);
    // Writes, moves and deletes open the root once and act beneath it on descriptors.
    // OpenParent opens the folder that holds `id` without following any link and gives the
    // entry's name in it: it raises 22 for the root or a bad id, 13 when a link or a way out
    // of the root lies on the way, else the open's errno (2, 20).
    int OpenRoot();
    int OpenParent(int rootFD, const std::string& id, std::string& name);
    // local_aside.cpp. Moves the entry `leaf` of the folder open at `parentFD` (the entry
    // `id`) to a free hidden name in that folder with a rename that replaces nothing, and
    // gives that name; "" when nothing is at `leaf`. When what was moved is not the version
    // `seenVersion`, it is put back and kChangedSinceRead raised.
    std::string MoveAside(int parentFD, const std::string& id, const std::string& leaf,
                          const std::string& seenVersion);
    // Moves the entry `aside` back to `leaf`, or to the first free numbered name beside it.
    void PutBack(int parentFD, const std::string& id, const std::string& aside,
                 const std::string& leaf);
    void RunWriteHook(const std::string& id);

    std::string strRoot;
    SettingsFolder settings;
    std::atomic<bool> bReaderRunning{false};
    // Read by every thread that watches a folder; replaced only while no reader runs.
    std::atomic<int> iInotifyFD{-1};
    std::recursive_mutex mutexWatch;
    std::recursive_mutex mutexReset;
    // A watch serves every path that reaches its folder: the folder's own and links to it.
    std::map<int, std::set<std::string>> mapWatchPath;
    std::map<std::string, int> mapPathWatch;
    // The folder each watch was put on (device, inode).
    std::map<int, std::pair<uint64_t, uint64_t>> mapWatchIdentity;
    // Links that led to nothing when they arrived: (the path the link names, the link).
    std::set<std::pair<std::string, std::string>> setLinkWaits;
    std::recursive_mutex mutexFolderOp;
    std::set<std::string> setCIFSPath;
    // Every mount point at or below the root, of any kind, as of the last read of the table.
    std::mutex mutexMounts;
    std::set<std::string> setMountPath;
    std::recursive_mutex mutexChange;
    // A change merged into a later one leaves an empty slot, dropped once it is at the front.
    std::deque<std::unique_ptr<LocalChange>> dqChangesQueue;
    // Slots are numbered in queue order; this is the number of the front slot.
    uint64_t u64FrontSeq = 0;
    // The numbers of the queued changes per id and per current path, oldest first.
    std::map<std::string, std::vector<uint64_t>> mapQueuedByID;
    std::multimap<std::string, uint64_t> mapQueuedByPath;
    std::future<void> futureReader;

    // Raw events read but not yet handled, and their names; the reader's own.
    std::deque<RawEvent> qInotifyEvents;
    std::deque<std::string> qInotifyNames;

    // When the running reader started: the start of its cifs rescan period.
    time_t tReaderStart = 0;
    std::string strMountTable = "/proc/self/mounts";
    std::mutex mutexFed;
    std::string strFedEvents;
    std::function<void(const LocalChange&)> queueHook;
    std::function<void(const std::string&)> writeHook;
    // Numbers the hidden names that entries are moved aside to.
    std::atomic<uint64_t> u64Asides{0};
};

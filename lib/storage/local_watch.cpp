// The local folder's change feed: an inotify reader thread that turns kernel events into
// changes, and the settle rule that hands a change out only once it is more than 10 s old.

#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/autofd.h"
#include "base/beneath.h"
#include "base/clock.h"
#include "base/local_socket.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/stop_sleep.h"
#include "base/throw.h"
#include "storage/local_fs.h"

namespace {

constexpr uint32_t kWatchMask = 0xFC6;
constexpr size_t kReadBuffer = 272;
constexpr size_t kEventHeader = 16;
constexpr int kWaitStepMs = 100;
constexpr time_t kCifsRescanSeconds = 300;
constexpr int64_t kSettleSeconds = 10;

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

LocalChange::LocalChange(std::string path, std::string root, bool deleted)
    : strPath(std::move(path)),
      strRoot(std::move(root)),
      bDeleted(deleted),
      i64Time(static_cast<int64_t>(ClockTime())),
      tChanged(Clock().WallNow()),
      strCurrentPath(strPath) {
    LogPrintf("LocalChange %s deleted %s\n", strPath.c_str(), BoolText(bDeleted));
}

std::unique_ptr<FileInfo> LocalChange::GetFileInfo() {
    if (bDeleted) return nullptr;
    return std::make_unique<LocalFile>(strCurrentPath, strRoot);
}

void LocalChange::Update(std::string path, bool deleted) {
    strCurrentPath = std::move(path);
    bDeleted = deleted;
    i64Time = static_cast<int64_t>(ClockTime());
    tChanged = Clock().WallNow();
    LogPrintf("LocalChange update %s deleted %s\n", strCurrentPath.c_str(), BoolText(bDeleted));
}

bool LocalChangeList::HasNext() {
    return fs.HasChange();
}
bool LocalChangeList::HasMore() {
    return fs.HasChange();
}
std::unique_ptr<FileChange> LocalChangeList::Next() {
    return fs.GetChange();
}

std::unique_ptr<ChangeList> LocalFS::ListChange() {
    return std::make_unique<LocalChangeList>(*this);
}

void LocalFS::ResetInotify() {
    std::lock_guard<std::recursive_mutex> reset(mutexReset);
    bReaderRunning = false;
    if (futureReader.valid()) ClockJoin(futureReader);
    if (iInotifyFD != -1) {
        close(iInotifyFD);
        iInotifyFD = -1;
    }
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    std::lock_guard<std::recursive_mutex> change(mutexChange);
    futureReader = std::future<void>();
    mapWatchPath.clear();
    mapPathWatch.clear();
    mapWatchIdentity.clear();
    setLinkWaits.clear();
    mapQueuedByID.clear();
    mapQueuedByPath.clear();
    while (!dqChangesQueue.empty()) dqChangesQueue.pop_front();
    u64FrontSeq = 0;
    qInotifyEvents.clear();
    qInotifyNames.clear();
    {
        std::lock_guard<std::mutex> fed(mutexFed);
        strFedEvents.clear();
    }
    iInotifyFD = inotify_init();
    if (iInotifyFD < 0) {
        int code = errno;
        iInotifyFD = -1;
        THROW_SYSTEM_ERROR_MSG(code, "inotify_init failed.");
    }
    GetCIFSMountPath();
    tReaderStart = ClockTime();
    bReaderRunning = true;
    futureReader = ClockAsync("inotify", [this] { DoReadInotify(); });
}

void LocalFS::GetCIFSMountPath() {
    FILE* table = setmntent(strMountTable.c_str(), "r");
    setCIFSPath.clear();
    std::set<std::string> mounts;
    if (table) {
        std::string rootPrefix = strRoot + "/";
        struct mntent entry;
        char buffer[4096];
        while (getmntent_r(table, &entry, buffer, sizeof(buffer))) {
            std::string mount = std::string(entry.mnt_dir) + "/";
            if (mount.rfind(rootPrefix, 0) != 0) continue;
            const std::string id =
                mount == rootPrefix ? "/" : std::string(entry.mnt_dir).substr(strRoot.size());
            mounts.insert(id);
            if (strcmp(entry.mnt_type, "cifs") == 0) setCIFSPath.insert(id);
        }
        endmntent(table);
    }
    std::lock_guard<std::mutex> guard(mutexMounts);
    setMountPath.swap(mounts);
}

bool LocalFS::IsMountPoint(const std::string& id, bool bOwnDevice) {
    if (bOwnDevice) return true;
    std::lock_guard<std::mutex> guard(mutexMounts);
    return setMountPath.count(id) != 0;
}

bool LocalFS::WatchFolder(std::string path) {
    if (iInotifyFD < 0) return false;
    if (IsSkippedName(Basename(path))) return false;
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    if (mapPathWatch.count(path)) return true;
    // A link is watched only while it leads to a folder beneath the root, and the watch goes
    // on the folder that this check reached.
    AutoFD root(open(strRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    AutoFD folder(root.fd < 0 ? -1 : OpenBeneathRoot(root.fd, strRoot, path, O_PATH | O_DIRECTORY));
    if (folder.fd < 0 && errno == EXDEV) {
        LogPrintf("%s leads out of the root: not watched\n", path.c_str());
        return false;
    }
    struct stat reached {};
    if (folder.fd >= 0 && fstat(folder.fd, &reached) == 0 && settings.Holds(folder.fd, reached)) {
        LogPrintf("%s lies in the settings folder: not watched\n", path.c_str());
        return false;
    }
    std::string joined = Path_Join(strRoot, path);
    LogPrintf("inotify_add_watch %s\n", joined.c_str());
    const std::string target =
        folder.fd >= 0 ? "/proc/self/fd/" + std::to_string(folder.fd) : Realpath(joined);
    int wd = inotify_add_watch(iInotifyFD, target.c_str(), kWatchMask);
    if (wd < 0) THROW_SYSTEM_ERROR(errno);
    struct stat status {};
    if (stat(target.c_str(), &status) == 0) mapWatchIdentity[wd] = {status.st_dev, status.st_ino};
    mapPathWatch[path] = wd;
    mapWatchPath[wd].insert(path);
    return true;
}

void LocalFS::UnWatchFolder(std::string path) {
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    auto it = mapPathWatch.find(path);
    if (it == mapPathWatch.end()) return;
    auto paths = mapWatchPath.find(it->second);
    if (paths != mapWatchPath.end()) {
        paths->second.erase(path);
        if (paths->second.empty()) mapWatchPath.erase(paths);
    }
    mapPathWatch.erase(it);
}

void LocalFS::WatchAndList(std::string path) {
    std::unique_ptr<FileList> list = ListFolder(path);
    while (list->HasNext()) {
        std::unique_ptr<FileInfo> entry = list->Next();
        std::string id = entry->GetID();
        QueueNew(id, false);
        if (entry->IsDeleted()) {
            AwaitLinkTarget(id);
        } else if (entry->GetFileType() == FileInfo::Folder) {
            WatchAndListLogged(id);
        }
    }
}

void LocalFS::WatchAndListLogged(const std::string& path) {
    try {
        WatchAndList(path);
    } catch (const std::exception& error) {
        LogPrintf("ReadInotify evnet WatchAndList '%s' failed %s\n", path.c_str(), error.what());
    }
}

void LocalFS::QueueNew(const std::string& path, bool deleted) {
    QueueChange(std::make_unique<LocalChange>(path, strRoot, deleted));
}

// A change asks the engine to read its entry afresh, so a later change of the same id makes
// an earlier re-read of it needless, and so does the same rename queued again. Such an earlier
// change leaves the queue and the later one goes to the back, after everything that happened
// in between. A deletion or a rename elsewhere is never merged away: the later change follows.
void LocalFS::QueueChange(std::unique_ptr<LocalChange> change) {
    std::lock_guard<std::recursive_mutex> guard(mutexChange);
    if (queueHook) queueHook(*change);
    for (;;) {
        auto sameID = mapQueuedByID.find(change->strPath);
        if (sameID == mapQueuedByID.end()) break;
        uint64_t seq = sameID->second.back();
        const LocalChange& last = *dqChangesQueue[seq - u64FrontSeq];
        bool reread = last.strCurrentPath == last.strPath;
        bool sameRename = !change->bDeleted && last.strCurrentPath == change->strCurrentPath;
        if (last.bDeleted || !(reread || sameRename)) break;
        if (!change->bDeleted) change->bCIFS = change->bCIFS || last.bCIFS;
        DropQueued(seq);
    }
    uint64_t seq = u64FrontSeq + dqChangesQueue.size();
    mapQueuedByID[change->strPath].push_back(seq);
    mapQueuedByPath.emplace(change->strCurrentPath, seq);
    LogPrintf("dqChangesQueue add %s\n", change->strPath.c_str());
    dqChangesQueue.push_back(std::move(change));
}

std::unique_ptr<LocalChange> LocalFS::DropQueued(uint64_t seq) {
    std::unique_ptr<LocalChange> slot = std::move(dqChangesQueue[seq - u64FrontSeq]);
    auto sameID = mapQueuedByID.find(slot->strPath);
    if (sameID != mapQueuedByID.end()) {
        auto& seqs = sameID->second;
        seqs.erase(std::remove(seqs.begin(), seqs.end(), seq), seqs.end());
        if (seqs.empty()) mapQueuedByID.erase(sameID);
    }
    auto [first, last] = mapQueuedByPath.equal_range(slot->strCurrentPath);
    for (auto it = first; it != last; ++it) {
        if (it->second == seq) {
            mapQueuedByPath.erase(it);
            break;
        }
    }
    while (!dqChangesQueue.empty() && !dqChangesQueue.back()) dqChangesQueue.pop_back();
    DropDeadFront();
    return slot;
}

void LocalFS::DropDeadFront() {
    while (!dqChangesQueue.empty() && !dqChangesQueue.front()) {
        dqChangesQueue.pop_front();
        ++u64FrontSeq;
    }
}

// Changes queued under a path that was just renamed would be read where nothing is any more:
// they now report the entry at its new place (keeping their ids). Deletions keep their path.
void LocalFS::RekeyQueued(const std::string& from, const std::string& to) {
    std::lock_guard<std::recursive_mutex> guard(mutexChange);
    std::string prefix = from + "/";
    std::vector<std::pair<std::string, uint64_t>> moved;
    auto collect = [&](auto first, auto last) {
        for (auto it = first; it != last; ++it) moved.emplace_back(it->first, it->second);
    };
    auto exact = mapQueuedByPath.equal_range(from);
    collect(exact.first, exact.second);
    // Paths below `from` sort between `from/` and `from0` ('0' follows '/').
    collect(mapQueuedByPath.lower_bound(prefix), mapQueuedByPath.lower_bound(from + "0"));
    size_t count = 0;
    for (const auto& [path, seq] : moved) {
        LocalChange& change = *dqChangesQueue[seq - u64FrontSeq];
        if (change.bDeleted) continue;
        ++count;
        auto [first, last] = mapQueuedByPath.equal_range(path);
        for (auto it = first; it != last; ++it) {
            if (it->second == seq) {
                mapQueuedByPath.erase(it);
                break;
            }
        }
        change.strCurrentPath = to + path.substr(from.size());
        mapQueuedByPath.emplace(change.strCurrentPath, seq);
    }
    // One line per rename: a folder renamed back and forth in a storm would otherwise write a
    // line per queued change each time, and wrap the log that explains what happened.
    if (count != 0) {
        LogPrintf("Queued changes at %s now reported at %s: %zu\n", from.c_str(), to.c_str(),
                  count);
    }
}

void LocalFS::SetQueueHook(std::function<void(const LocalChange&)> hook) {
    std::lock_guard<std::recursive_mutex> guard(mutexChange);
    queueHook = std::move(hook);
}

void LocalFS::FeedInotifyEvents(std::string bytes) {
    std::lock_guard<std::mutex> fed(mutexFed);
    strFedEvents += bytes;
}

bool LocalFS::TakeFedEvents(std::string& bytes) {
    std::lock_guard<std::mutex> fed(mutexFed);
    if (strFedEvents.empty()) return false;
    bytes.swap(strFedEvents);
    strFedEvents.clear();
    return true;
}

// Names that are never reported are dropped here, for every event read, paired or not.
void LocalFS::AppendEvents(const char* bytes, size_t length) {
    size_t offset = 0;
    while (offset + kEventHeader <= length) {
        struct inotify_event header;
        memcpy(&header, bytes + offset, kEventHeader);
        size_t nameLength = std::min<size_t>(header.len, length - offset - kEventHeader);
        const char* namePtr = bytes + offset + kEventHeader;
        std::string name(namePtr, strnlen(namePtr, nameLength));
        offset += kEventHeader + header.len;
        if (!name.empty() && IsSkippedName(name)) continue;
        qInotifyEvents.push_back(RawEvent{header.wd, header.mask, header.cookie, header.len});
        qInotifyNames.push_back(name);
    }
}

void LocalFS::ReadInotify() {
    time_t tLastScan = tReaderStart;
    std::vector<char> buffer(kReadBuffer);
    while (iInotifyFD >= 0 && bReaderRunning) {
        qInotifyEvents.clear();
        qInotifyNames.clear();
        std::string fed;
        bool bFed = false;
        while (bReaderRunning && iInotifyFD >= 0 && !(bFed = TakeFedEvents(fed)) &&
               !Clock().WaitReadable(iInotifyFD, std::chrono::milliseconds(kWaitStepMs)) &&
               ClockTime() - tLastScan < kCifsRescanSeconds) {
        }
        if (!bReaderRunning || iInotifyFD < 0) break;
        if (ClockTime() - tLastScan >= kCifsRescanSeconds) {
            GetCIFSMountPath();
            for (const std::string& path : setCIFSPath) {
                bool watched;
                {
                    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
                    watched = mapPathWatch.count(path) != 0;
                }
                if (!watched) {
                    LogPrintf("Cifs %s isn's in watch\n", path.c_str());
                    continue;
                }
                auto change = std::make_unique<LocalChange>(path, strRoot, false);
                change->bCIFS = true;
                QueueChange(std::move(change));
            }
            tLastScan = ClockTime();
        }
        if (bFed) {
            AppendEvents(fed.data(), fed.size());
        } else if (IsFDReadyToRead(iInotifyFD, 0)) {
            std::fill(buffer.begin(), buffer.end(), 0);
            ssize_t count = read(iInotifyFD, buffer.data(), buffer.size());
            if (count < 0) THROW_SYSTEM_ERROR(errno);
            AppendEvents(buffer.data(), static_cast<size_t>(count));
        }
        HandleQueuedEvents();
    }
}

// Whatever the tree does to one event (an entry gone or turned into a link to itself meanwhile)
// costs that event only: the reader goes on with the next.
void LocalFS::HandleQueuedEvents() {
    while (!qInotifyEvents.empty() && bReaderRunning) {
        std::lock_guard<std::recursive_mutex> watch(mutexWatch);
        RawEvent event = qInotifyEvents.front();
        std::string name = qInotifyNames.front();
        qInotifyEvents.pop_front();
        qInotifyNames.pop_front();
        try {
            HandleEvent(event, name);
        } catch (const std::exception& error) {
            LogPrintf("InotifyEvent file %s wd %d failed %s\n", name.c_str(), event.wd,
                      error.what());
        }
    }
}

// The entry at `path` as it is now, or null when it cannot be read (the engine meets the
// same error when it reads the change, and decides).
std::unique_ptr<LocalFile> LocalFS::ReadEntry(const std::string& path) {
    try {
        return std::make_unique<LocalFile>(path, strRoot);
    } catch (const std::system_error& error) {
        LogPrintf("Entry %s cannot be read: %s\n", path.c_str(), error.what());
        return nullptr;
    }
}

// The kernel has dropped this watch; a path that another watch has taken over stays.
void LocalFS::ForgetWatch(int wd) {
    auto found = mapWatchPath.find(wd);
    if (found == mapWatchPath.end()) return;
    for (const std::string& path : found->second) {
        auto current = mapPathWatch.find(path);
        if (current != mapPathWatch.end() && current->second == wd) mapPathWatch.erase(current);
    }
    mapWatchPath.erase(found);
    mapWatchIdentity.erase(wd);
}

void LocalFS::HandleEvent(const RawEvent& event, const std::string& name) {
    // A lost kernel queue hides changes of unknown paths: have the whole tree listed again.
    if (event.mask & IN_Q_OVERFLOW) {
        LogPrintf("Inotify queue overflow, listing the root again\n");
        auto change = std::make_unique<LocalChange>("/", strRoot, false);
        change->bCIFS = true;
        QueueChange(std::move(change));
        return;
    }
    auto found = mapWatchPath.find(event.wd);
    if (found == mapWatchPath.end()) {
        LogPrintf("InotifyEvent file %s wd %d not found\n", name.c_str(), event.wd);
        return;
    }
    // Every path that reaches the watched folder sees the event.
    const std::vector<std::string> folders(found->second.begin(), found->second.end());

    if (event.mask & IN_IGNORED) return;
    if (event.mask & IN_MOVE_SELF) {
        // Any other folder's move is reported by its parent.
        if (found->second.count("/")) {
            LogPrintf("Root Moved\n");
            QueueNew("/", true);
            ForgetWatch(event.wd);
        }
        return;
    }
    if (event.mask & IN_DELETE_SELF) {
        LogPrintf("UnWatchFolder %d %s\n", event.wd, "IN_DELETE_SELF");
        if (found->second.count("/")) QueueNew("/", true);
        ForgetWatch(event.wd);
        return;
    }
    if (event.mask & IN_UNMOUNT) {
        LogPrintf("IN_UNMOUNT %d %s\n", event.wd, "IN_UNMOUNT");
        ForgetWatch(event.wd);
        for (const std::string& folder : folders) {
            std::unique_ptr<LocalFile> entry = ReadEntry(folder);
            // A folder of the volume itself: the volume is absent, not emptied. The kernel
            // reports the mount point last, and its listing speaks for the whole volume.
            if (entry && entry->IsDeleted()) {
                LogPrintf("Unmounted folder %s is gone\n", folder.c_str());
                continue;
            }
            auto change = std::make_unique<LocalChange>(folder, strRoot, false);
            change->bCIFS = true;
            QueueChange(std::move(change));
            try {
                WatchFolder(folder);
            } catch (const std::exception& error) {
                LogPrintf("ReadInotify evnet WatchAndList '%s' failed %s\n", folder.c_str(),
                          error.what());
            }
        }
        return;
    }
    if (event.mask & IN_MOVED_FROM) {
        HandleMovedFrom(event, name, folders);
        return;
    }
    for (const std::string& folder : folders) {
        const std::string path = name.empty() ? folder : Path_Join(folder, name);
        if (event.mask & IN_DELETE) {
            QueueNew(path, true);
            ForgetFolderTree(path);
        } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            HandleArrival(path);
        } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
            HandleUpdate(path);
        }
    }
}

void LocalFS::HandleArrival(const std::string& path) {
    // A watch still kept for this path belongs to a folder that was replaced.
    ForgetFolderTree(path);
    if (ReachesSettings(path)) return;
    std::unique_ptr<LocalFile> entry = ReadEntry(path);
    QueueNew(path, false);
    if (!entry) return;
    if (entry->IsDeleted()) {
        AwaitLinkTarget(path);
        return;
    }
    if (entry->GetFileType() == FileInfo::Folder) WatchAndListLogged(path);
    RecheckLinksTo(path);
}

// A folder's own attributes say nothing about its entries: only a folder not watched yet (its
// watch failed before) is listed, since its content was never seen.
void LocalFS::HandleUpdate(const std::string& path) {
    if (ReachesSettings(path)) return;
    std::unique_ptr<LocalFile> entry = ReadEntry(path);
    QueueNew(path, false);
    if (entry && !entry->IsDeleted() && entry->GetFileType() == FileInfo::Folder &&
        !mapPathWatch.count(path)) {
        WatchAndListLogged(path);
    }
}

// A moved-from event read with its moved-to event is one rename; without it (moved out of the
// tree, or to a name never reported) the entry is deleted. Where several paths reach the folders
// involved, a rename inside one folder is a rename under each of its paths; otherwise the first
// path on each side forms the rename, and the others see a deletion or an arrival.
void LocalFS::HandleMovedFrom(const RawEvent& event, const std::string& name,
                              const std::vector<std::string>& folders) {
    RawEvent target{};
    std::string targetName;
    std::vector<std::string> targets;
    if (TakePairedMove(event, target, targetName)) {
        auto found = mapWatchPath.find(target.wd);
        if (found != mapWatchPath.end()) targets.assign(found->second.begin(), found->second.end());
    }
    if (!targets.empty() && target.wd == event.wd) {
        for (const std::string& folder : folders) {
            QueueRename(Path_Join(folder, name), Path_Join(folder, targetName));
        }
        return;
    }
    for (size_t i = 0; i < folders.size(); ++i) {
        std::string path = Path_Join(folders[i], name);
        if (i == 0 && !targets.empty()) {
            QueueRename(path, Path_Join(targets[0], targetName));
            continue;
        }
        QueueNew(path, true);
        ForgetFolderTree(path);
    }
    for (size_t i = 1; i < targets.size(); ++i) HandleArrival(Path_Join(targets[i], targetName));
}

bool LocalFS::TakePairedMove(const RawEvent& event, RawEvent& target, std::string& targetName) {
    if (qInotifyEvents.empty()) {
        struct pollfd ready = {iInotifyFD, POLLIN, 0};
        if (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
            std::vector<char> buffer(kReadBuffer, 0);
            ssize_t count = read(iInotifyFD, buffer.data(), buffer.size());
            if (count < 0) THROW_SYSTEM_ERROR(errno);
            AppendEvents(buffer.data(), static_cast<size_t>(count));
        }
    }
    LogPrintf("qInotifyEvents.size() %u\n", static_cast<unsigned>(qInotifyEvents.size()));
    if (qInotifyEvents.empty()) return false;
    LogPrintf("Cookie %u %u\n", qInotifyEvents.front().cookie, event.cookie);
    if (qInotifyEvents.front().cookie != event.cookie ||
        !(qInotifyEvents.front().mask & IN_MOVED_TO)) {
        return false;
    }
    target = qInotifyEvents.front();
    targetName = qInotifyNames.front();
    qInotifyEvents.pop_front();
    qInotifyNames.pop_front();
    return true;
}

// The change keeps the old path as its id and reports the entry at the new one. A renamed
// folder is also listed again: changes of its content queued under the old path, and renames
// in quick succession (two folders swapped through a third name), leave the engine's moves of
// its content short of what is there now. A folder that was never watched (renamed before its
// creation was handled) is new to the watcher and is watched and listed now.
void LocalFS::QueueRename(const std::string& from, const std::string& to) {
    // Renamed to a name that is skipped from now on: what the engine knew at `from` is gone.
    if (ReachesSettings(to)) {
        ForgetFolderTree(from);
        QueueNew(from, true);
        return;
    }
    bool watched = RekeyWatches(from, to);
    // A folder made, renamed and made again at the first name before the watcher handled the
    // first creation: the watch then went on the second folder, and the renamed one has none.
    if (watched && !WatchesWhatIsThere(to)) {
        LogPrintf("The watch of %s is on another folder; %s is watched anew\n", from.c_str(),
                  to.c_str());
        ForgetFolderTree(to);
        watched = false;
    }
    RekeyQueued(from, to);
    std::unique_ptr<LocalFile> entry = watched ? nullptr : ReadEntry(to);
    bool newFolder = entry && !entry->IsDeleted() && entry->GetFileType() == FileInfo::Folder;
    auto change = std::make_unique<LocalChange>(from, strRoot, true);
    change->Update(to, false);
    change->bCIFS = watched || newFolder;
    QueueChange(std::move(change));
    if (newFolder) WatchAndListLogged(to);
    if (entry && entry->IsDeleted()) {
        AwaitLinkTarget(to);
    } else {
        RecheckLinksTo(to);
    }
}

bool LocalFS::WatchesWhatIsThere(const std::string& path) {
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    auto watched = mapPathWatch.find(path);
    if (watched == mapPathWatch.end()) return false;
    auto identity = mapWatchIdentity.find(watched->second);
    struct stat status {};
    // Nothing to compare with: the watch is taken as it stands.
    if (identity == mapWatchIdentity.end() ||
        stat(Path_Join(strRoot, path).c_str(), &status) != 0) {
        return true;
    }
    return identity->second == std::pair<uint64_t, uint64_t>(status.st_dev, status.st_ino);
}

// Returns whether `from` itself was watched.
bool LocalFS::RekeyWatches(const std::string& from, const std::string& to) {
    // Whatever was watched at the new path was replaced by the rename.
    ForgetFolderTree(to);
    std::string prefix = from + "/";
    std::vector<std::pair<std::string, int>> moved;
    for (const auto& [path, wd] : mapPathWatch) {
        if (path == from || path.rfind(prefix, 0) == 0) moved.emplace_back(path, wd);
    }
    bool watched = false;
    for (const auto& [path, wd] : moved) {
        if (path == from) watched = true;
        std::string renamed = to + path.substr(from.size());
        mapPathWatch.erase(path);
        mapPathWatch[renamed] = wd;
        std::set<std::string>& paths = mapWatchPath[wd];
        paths.erase(path);
        paths.insert(renamed);
    }
    return watched;
}

// A folder that left the tree keeps its kernel watches, and one that was deleted while still
// open keeps them until it is closed: drop them, so that its events are no longer reported
// under its old paths and a new folder there is watched again. A watch that another path
// still reaches (through a link) stays.
void LocalFS::ForgetFolderTree(const std::string& path) {
    std::string prefix = path + "/";
    std::vector<std::pair<std::string, int>> gone;
    for (auto it = mapPathWatch.lower_bound(path); it != mapPathWatch.end();) {
        if (it->first == path || it->first.rfind(prefix, 0) == 0) {
            gone.emplace_back(it->first, it->second);
            it = mapPathWatch.erase(it);
        } else if (it->first.compare(0, path.size(), path) == 0) {
            ++it;
        } else {
            break;
        }
    }
    for (const auto& [gonePath, wd] : gone) {
        auto paths = mapWatchPath.find(wd);
        if (paths == mapWatchPath.end()) continue;
        paths->second.erase(gonePath);
        if (!paths->second.empty()) continue;
        mapWatchPath.erase(paths);
        mapWatchIdentity.erase(wd);
        inotify_rm_watch(iInotifyFD, wd);
    }
}

void LocalFS::DoReadInotify() {
    try {
        ReadInotify();
    } catch (const std::exception& error) {
        LogPrintf("Reader Catched Exception %s\n", error.what());
    }
}

bool LocalFS::ReaderReady() {
    return futureReader.valid() &&
           futureReader.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Waits in sleeps through the clock seam and lets go of the queue meanwhile, so the reader
// keeps queueing and a reset may empty the queue; the front is read again after each sleep.
// A stop of the owner's run or of the process ends the wait with nothing handed out: the
// change stays queued, and a new run walks the tree anyway.
bool LocalFS::HasChange() {
    {
        std::lock_guard<std::recursive_mutex> guard(mutexChange);
        if (!ReaderReady()) THROW_RUNTIME_ERROR("Inotify reader is not ready.");
    }
    // Measured to the sub-second, so that a change is handed out when it has settled rather
    // than up to a second later.
    for (;;) {
        std::chrono::nanoseconds wait;
        {
            std::lock_guard<std::recursive_mutex> guard(mutexChange);
            DropDeadFront();
            if (dqChangesQueue.empty()) return false;
            auto settled = dqChangesQueue.front()->tChanged + std::chrono::seconds(kSettleSeconds);
            auto now = Clock().WallNow();
            if (now > settled) return true;
            wait = std::min<std::chrono::nanoseconds>(settled - now + std::chrono::milliseconds(1),
                                                      std::chrono::seconds(1));
        }
        if (!SleepUnlessExiting(wait, pRunningFlag)) return false;
    }
}

std::unique_ptr<FileChange> LocalFS::GetChange() {
    std::lock_guard<std::recursive_mutex> guard(mutexChange);
    if (!ReaderReady()) THROW_RUNTIME_ERROR("Inotify reader is not ready.");
    DropDeadFront();
    if (dqChangesQueue.empty()) return nullptr;
    return DropQueued(u64FrontSeq);
}

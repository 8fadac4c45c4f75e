// The local folder's change feed: an inotify reader thread that turns kernel events into
// changes, and the settle rule that hands a change out only once it is more than 10 s old.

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

#include "base/clock.h"
#include "base/local_socket.h"
#include "base/log.h"
#include "base/paths.h"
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

LocalFS::LocalFS(std::string root) {
    LogPrintf("LocalFS constructor\n");
    strRoot = Realpath(root);
}

LocalFS::~LocalFS() {
    LogPrintf("LocalFS destructor\n");
    bReaderRunning = false;
    if (futureReader.valid()) futureReader.wait();
    if (iInotifyFD != -1) close(iInotifyFD);
}

std::unique_ptr<FileList> LocalFS::ListFolder(std::string id) {
    CheckLocalId(id);
    LogPrintf("List %s\n", id.c_str());
    if (IsLoopFolder(id)) {
        LogPrintf("Folder %s leads back to its own ancestor\n", id.c_str());
        THROW_SYSTEM_ERROR(ELOOP);
    }
    WatchFolder(id);
    return std::make_unique<LocalFileList>(id, strRoot);
}

// A symbolic link to an ancestor makes the tree endless; the folder then has the device and
// inode of one of the folders on its own path.
bool LocalFS::IsLoopFolder(const std::string& id) {
    if (id.empty() || id == "/") return false;
    struct stat target;
    if (stat(Path_Join(strRoot, id).c_str(), &target) != 0) return false;
    std::string ancestor = id;
    do {
        ancestor = Dirname(ancestor);
        struct stat status;
        if (stat(Path_Join(strRoot, ancestor).c_str(), &status) == 0 &&
            status.st_dev == target.st_dev && status.st_ino == target.st_ino) {
            return true;
        }
    } while (ancestor != "/" && ancestor != ".");
    return false;
}

std::unique_ptr<ChangeList> LocalFS::ListChange() {
    return std::make_unique<LocalChangeList>(*this);
}

void LocalFS::ResetInotify() {
    std::lock_guard<std::recursive_mutex> reset(mutexReset);
    bReaderRunning = false;
    if (futureReader.valid()) futureReader.wait();
    if (iInotifyFD != -1) {
        close(iInotifyFD);
        iInotifyFD = -1;
    }
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    std::lock_guard<std::recursive_mutex> change(mutexChange);
    futureReader = std::future<void>();
    mapWatchPath.clear();
    mapPathWatch.clear();
    mapQueuedCount.clear();
    while (!dqChangesQueue.empty()) dqChangesQueue.pop_front();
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
    futureReader = std::async(std::launch::async, [this] { DoReadInotify(); });
}

void LocalFS::GetCIFSMountPath() {
    FILE* table = setmntent(strMountTable.c_str(), "r");
    setCIFSPath.clear();
    if (!table) return;
    std::string rootPrefix = strRoot + "/";
    struct mntent entry;
    char buffer[4096];
    while (getmntent_r(table, &entry, buffer, sizeof(buffer))) {
        if (strcmp(entry.mnt_type, "cifs") != 0) continue;
        std::string mount = std::string(entry.mnt_dir) + "/";
        if (mount.rfind(rootPrefix, 0) != 0) continue;
        if (mount == rootPrefix) {
            setCIFSPath.insert("/");
        } else {
            setCIFSPath.insert(std::string(entry.mnt_dir).substr(strRoot.size()));
        }
    }
    endmntent(table);
}

bool LocalFS::WatchFolder(std::string path) {
    if (iInotifyFD < 0) return false;
    if (IsSkippedName(Basename(path))) return false;
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    if (mapPathWatch.count(path)) return true;
    std::string joined = Path_Join(strRoot, path);
    LogPrintf("inotify_add_watch %s\n", joined.c_str());
    int wd = inotify_add_watch(iInotifyFD, Realpath(joined).c_str(), kWatchMask);
    if (wd < 0) THROW_SYSTEM_ERROR(errno);
    mapPathWatch[path] = wd;
    mapWatchPath[wd] = path;
    return true;
}

void LocalFS::UnWatchFolder(std::string path) {
    std::lock_guard<std::recursive_mutex> watch(mutexWatch);
    auto it = mapPathWatch.find(path);
    if (it == mapPathWatch.end()) return;
    mapWatchPath.erase(it->second);
    mapPathWatch.erase(it);
}

void LocalFS::WatchAndList(std::string path) {
    std::unique_ptr<FileList> list = ListFolder(path);
    while (list->HasNext()) {
        std::unique_ptr<FileInfo> entry = list->Next();
        std::string id = entry->GetID();
        QueueChange(std::make_unique<LocalChange>(id, strRoot, false));
        if (entry->GetFileType() == FileInfo::Folder) {
            try {
                WatchAndList(id);
            } catch (const std::exception& error) {
                LogPrintf("ReadInotify evnet WatchAndList '%s' failed %s\n", id.c_str(),
                          error.what());
            }
        }
    }
}

void LocalFS::QueueChange(std::unique_ptr<LocalChange> change) {
    std::lock_guard<std::recursive_mutex> guard(mutexChange);
    if (queueHook) queueHook(*change);
    dqChangesQueue.push_back(std::move(change));
}

void LocalFS::QueueCounted(std::unique_ptr<LocalChange> change, const std::string& path,
                           bool folderEvent) {
    std::lock_guard<std::recursive_mutex> guard(mutexChange);
    if (folderEvent && mapQueuedCount[path] > 0) return;
    LogPrintf("dqChangesQueue add %s\n", change->strPath.c_str());
    if (queueHook) queueHook(*change);
    dqChangesQueue.push_back(std::move(change));
    mapQueuedCount[path] += 1;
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

void LocalFS::AppendEvents(const char* bytes, size_t length, bool filterNames) {
    size_t offset = 0;
    while (offset + kEventHeader <= length) {
        struct inotify_event header;
        memcpy(&header, bytes + offset, kEventHeader);
        size_t nameLength = std::min<size_t>(header.len, length - offset - kEventHeader);
        const char* namePtr = bytes + offset + kEventHeader;
        std::string name(namePtr, strnlen(namePtr, nameLength));
        offset += kEventHeader + header.len;
        if (filterNames && !name.empty() && IsSkippedName(name)) continue;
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
               !IsFDReadyToRead(iInotifyFD, kWaitStepMs) &&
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
                std::lock_guard<std::recursive_mutex> guard(mutexChange);
                if (queueHook) queueHook(*change);
                dqChangesQueue.push_back(std::move(change));
                mapQueuedCount[path] += 1;
            }
            tLastScan = ClockTime();
        }
        if (bFed) {
            AppendEvents(fed.data(), fed.size(), true);
        } else if (IsFDReadyToRead(iInotifyFD, 0)) {
            std::fill(buffer.begin(), buffer.end(), 0);
            ssize_t count = read(iInotifyFD, buffer.data(), buffer.size());
            if (count < 0) THROW_SYSTEM_ERROR(errno);
            AppendEvents(buffer.data(), static_cast<size_t>(count), true);
        }
        HandleQueuedEvents();
    }
}

void LocalFS::HandleQueuedEvents() {
    while (!qInotifyEvents.empty() && bReaderRunning) {
        std::lock_guard<std::recursive_mutex> watch(mutexWatch);
        RawEvent event = qInotifyEvents.front();
        std::string name = qInotifyNames.front();
        qInotifyEvents.pop_front();
        qInotifyNames.pop_front();
        HandleEvent(event, name);
    }
}

void LocalFS::HandleEvent(const RawEvent& event, const std::string& name) {
    // A lost kernel queue hides changes of unknown paths: have the whole tree listed again.
    if (event.mask & IN_Q_OVERFLOW) {
        LogPrintf("Inotify queue overflow, listing the root again\n");
        auto change = std::make_unique<LocalChange>("/", strRoot, false);
        change->bCIFS = true;
        QueueCounted(std::move(change), "/", false);
        return;
    }
    auto found = mapWatchPath.find(event.wd);
    if (found == mapWatchPath.end()) {
        LogPrintf("InotifyEvent file %s wd %d not found\n", name.c_str(), event.wd);
        return;
    }
    const std::string folder = found->second;
    const std::string path = name.empty() ? folder : Path_Join(folder, name);
    std::unique_ptr<LocalChange> change;
    bool folderEvent = false;
    bool relist = false;
    auto watchAndList = [this](const std::string& target) {
        try {
            WatchAndList(target);
        } catch (const std::exception& error) {
            LogPrintf("ReadInotify evnet WatchAndList '%s' failed %s\n", target.c_str(),
                      error.what());
        }
    };

    // A folder renamed over an empty one took its path: the watch of the replaced folder goes
    // alone, and the path stays with the folder that now has it.
    auto unwatch = [&] {
        auto current = mapPathWatch.find(folder);
        if (current != mapPathWatch.end() && current->second != event.wd) {
            mapWatchPath.erase(event.wd);
            return;
        }
        UnWatchFolder(folder);
    };

    if (event.mask & IN_IGNORED) {
    } else if (event.mask & IN_MOVE_SELF) {
        if (folder == "/") {
            LogPrintf("Root Moved\n");
            change = std::make_unique<LocalChange>(folder, strRoot, true);
            unwatch();
        }
    } else if (event.mask & IN_DELETE_SELF) {
        LogPrintf("UnWatchFolder %d %s\n", event.wd, "IN_DELETE_SELF");
        if (folder == "/") change = std::make_unique<LocalChange>("/", strRoot, true);
        unwatch();
    } else if (event.mask & IN_UNMOUNT) {
        LogPrintf("IN_UNMOUNT %d %s\n", event.wd, "IN_UNMOUNT");
        LocalFile entry(folder, strRoot);
        unwatch();
        if (entry.IsDeleted()) {
            change = std::make_unique<LocalChange>(folder, strRoot, true);
        } else {
            change = std::make_unique<LocalChange>(folder, strRoot, false);
            change->bCIFS = true;
            try {
                WatchFolder(folder);
            } catch (const std::exception& error) {
                LogPrintf("ReadInotify evnet WatchAndList '%s' failed %s\n", folder.c_str(),
                          error.what());
            }
        }
    } else if (event.mask & IN_MOVED_FROM) {
        change = std::make_unique<LocalChange>(path, strRoot, true);
        PairMove(*change, event, path);
        if (change->bDeleted) ForgetFolderTree(path);
    } else if (event.mask & IN_DELETE) {
        change = std::make_unique<LocalChange>(path, strRoot, true);
        ForgetFolderTree(path);
    } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        change = std::make_unique<LocalChange>(path, strRoot, false);
        // A watch still kept for this path belongs to a folder that was replaced.
        ForgetFolderTree(path);
        relist = true;
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
        change = std::make_unique<LocalChange>(path, strRoot, false);
        std::unique_ptr<FileInfo> info = change->GetFileInfo();
        if (info && info->GetFileType() == FileInfo::Folder) {
            folderEvent = true;
            watchAndList(path);
        }
    }
    if (!change) return;
    QueueCounted(std::move(change), path, folderEvent);
    if (relist) {
        LocalFile entry(path, strRoot);
        if (entry.GetFileType() == FileInfo::Folder && !entry.IsDeleted()) watchAndList(path);
    }
}

void LocalFS::PairMove(LocalChange& change, const RawEvent& event, const std::string& oldPath) {
    if (qInotifyEvents.empty()) {
        struct pollfd target = {iInotifyFD, POLLIN, 0};
        if (poll(&target, 1, 0) > 0 && (target.revents & POLLIN)) {
            std::vector<char> buffer(kReadBuffer, 0);
            ssize_t count = read(iInotifyFD, buffer.data(), buffer.size());
            if (count < 0) THROW_SYSTEM_ERROR(errno);
            AppendEvents(buffer.data(), static_cast<size_t>(count), false);
        }
    }
    LogPrintf("qInotifyEvents.size() %u\n", static_cast<unsigned>(qInotifyEvents.size()));
    if (qInotifyEvents.empty()) return;
    LogPrintf("Cookie %u %u\n", qInotifyEvents.front().cookie, event.cookie);
    if (qInotifyEvents.front().cookie != event.cookie) return;

    auto folder = mapWatchPath.find(qInotifyEvents.front().wd);
    std::string newPath =
        Path_Join(folder == mapWatchPath.end() ? "" : folder->second, qInotifyNames.front());
    std::unique_ptr<FileInfo> info = GetFileInfo(newPath);
    if (!info->IsDeleted() && info->GetFileType() == FileInfo::Folder) {
        std::string prefix = oldPath + "/";
        std::vector<std::pair<std::string, int>> moved;
        for (const auto& [path, wd] : mapPathWatch) {
            if (path == oldPath || path.rfind(prefix, 0) == 0) moved.emplace_back(path, wd);
        }
        for (const auto& [path, wd] : moved) {
            std::string renamed = newPath + path.substr(oldPath.size());
            mapPathWatch.erase(path);
            mapPathWatch[renamed] = wd;
            mapWatchPath[wd] = renamed;
        }
    }
    change.Update(newPath, false);
    qInotifyEvents.pop_front();
    qInotifyNames.pop_front();
}

// A folder that left the tree keeps its kernel watches, and one that was deleted while still
// open keeps them until it is closed: drop them, so that its events are no longer reported
// under its old paths and a new folder there is watched again. A watch that another path
// still reaches (through a link) stays.
void LocalFS::ForgetFolderTree(const std::string& path) {
    std::string prefix = path + "/";
    std::vector<int> gone;
    for (auto it = mapPathWatch.begin(); it != mapPathWatch.end();) {
        if (it->first == path || it->first.rfind(prefix, 0) == 0) {
            gone.push_back(it->second);
            it = mapPathWatch.erase(it);
        } else {
            ++it;
        }
    }
    for (int wd : gone) {
        auto other = std::find_if(mapPathWatch.begin(), mapPathWatch.end(),
                                  [wd](const auto& entry) { return entry.second == wd; });
        if (other != mapPathWatch.end()) {
            auto current = mapWatchPath.find(wd);
            if (current != mapWatchPath.end() &&
                (current->second == path || current->second.rfind(prefix, 0) == 0)) {
                current->second = other->first;
            }
            continue;
        }
        if (mapWatchPath.erase(wd) != 0) inotify_rm_watch(iInotifyFD, wd);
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
bool LocalFS::HasChange() {
    {
        std::lock_guard<std::recursive_mutex> guard(mutexChange);
        if (!ReaderReady()) THROW_RUNTIME_ERROR("Inotify reader is not ready.");
    }
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> guard(mutexChange);
            if (dqChangesQueue.empty()) return false;
            LocalChange& front = *dqChangesQueue.front();
            auto count = mapQueuedCount.find(front.strPath);
            if (count != mapQueuedCount.end() && count->second >= 2 &&
                front.strCurrentPath == front.strPath) {
                count->second -= 1;
                dqChangesQueue.pop_front();
                continue;
            }
            int64_t age = static_cast<int64_t>(ClockTime()) - front.i64Time;
            if (age > kSettleSeconds) return true;
        }
        ClockSleep(std::chrono::seconds(1));
    }
}

std::unique_ptr<FileChange> LocalFS::GetChange() {
    std::lock_guard<std::recursive_mutex> guard(mutexChange);
    if (!ReaderReady()) THROW_RUNTIME_ERROR("Inotify reader is not ready.");
    if (dqChangesQueue.empty()) return nullptr;
    std::unique_ptr<LocalChange> change = std::move(dqChangesQueue.front());
    dqChangesQueue.pop_front();
    mapQueuedCount[change->strPath] -= 1;
    return change;
}

// The full listing of a remote subtree into the index: each folder is listed page by page,
// one transaction per page, then its sub-folders in listing order. While the first listing
// of a run goes on, the progress map tells the sync loop which parts of the tree are known.
//
// Absence from a listing is not taken as a deletion: services list late, lose entries from
// a page, or show a moved folder in neither place. An entry the index knows that a listing
// left out is read afresh, and only a read that finds it gone records a deletion.

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"
#include "index/path_rules.h"
#include "net/http_client.h"
#include "net/peer_key.h"

namespace {

// Failed openings of a listing that are retried; the one after them raises.
constexpr int kListRetries = 10;
// The back-off doubles from 2^3 s up to 2^10 s.
constexpr int kFirstWaitExponent = 3;
constexpr int kLastWaitExponent = 10;
// Folders with more sub-folders than this keep one mark in the progress map, not one per
// sub-folder.
constexpr size_t kTrackedSubFolders = 99;

bool IsRemoteRoot(SyncTask& task, const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(task.mutexConf);
    return id == task.taskConf.strRemoteRoot;
}

// Opens the listing of `id`, waiting out transport failures; null when the task stopped.
std::unique_ptr<FileList> OpenListing(SyncTask& task, const std::string& id, bool bRoot) {
    for (int i = 0; task.bTaskRunning; ++i) {
        try {
            return task.pRemoteFS->ListFolder(id);
        } catch (const PeerKeyChanged&) {
            // No wait brings the recorded key back: the task holds for a new sign-in.
            throw;
        } catch (const HttpException& e) {
            if (i >= kListRetries) throw;
            const int wait = 1 << std::min(i + kFirstWaitExponent, kLastWaitExponent);
            LogPrintf("List fail %d, Retry in %d\n", i + 1, wait);
            task.Sleep(wait);
        } catch (const std::system_error& e) {
            LogPrintf("ListFolder %s %d %s\n", id.c_str(), e.code().value(), e.what());
            if (e.code().value() == ENOENT && bRoot) {
                task.SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
            }
            throw;
        }
    }
    return nullptr;
}

// Forgets the failures of every place the entry has in the index, or of `path` when it has
// none yet.
void ForgetFailures(SyncTask& task, const std::string& id, const std::string& path) {
    SqliteResult rows = task.upFileDB->GetTableInfoByRID(id);
    if (rows.empty()) task.ResetFailedFileInfo(path);
    for (IndexRow& row : rows) task.ResetFailedFileInfo(row["PATH"]);
}

// Where a listed sub-folder of the folder `parentID` is walked: its live place under that
// folder, else its first place in the index, else `joined`.
std::string SubFolderPath(SyncTask& task, const std::string& id, const std::string& parentID,
                          const std::string& joined) {
    SqliteResult rows = task.upFileDB->GetTableInfoByRID(id);
    for (IndexRow& row : rows) {
        if (row["R_PID"] == parentID && row["R_DELETED"] == "0") return row["PATH"];
    }
    return rows.empty() ? joined : rows[0]["PATH"];
}

// The folder at `path` may be treated as listed: the root keeps a mark, others lose theirs
// and fall back to their nearest marked ancestor.
void MarkListed(SyncTask& task, const std::string& path) {
    std::lock_guard<std::recursive_mutex> guard(task.mutexRemoteIndexedPath);
    if (path == "/") {
        task.mapRemoteIndexedPath[path] = true;
    } else {
        task.mapRemoteIndexedPath.erase(path);
    }
}

// A known entry that the listing of its folder left out: the service is asked for it past
// any cache, and only an answer that it is gone marks it deleted. Any other failure of the
// read raises and records nothing.
void CheckUnlisted(SyncTask& task, IndexRow& row) {
    const std::string id = row["R_ID"];
    std::unique_ptr<FileInfo> fresh;
    try {
        fresh = task.pRemoteFS->GetFileInfoUncached(id);
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) throw;
    }
    if (!fresh || fresh->IsDeleted()) {
        task.upFileDB->DeleteRemoteFileFromDB(id);
        task.ResetFailedFileInfo(row["PATH"]);
        task.bNewEvent = true;
        return;
    }
    // Alive: moved, taken out of this one of its folders, or only missing from the listing.
    if (task.upFileDB->UpdateRemoteFile(fresh.get(), "") != FileDB::None) {
        task.ResetFailedFileInfo(row["PATH"]);
        ForgetFailures(task, id, row["PATH"]);
        task.bNewEvent = true;
    }
}

// Records one entry of a folder's listing; a folder is kept for the walk below.
void RecordListed(SyncTask& task, std::unique_ptr<FileInfo> entry, const std::string& joined,
                  std::vector<std::unique_ptr<FileInfo>>& vecSubFolders) {
    if (task.upFileDB->UpdateRemoteFile(entry.get(), "") != FileDB::None) {
        task.bNewEvent = true;
        ForgetFailures(task, entry->GetID(), joined);
    }
    if (entry->GetFileType() == FileInfo::Folder) vecSubFolders.push_back(std::move(entry));
}

}  // namespace

void SyncTask::RemoteTreeIndex(std::string path, std::string id) {
    const bool bRoot = IsRemoteRoot(*this, id);
    std::unique_ptr<FileList> listing = OpenListing(*this, id, bRoot);
    ResetTaskError(SyncStatus::DISCONNECTED);
    if (!bTaskRunning) {
        if (bRoot) ResetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        return;
    }

    SqliteResult known = upFileDB->GetTableInfoByRemotePID(id);
    // A listed entry named like a known entry that is not listed (yet) waits until the unlisted
    // ones are read: a name freed by a deletion is then taken as it is, not kept as a
    // conflict name for good.
    std::map<std::string, std::string> mapKnownNames;
    for (IndexRow& row : known) {
        if (!row["R_ID"].empty() && row["R_DELETED"] == "0") {
            mapKnownNames[row["PATH_KEY"]] = row["R_ID"];
        }
    }
    std::set<std::string> setListed;
    std::vector<std::unique_ptr<FileInfo>> vecSubFolders;
    std::vector<std::unique_ptr<FileInfo>> vecWaiting;
    while (bTaskRunning && listing->HasMore()) {
        ResetTaskError(SyncStatus::DISCONNECTED);
        auto lock = upFileDB->GetDBLock();
        upFileDB->FormatQuery("BEGIN;");
        try {
            while (bTaskRunning && listing->HasNext()) {
                std::unique_ptr<FileInfo> entry = listing->Next();
                if (!entry) break;
                const std::string joined = Path_Join(path, Normalize_Path(entry->GetName()));
                if (entry->GetParents().count(id) == 0) {
                    LogPrintf("Skip %s listed in %s, not its parent\n", entry->GetID().c_str(),
                              id.c_str());
                    continue;
                }
                setListed.insert(entry->GetID());
                auto holder = mapKnownNames.find(Make_Path_Key(joined));
                if (holder != mapKnownNames.end() && holder->second != entry->GetID() &&
                    setListed.count(holder->second) == 0) {
                    vecWaiting.push_back(std::move(entry));
                    continue;
                }
                RecordListed(*this, std::move(entry), joined, vecSubFolders);
            }
        } catch (const std::exception&) {
            upFileDB->FormatQuery("COMMIT;");
            throw;
        }
        upFileDB->FormatQuery("COMMIT;");
    }
    if (!bTaskRunning) {
        if (bRoot) ResetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        return;
    }

    if (bRoot) {
        // A root that lists nothing while the index holds live entries under it is taken as
        // lost, not emptied: the task holds, and the next run lists it again.
        const bool bHadEntries = std::any_of(known.begin(), known.end(), [](IndexRow& row) {
            return !row["R_ID"].empty() && row["R_DELETED"] == "0";
        });
        if (setListed.empty() && bHadEntries) {
            SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
            THROW_SYSTEM_ERROR_MSG(ENOENT, "Remote root is empty");
        }
        ResetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
    }

    std::set<std::string> setChecked;
    for (IndexRow& row : known) {
        const std::string rowID = row["R_ID"];
        if (rowID.empty() || setListed.count(rowID) != 0 || row["R_DELETED"] == "1") continue;
        // Each read waits for the service's request limit.
        if (!bTaskRunning) return;
        if (!setChecked.insert(rowID).second) continue;
        CheckUnlisted(*this, row);
    }
    if (!bTaskRunning) return;
    if (!vecWaiting.empty()) {
        auto lock = upFileDB->GetDBLock();
        upFileDB->FormatQuery("BEGIN;");
        try {
            for (auto& entry : vecWaiting) {
                const std::string joined = Path_Join(path, Normalize_Path(entry->GetName()));
                RecordListed(*this, std::move(entry), joined, vecSubFolders);
            }
        } catch (const std::exception&) {
            upFileDB->FormatQuery("COMMIT;");
            throw;
        }
        upFileDB->FormatQuery("COMMIT;");
    }

    std::vector<std::pair<std::string, std::string>> vecWalk;
    for (auto& folder : vecSubFolders) {
        if (!bTaskRunning) break;
        const std::string joined = Path_Join(path, Normalize_Path(folder->GetName()));
        vecWalk.emplace_back(SubFolderPath(*this, folder->GetID(), id, joined), folder->GetID());
    }
    {
        // One step for the sync loop: the folder's mark never goes before its sub-folders'
        // come, or their unlisted content would pass as listed meanwhile.
        std::lock_guard<std::recursive_mutex> guard(mutexRemoteIndexedPath);
        if (vecSubFolders.size() <= kTrackedSubFolders) {
            MarkListed(*this, path);
            for (const auto& [subPath, subID] : vecWalk) mapRemoteIndexedPath[subPath] = false;
        } else {
            // The folder's one mark stands for its whole subtree until the walk ends. The
            // root has none while unlisted, and the walks below would leave only their own
            // marks in the map: everything else would pass as listed.
            mapRemoteIndexedPath[path] = false;
        }
    }
    for (const auto& [subPath, subID] : vecWalk) {
        if (!bTaskRunning) break;
        RemoteTreeIndex(subPath, subID);
    }
    MarkListed(*this, path);
    LogPrintf("RemoteListOver %s\n", path.c_str());
}

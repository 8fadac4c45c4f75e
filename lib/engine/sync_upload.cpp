// Upload and remote-update jobs: a local file streamed to the remote side on a thread of the
// transfer queue, checked against what the service returns and recorded on both sides.

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "daemon/state.h"
#include "engine/sync_task.h"
#include "engine/transfer_job.h"
#include "index/path_rules.h"
#include "net/file_media.h"

namespace {

using Row = std::map<std::string, std::string>;

// Hex digests are compared without regard to case; a QuickXorHash is base64.
bool SameHash(const std::string& a, const std::string& b) {
    if (strHashType == "QXOR") return a == b;
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// What differs between the copy the service says it stored and what was sent ("" when
// nothing does, or nothing can be told): a cut or altered copy taken as the truth would later
// go back over the good local file. The size is told from the reply alone.
std::string SizeMismatch(int64_t sentSize, FileInfo& remote) {
    if (remote.GetFileType() == FileInfo::OnlineDocument || remote.GetSize() == sentSize) return "";
    return "size " + std::to_string(remote.GetSize()) + ", sent " + std::to_string(sentSize);
}

// The hash takes a read of the whole file: it is worked out after the record, so that the
// record follows the service's reply as closely as it can. `unchanged` is the local file when
// nothing wrote it since it was read before the upload, so that its hash is that of what was
// sent.
std::string HashMismatch(FileInfo& unchanged, FileInfo& remote) {
    if (remote.GetFileType() == FileInfo::OnlineDocument || strHashType.empty()) return "";
    std::string remoteHash, sentHash;
    try {
        remoteHash = remote.GetHashValue(strHashType);
        if (!remoteHash.empty()) sentHash = unchanged.GetHashValue(strHashType);
    } catch (const std::exception& e) {
        LogPrintf("No hash to compare: %s\n", e.what());
        return "";
    }
    if (remoteHash.empty() || sentHash.empty() || SameHash(remoteHash, sentHash)) return "";
    return "hash " + remoteHash + ", sent " + sentHash;
}

// The service's copy is not what was sent. It is the engine's own write, not another client's
// change: recorded as such (unless `bRecorded`: the upload's record has it already), with the
// local side still to be sent, so that the next pass sends the file again instead of fetching
// the bad copy.
[[noreturn]] void RecordBadCopy(SyncTask& task, FileInfo* remote, const std::string& path,
                                const std::string& localID, const std::string& mismatch,
                                bool bRecorded) {
    LogPrintf("Uploaded copy of %s differs from what was sent: %s\n", path.c_str(),
              mismatch.c_str());
    task.upFileDB->InOneCommit([&] {
        if (!bRecorded) task.RecordRemoteWrite(remote, path, localID);
        task.upFileDB->BoundQuery(
            bRecorded ? "UPDATE file_table SET L_CHANGED = 1 WHERE PATH_KEY = ? AND R_ID = ?;"
                      : "UPDATE file_table SET R_CHANGED = 0, L_CHANGED = 1 WHERE PATH_KEY = ? "
                        "AND R_ID = ?;",
            {Make_Path_Key(path), remote->GetID()});
    });
    THROW_RUNTIME_ERROR("The service stored another content than was sent: " + mismatch);
}

// The local side of the row as the indexer last recorded it.
std::vector<std::string> IndexedLocal(SyncTask& task, const std::string& path) {
    SqliteResult rows = task.upFileDB->BoundQuery(
        "SELECT L_ID, L_SIZE, L_MTIME, L_DELETED FROM file_table WHERE PATH_KEY = ?;",
        {Make_Path_Key(path)});
    if (rows.empty()) return {};
    return {rows[0]["L_ID"], rows[0]["L_SIZE"], rows[0]["L_MTIME"], rows[0]["L_DELETED"]};
}

// What the index holds of the remote entry `id`, row by row.
std::set<std::string> IndexedRemote(SyncTask& task, const std::string& id) {
    std::set<std::string> rows;
    if (id.empty()) return rows;
    for (Row& row : task.upFileDB->BoundQuery(
             "SELECT PATH_KEY, R_SIZE, R_MTIME, R_HASH, R_DELETED FROM file_table WHERE R_ID = ?;",
             {id})) {
        rows.insert(row["PATH_KEY"] + "|" + row["R_SIZE"] + "|" + row["R_MTIME"] + "|" +
                    row["R_HASH"] + "|" + row["R_DELETED"]);
    }
    return rows;
}

// The remote indexer has recorded a change of the written entry that came after the write (a
// deletion, another version): a record of the write itself would bring back what the service
// no longer holds. The write refused any change that came before it, so what the index learnt
// of the entry since the upload began, other than the write itself, is later.
bool FeedRecordedLater(SyncTask& task, FileInfo& written, const std::set<std::string>& before) {
    if (IndexedRemote(task, written.GetID()) == before) return false;
    std::string hash;
    try {
        hash = written.GetHashValue(strHashType);
    } catch (const std::exception&) {
        // No hash to tell versions of one size and time apart.
    }
    for (Row& row : task.upFileDB->BoundQuery(
             "SELECT R_SIZE, R_MTIME, R_HASH FROM file_table WHERE R_ID = ? AND R_DELETED = 0;",
             {written.GetID()})) {
        if (row["R_SIZE"] == std::to_string(written.GetSize()) &&
            row["R_MTIME"] == std::to_string(written.GetModifiedTime()) &&
            (hash.empty() || row["R_HASH"].empty() || row["R_HASH"] == hash)) {
            return false;
        }
    }
    return true;
}

// The record of an upload, whole or not at all after a crash, in one sync of the index: the
// service's entry `remote` paired with `sent`, the local version that was sent (`local` as read
// before the upload, or the file as it is now when nothing wrote it since). `indexedBefore` and
// `remoteBefore` are what the index held of both sides before the upload.
void RecordUpload(SyncTask& task, FileInfo& remote, FileInfo& sent, FileInfo& local,
                  const std::string& path, const std::string& localID, bool bUpdate,
                  const std::vector<std::string>& indexedBefore,
                  const std::set<std::string>& remoteBefore) {
    task.upFileDB->InOneCommit([&] {
        auto lock = task.upFileDB->GetDBLock();
        // Left as the indexer recorded it, the later change is decided on the next pass as
        // it would have been had this record come first.
        const bool bLater = FeedRecordedLater(task, remote, remoteBefore);
        if (bLater) {
            LogPrintf("Remote file %s changed after its upload\n", remote.GetID().c_str());
        } else {
            task.RecordRemoteWrite(&remote, path, localID);
        }
        if (bUpdate) {
            // Another client renamed or moved the file while it was sent: the record followed
            // it to its new place, and the local copy left here holds what was sent. Only the
            // move is left, for the next pass to carry over to the local side.
            task.upFileDB->BoundQuery(
                "UPDATE file_table SET L_CHANGED = 0 WHERE PATH_KEY = ? AND L_ID = ? "
                "AND L_DELETED = 0 AND L_SIZE = ? AND L_MTIME = ? AND R_ID = ? AND R_DELETED = 1;",
                {Make_Path_Key(path), localID, static_cast<long long>(local.GetSize()),
                 static_cast<long long>(local.GetModifiedTime()), remote.GetID()});
        }
        if (remote.GetFileType() == FileInfo::OnlineDocument) {
            if (!bLater) task.upFileDB->SetChangedStatus(path);
            return;
        }
        // The service's entry is the version that was sent, whatever time the service gave
        // it. A save made meanwhile stays a local change: when the indexer has recorded
        // it already the row keeps it, and otherwise its event comes after this record.
        if (IndexedLocal(task, path) != indexedBefore) {
            if (bLater) return;
            task.upFileDB->BoundQuery(
                "UPDATE file_table SET R_CHANGED = 0, R_FROM = '' WHERE PATH_KEY = ? AND R_ID = ? "
                "AND R_DELETED = 0;",
                {Make_Path_Key(path), remote.GetID()});
            task.upFileDB->UpdateChangedStatus(path);
            return;
        }
        task.upFileDB->UpdateLocalFile(&sent, "");
        if (bLater) {
            task.upFileDB->BoundQuery(
                "UPDATE file_table SET L_CHANGED = 0, L_FROM = '' WHERE PATH_KEY = ? AND L_ID = ? "
                "AND L_DELETED = 0 AND R_ID = ?;",
                {Make_Path_Key(path), localID, remote.GetID()});
            return;
        }
        task.upFileDB->BoundQuery(
            "UPDATE file_table SET L_CHANGED = 0, R_CHANGED = 0, L_FROM = '', R_FROM = '' "
            "WHERE PATH_KEY = ? AND R_ID = ? AND R_DELETED = 0 AND L_ID = ? AND L_DELETED = 0;",
            {Make_Path_Key(path), remote.GetID(), localID});
        LogPrintf("Set %s is synced\n", path.c_str());
    });
}

// What an upload job's own handling counts against the file, as the common handling would.
std::function<void(const std::exception&)> CountUploadFailure(SyncTask& task,
                                                              const std::string& path,
                                                              int64_t size) {
    return [&task, path, size](const std::exception& failure) {
        task.RecordFailure(path, "upload", static_cast<long>(size), failure, 1);
    };
}

// Both upload jobs: `remoteID` is the parent folder's id for a new file, else the file's own.
void UploadBody(SyncTask& task, File_Media& media, const std::string& localID,
                const std::string& remoteID, const std::string& path, bool bUpdate,
                const Row& decided, int64_t& size) {
    const std::vector<std::string> indexedBefore = IndexedLocal(task, path);
    std::set<std::string> remoteBefore = IndexedRemote(task, bUpdate ? remoteID : "");
    // The version that is sent: what the record pairs with the service's entry.
    std::unique_ptr<FileInfo> local = task.pLocalFS->GetFile(media, localID);
    size = local->GetSize();
    if (task.pRemoteFS->GetFreeSpace() < size) THROW_SYSTEM_ERROR(28);
    std::unique_ptr<FileInfo> remote;
    if (bUpdate) {
        // The remote file may have changed since the decision without the index knowing
        // yet; overwriting it then would lose that version.
        std::unique_ptr<FileInfo> fresh = task.pRemoteFS->GetFileInfoUncached(remoteID);
        // Deleted there: not a version to overwrite, but a deletion for the job to record.
        if (fresh->IsDeleted()) THROW_SYSTEM_ERROR_MSG(ENOENT, remoteID + " is deleted.");
        Row row = decided;
        bool bChanged = false, bContentChanged = false;
        task.upFileDB->CheckRemoteFileInfo(row, fresh.get(), bChanged, bContentChanged);
        if (bChanged) {
            task.upFileDB->UpdateRemoteFile(fresh.get(), "");
            THROW_RUNTIME_ERROR("Remote file change\n");
        }
        LogPrintf("Update file %s\n", localID.c_str());
        // Conditional on the version just read: a write another client makes while this one
        // is sent is refused by the side rather than replaced.
        remote = task.pRemoteFS->UpdateFile(media, remoteID, fresh->GetVersion());
    } else {
        LogPrintf("Upload file %s\n", localID.c_str());
        remote = task.pRemoteFS->PutFile(media, Basename(path), remoteID);
    }
    LogPrintf("remote file %s\n", remote->GetID().c_str());
    // A service that gives the written file a new id: the index knew nothing of that id.
    if (remote->GetID() != remoteID) remoteBefore.clear();
    std::unique_ptr<FileInfo> now = task.pLocalFS->GetFileInfo(localID);
    const bool bUnchanged =
        now->GetVersion() == local->GetVersion() && !local->GetVersion().empty();
    const std::string sizeMismatch = SizeMismatch(media.Get_Size(), *remote);
    if (!sizeMismatch.empty())
        RecordBadCopy(task, remote.get(), path, localID, sizeMismatch, false);
    RecordUpload(task, *remote, bUnchanged ? *now : *local, *local, path, localID, bUpdate,
                 indexedBefore, remoteBefore);
    if (bUnchanged) {
        const std::string hashMismatch = HashMismatch(*now, *remote);
        // A write while the hash was worked out leaves the hash unknown, not different.
        if (!hashMismatch.empty() &&
            task.pLocalFS->GetFileInfo(localID)->GetVersion() == local->GetVersion()) {
            RecordBadCopy(task, remote.get(), path, localID, hashMismatch, true);
        }
    }
    task.ResetFailedFileInfo(path);
    task.InsertLog("done", static_cast<long>(ClockTime()), "upload", "file", path, "");
}

}  // namespace

bool SyncTask::LocalRootHoldsEntries() {
    std::error_code error;
    const std::string tempName = Basename(strTempDir);
    for (std::filesystem::directory_iterator it(pLocalFS->Root(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() != tempName) return true;
    }
    return false;
}

void SyncTask::Upload(std::string localID, std::string parentID, std::string path) {
    Task::Job job([this, localID, parentID, path](Task* queued) {
        File_Media& media = *queued->GetFileMedia();
        media.SetBandwidthLimiter(&uploadBandwidth);
        int64_t size = 0;
        RunTransferJob(
            *this, Task::Upload, path, size,
            [&] { UploadBody(*this, media, localID, parentID, path, false, {}, size); },
            [&](const std::system_error& e) {
                const int code = e.code().value();
                if (code == 13) {
                    AddFailedFileInfo(path, "upload", static_cast<long>(size), e.what(), 3);
                    return JobCode::Recorded;
                }
                if (code == 17 || code == 33) {
                    bReIndexRemote = true;
                    LogPrintf("Set bReIndexRemote true\n");
                    // Counted as well: a clash the listing does not explain (an entry the
                    // index keeps under another name) would otherwise be retried for good.
                    AddFailedFileInfo(path, "upload", static_cast<long>(size), e.what(), 1);
                    return JobCode::Recorded;
                }
                if (code != 2) return JobCode::Unhandled;
                LogPrintf("Upload Missing local files %s\n", localID.c_str());
                // Under an emptied root (an unmounted volume) every file looks deleted;
                // recording that would delete the remote copies next pass.
                if (!LocalRootHoldsEntries()) {
                    SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
                    return JobCode::Recorded;
                }
                std::unique_ptr<FileInfo> fresh = pLocalFS->GetFileInfo(localID);
                upFileDB->UpdateLocalFile(fresh.get(), "");
                if (fresh->IsDeleted()) return JobCode::Recorded;
                // The local file is there: the folder it goes into may be gone.
                return RecordRemoteGone(parentID, e, CountUploadFailure(*this, path, size))
                           ? JobCode::Silent
                           : JobCode::Recorded;
            });
    });
    transManager.AddTask(std::move(job), Task::Upload, TaskIdOf(*this), path, bTaskRunning);
}

void SyncTask::UpdateRemote(std::string localID, std::string remoteID, std::string path) {
    Task::Job job([this, localID, remoteID, path, decided = DecidedRow(path)](Task* queued) {
        File_Media& media = *queued->GetFileMedia();
        media.SetBandwidthLimiter(&uploadBandwidth);
        int64_t size = 0;
        RunTransferJob(
            *this, Task::Upload, path, size,
            [&] { UploadBody(*this, media, localID, remoteID, path, true, decided, size); },
            [&](const std::system_error& e) {
                if (e.code().value() == ENOENT) {
                    // Deleted on the service (or the local file went, which the fresh read
                    // of the remote file tells apart): the next pass sends the local file as
                    // a new one, or carries the deletion over.
                    return RecordRemoteGone(remoteID, e, CountUploadFailure(*this, path, size))
                               ? JobCode::Silent
                               : JobCode::Recorded;
                }
                if (e.code().value() != kChangedSinceRead) return JobCode::Unhandled;
                // Another client wrote the file while this one was sent. Its version is
                // recorded, and the next pass decides between the two again.
                LogPrintf("Remote file %s changed during the update\n", remoteID.c_str());
                RecordRemoteChange(remoteID);
                return JobCode::Silent;
            });
    });
    transManager.AddTask(std::move(job), Task::Upload, TaskIdOf(*this), path, bTaskRunning);
}

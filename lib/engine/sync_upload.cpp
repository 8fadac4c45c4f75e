// Upload and remote-update jobs: a local file streamed to the remote side on a thread of the
// transfer queue, checked against what the service returns and recorded on both sides.

#include <cstring>
#include <filesystem>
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

// Both upload jobs: `remoteID` is the parent folder's id for a new file, else the file's own.
void UploadBody(SyncTask& task, File_Media& media, const std::string& localID,
                const std::string& remoteID, const std::string& path, bool bUpdate,
                const Row& decided, int64_t& size) {
    std::unique_ptr<FileInfo> local = task.pLocalFS->GetFile(media, localID);
    size = local->GetSize();
    if (task.pRemoteFS->GetFreeSpace() < size) THROW_SYSTEM_ERROR(28);
    std::unique_ptr<FileInfo> remote;
    if (bUpdate) {
        // The remote file may have changed since the decision without the index knowing
        // yet; overwriting it then would lose that version.
        std::unique_ptr<FileInfo> fresh = task.pRemoteFS->GetFileInfoUncached(remoteID);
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
    // The record of the upload, whole or not at all after a crash, in one sync of the index.
    task.upFileDB->InOneCommit([&] {
        if (local->GetModifiedTime() != remote->GetModifiedTime() ||
            local->GetSize() != remote->GetSize()) {
            std::unique_ptr<FileInfo> fresh = task.pLocalFS->GetFileInfo(localID);
            LogPrintf("ModifiedTime %ld %ld\n", static_cast<long>(fresh->GetModifiedTime()),
                      static_cast<long>(remote->GetModifiedTime()));
            LogPrintf("Size %ld %ld\n", static_cast<long>(fresh->GetSize()),
                      static_cast<long>(remote->GetSize()));
            LogPrintf("Hash %s %s\n", fresh->GetHashValue(strHashType).c_str(),
                      remote->GetHashValue(strHashType).c_str());
            task.upFileDB->UpdateLocalFile(fresh.get(), "");
        }
        task.RecordRemoteWrite(remote.get(), path, localID);
        if (bUpdate) {
            // Another client renamed or moved the file while it was sent: the record followed
            // it to its new place, and the local copy left here holds what was sent. Only the
            // move is left, for the next pass to carry over to the local side.
            task.upFileDB->BoundQuery(
                "UPDATE file_table SET L_CHANGED = 0 WHERE PATH_KEY = ? AND L_ID = ? "
                "AND L_DELETED = 0 AND L_SIZE = ? AND L_MTIME = ? AND R_ID = ? AND R_DELETED = 1;",
                {Make_Path_Key(path), localID, static_cast<long long>(local->GetSize()),
                 static_cast<long long>(local->GetModifiedTime()), remote->GetID()});
        }
        if (!bUpdate) LogPrintf("UpdateRemoteFile\n");
        if (remote->GetFileType() == FileInfo::OnlineDocument) {
            task.upFileDB->SetChangedStatus(path);
        } else {
            task.upFileDB->UpdateChangedStatus(path);
        }
        if (!bUpdate) LogPrintf("UpdateChangedStatus\n");
    });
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

void SyncTask::RecordUploadFolderMissing(const std::string& parentID, const std::string& path,
                                         long size, const std::string& message) {
    // The folder was deleted on the service before the index heard of it. Left unrecorded,
    // the same upload would be decided again at once, over and over, until the feed told;
    // a fresh read past any cache records the deletion now, as the feed would have.
    std::unique_ptr<FileInfo> folder;
    try {
        folder = pRemoteFS->GetFileInfoUncached(parentID);
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) {
            AddFailedFileInfo(path, "upload", size, e.what(), 1);
            return;
        }
    } catch (const std::exception& e) {
        // Called from the job's error handler: nothing may escape it.
        AddFailedFileInfo(path, "upload", size, e.what(), 1);
        return;
    }
    if (folder && !folder->IsDeleted()) {
        // Alive: the answer is not explained; it counts as a failure of this file.
        AddFailedFileInfo(path, "upload", size, message, 1);
        return;
    }
    LogPrintf("Remote folder %s of %s is gone\n", parentID.c_str(), path.c_str());
    if (upRemoteRoot && parentID == upRemoteRoot->GetID()) {
        // A lost root is held, never recorded as a deletion of everything below it.
        SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        return;
    }
    SqliteResult rows = upFileDB->GetTableInfoByRID(parentID);
    upFileDB->DeleteRemoteFileFromDB(parentID);
    for (auto& row : rows) ResetFailedFileInfo(row["PATH"]);
    bNewEvent = true;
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
                if (!fresh->IsDeleted()) {
                    RecordUploadFolderMissing(parentID, path, static_cast<long>(size), e.what());
                }
                return JobCode::Recorded;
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

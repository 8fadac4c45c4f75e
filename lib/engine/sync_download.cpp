// Download and local-update jobs: remote content streamed into a temporary file on a thread
// of the transfer queue, checked against the index and put in place in the local folder.

#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/throw.h"
#include "daemon/state.h"
#include "engine/sync_task.h"
#include "engine/transfer_job.h"
#include "net/file_media.h"

namespace {

using Row = std::map<std::string, std::string>;

void CheckFreeSpace(SyncTask& task, int64_t size) {
    if (task.pLocalFS->GetFreeSpace() < size) THROW_SYSTEM_ERROR(28);
}

// A cut transfer or an error body must never be put in place: both sides would then look
// changed and the bad copy could win and go back over the good one.
void CheckDownloadedSize(File_Media& media, FileInfo& downloaded) {
    if (downloaded.GetFileType() == FileInfo::OnlineDocument) return;
    media.CloseFile();
    // Read on the file's own descriptor: its name may lead elsewhere by now.
    if (media.TargetSize() != downloaded.GetSize()) {
        THROW_RUNTIME_ERROR("Downloaded file does not match the remote entry.");
    }
}

// The index's record of the file in place, common to both jobs. `placedPath` is the row's
// path when the file is new there: the record pairs it with the row's remote entry, also
// with a document that no local item holds (any other local file of its name is a file of
// its own).
void RecordPlaced(SyncTask& task, FileInfo& downloaded, FileInfo& local, const std::string& path,
                  const std::string& placedPath) {
    LogPrintf("local file %s\n", local.GetID().c_str());
    if (downloaded.GetFileType() != FileInfo::OnlineDocument &&
        (downloaded.GetModifiedTime() != local.GetModifiedTime() ||
         downloaded.GetSize() != local.GetSize())) {
        LogPrintf("ModifiedTime %ld %ld\n", static_cast<long>(local.GetModifiedTime()),
                  static_cast<long>(downloaded.GetModifiedTime()));
        LogPrintf("Size %ld %ld\n", static_cast<long>(local.GetSize()),
                  static_cast<long>(downloaded.GetSize()));
        LogPrintf("Hash %s %s\n", local.GetHashValue(strHashType).c_str(),
                  downloaded.GetHashValue(strHashType).c_str());
    }
    task.upFileDB->InOneCommit([&] {
        task.upFileDB->UpdateLocalFile(&local, "", false, placedPath);
        if (downloaded.GetFileType() == FileInfo::OnlineDocument) {
            task.upFileDB->SetChangedStatus(path);
        } else {
            task.upFileDB->UpdateChangedStatus(path);
        }
    });
}

// What follows the record: the path's failure forgotten, the event logged.
void ReportPlaced(SyncTask& task, const std::string& path) {
    task.ResetFailedFileInfo(path);
    task.InsertLog("done", static_cast<long>(ClockTime()), "download", "file", path, "");
}

void RaiseRemoteChange() {
    THROW_RUNTIME_ERROR("Remote file change\n");
}

}  // namespace

void SyncTask::Download(std::string remoteID, std::string parentID, std::string path, long size) {
    Task::Job job([this, remoteID, parentID, path, size](Task* queued) {
        File_Media& media = *queued->GetFileMedia();
        media.SetBandwidthLimiter(&downloadBandwidth);
        const int64_t failedSize = size;
        auto body = [&] {
            LogPrintf("Download file %s\n", remoteID.c_str());
            CheckFreeSpace(*this, size);
            std::unique_ptr<FileInfo> downloaded = pRemoteFS->GetFile(media, remoteID);
            {
                // The check of the row, the placing and its record are one unit for the
                // index: an indexer that finds the file only ever finds it recorded, paired
                // with the row's entry, and never takes it for a local file of its own.
                auto lock = upFileDB->GetDBLock();
                bool bChanged = false, bContentChanged = false;
                upFileDB->CheckRemoteFileInfo(path, downloaded.get(), bChanged, bContentChanged);
                if (bContentChanged) RaiseRemoteChange();
                CheckDownloadedSize(media, *downloaded);
                std::unique_ptr<FileInfo> local =
                    pLocalFS->PutFile(media, Basename(path), parentID);
                RecordPlaced(*this, *downloaded, *local, path, path);
            }
            ReportPlaced(*this, path);
        };
        RunTransferJob(*this, Task::Download, path, failedSize, body,
                       [&](const std::system_error& e) {
                           if (e.code().value() != 2) return JobCode::Unhandled;
                           try {
                               std::unique_ptr<FileInfo> entry = pRemoteFS->GetFileInfo(remoteID);
                               if (entry->IsDeleted()) {
                                   upFileDB->UpdateRemoteFile(entry.get(), "");
                                   return JobCode::Silent;
                               }
                           } catch (const std::exception& ignored) {
                               LogPrintf("Re-stat failed %s\n", ignored.what());
                           }
                           return JobCode::Recorded;
                       });
    });
    transManager.AddTask(std::move(job), Task::Download, TaskIdOf(*this), path, bTaskRunning);
}

void SyncTask::UpdateLocal(std::string remoteID, std::string localID, std::string path) {
    Task::Job job([this, remoteID, localID, path, decided = DecidedRow(path)](Task* queued) {
        File_Media& media = *queued->GetFileMedia();
        media.SetBandwidthLimiter(&downloadBandwidth);
        int64_t size = 0;
        auto body = [&] {
            LogPrintf("update file %s\n", remoteID.c_str());
            std::unique_ptr<FileInfo> before = pRemoteFS->GetFileInfo(remoteID);
            if (upFileDB->UpdateRemoteFile(before.get(), "") != FileDB::None) RaiseRemoteChange();
            size = before->GetSize();
            CheckFreeSpace(*this, size);
            std::unique_ptr<FileInfo> downloaded = pRemoteFS->GetFile(media, remoteID);
            size = downloaded->GetSize();
            if (upFileDB->UpdateRemoteFile(downloaded.get(), "") != FileDB::None) {
                RaiseRemoteChange();
            }
            CheckDownloadedSize(media, *downloaded);
            // A local edit made since the decision (the settle time, the queue and the
            // transfer lie between) would be overwritten with no copy anywhere.
            std::unique_ptr<FileInfo> current = pLocalFS->GetFileInfo(localID);
            Row row = decided;
            bool bChanged = false, bContentChanged = false;
            upFileDB->CheckLocalFileInfo(row, current.get(), bChanged, bContentChanged);
            if (bChanged) {
                upFileDB->UpdateLocalFile(current.get(), "");
                THROW_RUNTIME_ERROR("Local file change\n");
            }
            // Conditional on the version just read: a save that lands before the new content
            // is put in place keeps the file.
            std::unique_ptr<FileInfo> local =
                pLocalFS->UpdateFile(media, localID, current->GetVersion());
            RecordPlaced(*this, *downloaded, *local, path, "");
            ReportPlaced(*this, path);
        };
        RunTransferJob(*this, Task::Download, path, size, body, [&](const std::system_error& e) {
            if (e.code().value() != kChangedSinceRead) return JobCode::Unhandled;
            LogPrintf("Local file %s changed before it was replaced\n", localID.c_str());
            RecordLocalChange(localID);
            return JobCode::Silent;
        });
    });
    transManager.AddTask(std::move(job), Task::Download, TaskIdOf(*this), path, bTaskRunning);
}

// A sync task's state, its error set, its preparation for a run and its settings.

#include "engine/sync_task.h"

#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "base/throw.h"
#include "control/remote_file_system.h"
#include "daemon/state.h"
#include "engine/refused_roots.h"
#include "engine/task_scope.h"
#include "googledrive/google_drive.h"
#include "index/index_damage.h"

SyncTask::SyncTask(std::string user, TaskConf& conf) : taskConf(conf) {
    (void)user;
    BuildPathCondition();
    // The callback refers to nothing of the task: the one installed last serves every task.
    transManager.SetExceptionCallBack(
        [](const std::runtime_error& e, Task::TaskType type, int iTaskID, std::string strPath) {
            LogPrintf("transManager got Execption %s %s %d '%s'\n", e.what(),
                      Task::TypeName[type].c_str(), iTaskID, strPath.c_str());
        });
}

SyncTask::~SyncTask() = default;

bool SyncTask::IsTaskError(SyncStatus::Status status) {
    std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
    return setTaskError.count(status) != 0;
}

void SyncTask::SetTaskError(SyncStatus::Status status) {
    std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
    setTaskError.insert(status);
    LogPrintf("SetTaskError %s\n", SyncStatus::NameOf(status).c_str());
}

void SyncTask::ResetTaskError(SyncStatus::Status status) {
    std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
    if (setTaskError.erase(status) != 0) {
        LogPrintf("ResetTaskError %s\n", SyncStatus::NameOf(status).c_str());
    }
}

void SyncTask::ClearTaskError() {
    std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
    setTaskError.clear();
}

SyncStatus::Status SyncTask::GetStatus() {
    std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
    return setTaskError.empty() ? eRunStatus.load() : *setTaskError.begin();
}

bool SyncTask::IsLostSyncRoot() {
    std::lock_guard<std::recursive_mutex> guard(mutexTaskError);
    return setTaskError.count(SyncStatus::LOST_LOCAL_FOLDER) != 0 ||
           setTaskError.count(SyncStatus::LOST_REMOTE_FOLDER) != 0;
}

void SyncTask::InsertLog(std::string status, long time, std::string eventType, std::string fileType,
                         std::string path, std::string message) {
    std::string joined;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        joined = Path_Join(taskConf.strLocalRoot, path);
    }
    if (!upLogDB) THROW_RUNTIME_ERROR("No event log.");
    if (message.empty()) {
        upLogDB->InsertLog(status, time, eventType, fileType, joined);
    } else {
        upLogDB->InsertLogMsg(status, time, eventType, fileType, joined, message);
    }
}

void SyncTask::Initial() {
    // The sign-in publishes the hash type once; until then no run reads it.
    if (!IsHashTypePublished()) THROW_RUNTIME_ERROR("The hash type is not known yet.");
    std::lock_guard<std::recursive_mutex> confGuard(mutexConf);
    ClearTaskError();
    ClearFailedFileInfo();
    {
        std::lock_guard<std::recursive_mutex> guard(mutexFailed);
        bFailedListWritten = false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(mutexRemoteIndexedPath);
        mapRemoteIndexedPath.clear();
    }
    bLocalIndexing = false;
    bRemoteIndexing = false;
    bLocalIndexed = false;
    bRemoteIndexed = false;
    bReIndexRemote = false;
    bIndexDamaged = false;
    bNewEvent = true;

    const std::string indexPath = IndexPath();
    try {
        if (!upLocalFS) {
            upLocalFS = fnMakeLocalFS(GetPathFromVirtualPath(taskConf.strLocalRoot, strUser));
            pLocalFS = upLocalFS.get();
            // Its watcher's waits end with the run, as the driver's do.
            pLocalFS->SetRunningFlag(&bTaskRunning);
            RefuseForbiddenLocalRoot();
        }
        if (!upLocalRoot) upLocalRoot = upLocalFS->GetFileInfo("/");
        upFileDB.reset();
        try {
            upFileDB = std::make_unique<FileDB>(indexPath);
        } catch (const std::exception& e) {
            ReportDamagedIndex(indexPath, e);
            throw;
        }
        PrepareTempDir();
    } catch (...) {
        SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
        throw;
    }

    try {
        if (!upRemoteFS) {
            upRemoteFS = GetRemoteFileSystem(upOauth.get(), strTempDir, tempFolder.Fd());
            pRemoteFS = upRemoteFS.get();
            pRemoteFS->SetRunningFlag(&bTaskRunning);
            ApplyServiceSettings(taskConf.bSyncAbuse);
        }
        if (!upRemoteRoot) upRemoteRoot = pRemoteFS->GetFileInfo(taskConf.strRemoteRoot);
    } catch (...) {
        SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        throw;
    }

    // A root that failed these checks is read afresh by the next attempt, so that a restored
    // root is seen without a stop.
    if (upRemoteRoot->IsDeleted() || upRemoteRoot->GetFileType() != FileInfo::Folder) {
        upRemoteRoot.reset();
        SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
        THROW_RUNTIME_ERROR("upRemoteRoot.IsDeleted()");
    }
    if (upLocalRoot->IsDeleted() || upLocalRoot->GetFileType() != FileInfo::Folder) {
        upLocalRoot.reset();
        SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
        THROW_RUNTIME_ERROR("upLocalRoot.IsDeleted()");
    }
    try {
        BindRoots();
    } catch (const std::exception& e) {
        // The first read of the index's rows finds damage that the open did not.
        if (ReportDamagedIndex(indexPath, e)) SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
        throw;
    }
    eRunStatus = SyncStatus::SYNCING;
}

void SyncTask::RefuseForbiddenLocalRoot() {
    // Checked on the resolved path that every later open of the root goes by, before anything
    // is made or listed there: a link or a ".." step to the folder counts as the folder.
    const std::string reason = RefusedLocalRootReason(upLocalFS->Root(), strUser);
    if (reason.empty()) return;
    const std::string root = upLocalFS->Root();
    // Resolved again by the next attempt, which sees a folder that was put right meanwhile.
    pLocalFS = nullptr;
    upLocalFS.reset();
    LogPrintf("Local root %s is not synced: %s\n", root.c_str(), reason.c_str());
    THROW_RUNTIME_ERROR("Refused local root " + root);
}

bool SyncTask::ReportDamagedIndex(const std::string& path, const std::exception& error) {
    const std::string damage = IndexDamage(error);
    if (damage.empty()) return false;
    ReportIndexDamage(path, damage);
    return true;
}

void SyncTask::ReportIndexDamage(const std::string& path, const std::string& damage) {
    LogPrintf("Task index %s is damaged: %s\n", path.c_str(), damage.c_str());
    // Kept as lost_local_folder: saving the settings of such a task starts a new index. The
    // entry on the root tells the user why and what to do, at once.
    AddFailedFileInfo("/", "download", 0,
                      damage + "; save the task's settings to rebuild the index", 3);
    bIndexDamaged = true;
    bIndexChecked = false;
}

void SyncTask::NoteIndexDamage(const std::exception& error) {
    if (upFileDB) upFileDB->NoteDamage(IndexDamage(error));
}

std::string SyncTask::IndexPath() {
    std::lock_guard<std::recursive_mutex> guard(mutexConf);
    return Path_Join(TaskConf::GetTaskDir(strUser, connConf.iConnectionID),
                     std::to_string(taskConf.iTaskID) + ".sqlite");
}

void SyncTask::PrepareTempDir() {
    // Every later use goes through the descriptor held here, never through the name.
    try {
        tempFolder.Prepare(upLocalFS->Root());
    } catch (...) {
        strTempDir = tempFolder.Path();
        throw;
    }
    strTempDir = tempFolder.Path();
}

void SyncTask::BindRoots() {
    try {
        upFileDB->SetRoot(upLocalRoot.get(), upRemoteRoot.get(), upLocalFS->Root());
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "Root Changed") {
            // Reported as the lost side, so that new settings reset the index.
            std::map<std::string, std::string> row = upFileDB->GetTableInfoByPath("/");
            const bool bRemote = row["R_ID"] != upRemoteRoot->GetID();
            if (bRemote) SetTaskError(SyncStatus::LOST_REMOTE_FOLDER);
            if (!bRemote || row["L_ID"] != upLocalRoot->GetID()) {
                SetTaskError(SyncStatus::LOST_LOCAL_FOLDER);
            }
        }
        throw;
    }
    // A remote root trashed and restored leaves its row and everything below it marked
    // deleted: record the live root and decide nothing before a full listing.
    std::map<std::string, std::string> row = upFileDB->GetTableInfoByPath("/");
    if (row["R_DELETED"] == "1") {
        LogPrintf("Remote root %s is live again\n", upRemoteRoot->GetID().c_str());
        upFileDB->UpdateRemoteFile(upRemoteRoot.get(), "");
        bReIndexRemote = true;
    }
}

void SyncTask::ApplyServiceSettings(bool bSyncAbuse) {
    if (!upRemoteFS || !upOauth || upOauth->Get_Service_Type() != "googledrive") return;
    // Downloads of files the service flags as abusive follow "sync_abuse". Other sides (a
    // test's stand-in for the driver) have no such switch.
    if (auto* drive = dynamic_cast<GoogleDrive*>(upRemoteFS.get())) {
        drive->bAcknowledgeAbuse = bSyncAbuse;
    }
}

std::string SyncTask::GetPathCondition() {
    std::lock_guard<std::recursive_mutex> guard(mutexConf);
    return strPathCondition;
}

void SyncTask::BuildPathCondition() {
    std::lock_guard<std::recursive_mutex> guard(mutexConf);
    strPathCondition = PathConditionOf(taskConf);
    LogPrintf("strPathCondition %s\n", strPathCondition.c_str());
}

std::string SyncTask::PathConditionOf(const TaskConf& conf) {
    return TaskPathCondition(conf, FileDB::DaemonPathRules());
}

void SyncTask::UpdateTaskConf(TaskConf& conf) {
    LogPrintf("UpdateTaskConf\n");
    std::lock_guard<std::recursive_mutex> startStop(mutexStartStop);
    bool bRestart = false;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        bRestart = IsLostSyncRoot();
        if (!bRestart) {
            if (conf.strLocalRoot != taskConf.strLocalRoot ||
                conf.strRemoteRoot != taskConf.strRemoteRoot) {
                THROW_SYSTEM_ERROR_MSG(EINVAL, "Can't change the root.");
            }
            ReleaseHeldDeletions(conf);
            taskConf = conf;
            BuildPathCondition();
        }
    }
    if (bRestart) {
        // A run held for a damaged index has its run flag cleared for a moment.
        bool bWasRunning = bTaskRunning;
        {
            std::lock_guard<std::mutex> guard(mutexRunFlag);
            bWasRunning = bWasRunning || (fInitial.valid() && !bStopAsked);
        }
        Stop();
        int iTaskID = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(mutexConf);
            iTaskID = taskConf.iTaskID;
        }
        const std::string taskDir = TaskConf::GetTaskDir(strUser, connConf.iConnectionID);
        // The journal files go too: frames of the old index left beside a new one would be
        // read back into it.
        for (const char* extension : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".cursor.json"}) {
            unlink(Path_Join(taskDir, std::to_string(iTaskID) + extension).c_str());
        }
        {
            std::lock_guard<std::recursive_mutex> guard(mutexConf);
            taskConf = conf;
            BuildPathCondition();
        }
        if (bWasRunning) Start();
    }
    {
        // A running preparation builds or replaces the driver under mutexConf.
        std::lock_guard<std::recursive_mutex> startStop(mutexStartStop);
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        ApplyServiceSettings(conf.bSyncAbuse);
    }
    ClearFailedFileInfo();
    bNewEvent = true;
}

void SyncTask::ReleaseHeldDeletions(const TaskConf& conf) {
    const std::string oldCondition = strPathCondition;
    const std::string newCondition = PathConditionOf(conf);
    if (oldCondition == newCondition) return;
    // A stopped task has no index object; its index file holds the rows all the same.
    std::unique_ptr<FileDB> upOwnIndex;
    FileDB* db = upFileDB.get();
    if (!db) {
        const std::string path = Path_Join(TaskConf::GetTaskDir(strUser, connConf.iConnectionID),
                                           std::to_string(taskConf.iTaskID) + ".sqlite");
        if (access(path.c_str(), F_OK) != 0) return;
        upOwnIndex = std::make_unique<FileDB>(path);
        db = upOwnIndex.get();
    }
    // Deletions that the old settings kept out of the sync are not carried out now that the
    // scope widens: the deleted side is to be made again from the live one.
    auto lock = db->GetDBLock();
    db->FormatQuery("BEGIN;");
    try {
        for (const std::string& statement : HeldDeletionReleases(oldCondition, newCondition)) {
            db->FormatQuery("%s", statement.c_str());
        }
        db->FormatQuery("COMMIT;");
    } catch (...) {
        db->FormatQuery("ROLLBACK;");
        throw;
    }
}

// The folder a move puts an entry into, read afresh just before the move. The indexers learn
// late of a folder that its side trashed, deleted or moved meanwhile; a move into it would take
// the entry along, into the service's trash or to a place nobody chose. Such a move is not
// made: the folder's state is recorded, and the next pass decides with it known, which keeps
// the moved entry. A rename in place needs no such read: the entry stays in its folder.

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"

SyncTask::MoveTarget SyncTask::ReadMoveTarget(
    const std::string& parentID, const std::string& sourcePath, const std::string& targetPath,
    bool bRemote, const std::function<void(const std::exception&)>& count) {
    const std::string parentPath = Dirname(targetPath);
    // A lost root holds the whole task; it is watched for elsewhere.
    if (parentID.empty() || parentPath == "/") return MoveTarget::AsRecorded;
    const std::string idColumn = bRemote ? "R_ID" : "L_ID";
    const std::string parentColumn = bRemote ? "R_PID" : "L_PID";
    if (RowText(DecidedRow(sourcePath), parentColumn) == parentID) return MoveTarget::AsRecorded;

    std::unique_ptr<FileInfo> fresh;
    if (bRemote) {
        try {
            fresh = pRemoteFS->GetFileInfoUncached(parentID);
        } catch (const std::system_error& e) {
            if (e.code().value() != ENOENT) throw;
            return RecordRemoteGone(parentID, e, count) ? MoveTarget::Stale : MoveTarget::Failed;
        }
        if (fresh->IsDeleted()) {
            // Trashed: gone for the sync as a deletion is.
            const std::system_error trashed(ENOENT, std::generic_category(),
                                            parentID + " is deleted");
            return RecordRemoteGone(parentID, trashed, count) ? MoveTarget::Stale
                                                              : MoveTarget::Failed;
        }
    } else {
        fresh = pLocalFS->GetFileInfo(parentID);
    }

    bool bChanged = fresh->IsDeleted() || fresh->GetFileType() != FileInfo::Folder;
    std::map<std::string, std::string> row = DecidedRow(parentPath);
    if (!bChanged && RowText(row, idColumn) == parentID) {
        if (bRemote) {
            bool bContentChanged = false;
            upFileDB->CheckRemoteFileInfo(row, fresh.get(), bChanged, bContentChanged);
        } else {
            // A folder's own size and time follow its entries: only its place counts.
            const std::string pid = RowText(row, "L_PID");
            bChanged = fresh->GetName() != RowText(row, "L_NAME") ||
                       (!pid.empty() && fresh->GetParents().count(pid) == 0);
        }
    }
    if (!bChanged) return MoveTarget::AsRecorded;
    LogPrintf("%s folder %s is not where the move was decided; nothing is moved\n",
              bRemote ? "Remote" : "Local", parentID.c_str());
    if (bRemote) {
        auto lock = upFileDB->GetDBLock();
        upFileDB->UpdateRemoteFile(fresh.get(), "");
        bNewEvent = true;
    } else {
        RecordLocalChange(parentID);
    }
    return MoveTarget::Stale;
}

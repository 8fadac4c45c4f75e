// Conflict names given back. A remote entry whose name was held in the index when it was
// recorded (by another remote entry, or by a local entry of another kind) is kept under a
// conflict name on the local side. Once the name is free again in the index and on the local
// side, the local copy takes the entry's own name, so that both sides show one name again.
// When the name stays held by a local item waiting to go up, which no service entry of that
// name backs any more, it is never freed in the index: the entry takes its conflict name on
// the service instead, and the local item goes up under the name it has.

#include "base/clock.h"
#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

// In-step rows whose path may be a conflict name: both sides there and nothing pending.
const char* const kConflictRows =
    "SELECT * FROM file_table WHERE PATH LIKE '%\\_conflict (%' ESCAPE '\\' AND L_CHANGED = 0 AND "
    "R_CHANGED = 0 AND L_ID IS NOT NULL AND L_DELETED = 0 AND R_ID IS NOT NULL AND R_DELETED = 0 "
    "ORDER BY PATH_KEY;";

// The row of the entry's own name holds a live local item that waits to go up (changed
// itself, or a folder with changes below it that brings it back) and that no live service
// entry backs: the index keeps the name for it for good. An item that came from the parked
// entry itself (a local move of its copy) is that entry's, not another's.
bool HeldByLocalItemToGoUp(FileDB& db, IndexRow& holder, const std::string& parkedId) {
    if (holder["L_ID"].empty() || holder["L_DELETED"] != "0") return false;
    if (!holder["R_ID"].empty() && holder["R_DELETED"] == "0") return false;
    if (holder["L_CHANGED"] != "1") {
        if (RowInt(holder, "L_TYPE") != FileInfo::Folder) return false;
        const std::string key = holder["PATH_KEY"];
        if (db.BoundQuery("SELECT PATH FROM file_table WHERE PATH_KEY >= ? AND PATH_KEY < ? AND "
                          "L_CHANGED = 1 AND L_DELETED = 0 LIMIT 1;",
                          {SubtreeLow(key), SubtreeHigh(key)})
                .empty()) {
            return false;
        }
    }
    if (holder["L_FROM"].empty()) return true;
    return db
        .BoundQuery("SELECT PATH FROM file_table WHERE L_ID = ? AND R_ID = ? LIMIT 1;",
                    {holder["L_FROM"], parkedId})
        .empty();
}

}  // namespace

bool SyncTask::GiveBackConflictNames() {
    bool bGiven = false;
    for (IndexRow& row : upFileDB->BoundQuery(kConflictRows, {})) {
        const std::string path = row["PATH"];
        const std::string name = FileDB::LocalName(row["R_NAME"]);
        if (name.empty() || name == "." || name == ".." ||
            !IsConflictNameOf(Basename(path), name)) {
            continue;
        }
        const std::string target = Path_Join(Dirname(path), name);
        if (!PassesFilters(target, target)) continue;
        bool bToService = false;
        try {
            // The index lock holds the indexers off from the check of the name to the record.
            auto lock = upFileDB->GetDBLock();
            IndexRow current = DecidedRow(path);
            if (current != row) continue;
            SqliteResult held = upFileDB->BoundQuery(
                "SELECT * FROM file_table WHERE PATH_KEY = ? LIMIT 1;", {Make_Path_Key(target)});
            if (!held.empty()) {
                // A service document keeps its name there: its local copy's name is the
                // export's, and the local file beside it goes up under a name of its own.
                bToService = RowInt(row, "R_TYPE") != FileInfo::OnlineDocument &&
                             HeldByLocalItemToGoUp(*upFileDB, held[0], row["R_ID"]);
            } else if (EntryIsAsRecorded(path, false)) {
                const std::string localId = row["L_ID"];
                std::unique_ptr<FileInfo> entry = pLocalFS->MoveFile(
                    localId, name, row["L_PID"].empty() ? Dirname(localId) : row["L_PID"]);
                if (!upFileDB->MoveRowWithBothSides(path, target, localId, entry->GetID(),
                                                    entry->GetName())) {
                    // Taken in the index after all: the rename is recorded as the user's would be.
                    upFileDB->UpdateLocalFile(entry.get(), localId);
                    continue;
                }
                LogPrintf("Conflict name %s given back: %s\n", path.c_str(), target.c_str());
                const char* type = RowInt(row, "L_TYPE") == FileInfo::Folder ? "folder" : "file";
                InsertLog("done", static_cast<long>(ClockTime()), "rename", type, target, "");
                bGiven = true;
            }
        } catch (const std::exception& e) {
            // The name is taken on the local side, or the copy is gone: a later pass looks again.
            LogPrintf("Conflict name %s kept: %s\n", path.c_str(), e.what());
            continue;
        }
        if (!bToService) continue;
        // No request to the service under the index lock: the move reads the entry afresh
        // and records it at the conflict path it names, in step on both sides.
        LogPrintf("Conflict name %s taken on the service: %s is held by a local item\n",
                  path.c_str(), target.c_str());
        const FileInfo::FileType type = static_cast<FileInfo::FileType>(RowInt(row, "R_TYPE"));
        if (MoveRemote(row["R_ID"], row["R_PID"], path, path, type, RowInt(row, "R_SIZE"))) {
            // The local item's upload, parked on the name the service held, goes at once.
            ResetFailedFileInfo(target);
            bNewEvent = true;
            bGiven = true;
        }
    }
    return bGiven;
}

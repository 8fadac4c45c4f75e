// Names that one index key holds in two spellings. On a case-insensitive service a rename
// that changes letter case only keeps the entry's row (its key folds case), so such a rename
// shows in the row's names alone. The row's path is the name both sides last agreed on: the
// side whose name left it renamed the entry, and the rename goes to the other side as any
// rename does. When both sides renamed it, the service's name wins, as a crossed move keeps
// the service's. A local item that the local indexer kept under a conflict name (another
// local item of its folder held the key) takes that name on the local side too, so that both
// sides show one name.

#include <system_error>

#include "base/log.h"
#include "base/names.h"
#include "base/paths.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

using Row = std::map<std::string, std::string>;

FileInfo::FileType Type(const Row& row, const char* column) {
    return static_cast<FileInfo::FileType>(RowInt(row, column));
}

// Whether the row of `name` in `dir` holds a live local item spelled otherwise: a twin that
// differs from `name` in letter case only.
bool HeldByCaseTwin(FileDB& db, const std::string& dir, const std::string& name) {
    Row twin;
    try {
        twin = db.GetTableInfoByPath(Path_Join(dir, name));
    } catch (const std::system_error&) {
        return false;
    }
    return !twin["L_ID"].empty() && twin["L_DELETED"] != "1" &&
           Normalize_Path(twin["L_NAME"]) != name;
}

}  // namespace

bool SyncTask::CarryNameDifference(Row& row, bool& result) {
    const std::string path = row["PATH"];
    if (path == "/" || row["L_ID"].empty() || row["L_DELETED"] == "1") return false;
    const std::string dir = Dirname(path);
    const std::string held = Basename(path);
    const std::string local = Normalize_Path(row["L_NAME"]);
    const std::string localParent = row["L_PID"].empty() ? Dirname(row["L_ID"]) : row["L_PID"];
    if (Make_Path_Key(local) != Make_Path_Key(held)) {
        // Only twins in case: a local item under a conflict name otherwise is a passing state
        // of a move that met a held name, which the next passes settle as they are.
        if (!g_bCaseInsensitive || !IsConflictNameOf(held, local) ||
            !HeldByCaseTwin(*upFileDB, dir, local)) {
            return false;
        }
        LogPrintf("Local %s takes its conflict name %s\n", row["L_ID"].c_str(), path.c_str());
        result = MoveLocal(row["L_ID"], localParent, path, path, Type(row, "L_TYPE"),
                           RowInt(row, "L_SIZE"));
        return true;
    }
    if (!FileDB::NamesDifferInCase(row) || row["L_TYPE"] != row["R_TYPE"]) return false;
    const std::string remote = FileDB::LocalName(row["R_NAME"]);
    bool bLocalWins = local != held && remote == held;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexConf);
        if (taskConf.bUpload && !taskConf.bDownload) bLocalWins = true;
        if (taskConf.bDownload && !taskConf.bUpload) bLocalWins = false;
    }
    // The move goes from the agreed name; the target shares the row's key.
    const std::string target = Path_Join(dir, bLocalWins ? local : remote);
    LogPrintf("Names of %s differ in case: the %s name wins\n", path.c_str(),
              bLocalWins ? "local" : "remote");
    if (bLocalWins) {
        result = MoveRemote(row["R_ID"], row["R_PID"], path, target, Type(row, "R_TYPE"),
                            RowInt(row, "R_SIZE"));
    } else {
        result = MoveLocal(row["L_ID"], localParent, path, target, Type(row, "L_TYPE"),
                           RowInt(row, "L_SIZE"));
    }
    return true;
}

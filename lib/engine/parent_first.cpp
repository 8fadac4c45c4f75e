// A folder made on one side before what goes in it. A move or a creation can come to be
// decided before the folder it lands in: the folder's row sorts after the entry's (a folder
// "/z" made and "/a.txt" moved into it, both in one read of the change feed), or a failure
// left the folder for later. The folder is then made first, with its own missing parents.
//
// Only a folder that is new on the other side is made: one that this side deleted or moved
// away, or that the other side moved in from elsewhere, is its own decision's to carry over,
// and the entry waits for it.

#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"

std::string SyncTask::MakeParentFirst(const std::string& path, bool bLocalSide) {
    std::map<std::string, std::string> row;
    try {
        row = upFileDB->GetTableInfoByPath(path);
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) throw;
        return "";
    }
    const std::string mine = bLocalSide ? "L_" : "R_";
    const std::string other = bLocalSide ? "R_" : "L_";
    // A file there (a file and a folder of one name, each side its own) holds nothing: what
    // would go in it waits for that pair's own decision.
    if (!row[mine + "ID"].empty()) {
        const bool bFolder = path == "/" || RowInt(row, mine + "TYPE") == FileInfo::Folder;
        return row[mine + "DELETED"] == "0" && bFolder ? row[mine + "ID"] : "";
    }
    if (path == "/" || row[other + "ID"].empty() || row[other + "DELETED"] != "0" ||
        RowInt(row, other + "TYPE") != FileInfo::Folder || !row[other + "FROM"].empty() ||
        !PassesFilters(path, path)) {
        return "";
    }
    const std::string parentId = MakeParentFirst(Dirname(path), bLocalSide);
    if (parentId.empty()) return "";
    LogPrintf("Folder %s is made before what goes in it\n", path.c_str());
    const bool bMade = bLocalSide ? CreateLocalFolder(Basename(path), parentId, path)
                                  : CreateRemoteFolder(Basename(path), parentId, path);
    if (!bMade) return "";
    row = upFileDB->GetTableInfoByPath(path);
    return row[mine + "DELETED"] == "0" ? row[mine + "ID"] : "";
}

// Folder moves that cross: a folder moved here into another folder while the service moved
// that other folder into the first one. The service refuses the local move (a folder cannot
// enter its own tree) and the local side cannot carry the service's move (its target's
// parent is gone), so neither ever lands. One of them is undone on its own side, by a move
// back and never a delete: the local one, where the engine can check what it acts on. The
// service's move is then carried over as any other.

#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "engine/move_event.h"
#include "engine/sync_task.h"
#include "index/index_rows.h"
#include "index/path_rules.h"

namespace {

using Row = std::map<std::string, std::string>;

bool Below(const std::string& path, const std::string& folder) {
    const std::string prefix = Make_Path_Key(folder) + "/";
    return Make_Path_Key(path).compare(0, prefix.size(), prefix) == 0;
}

bool Live(const Row& row, const char* side) {
    const std::string prefix(side);
    return !RowText(row, prefix + "_ID").empty() && RowInt(row, prefix + "_DELETED") == 0;
}

// The folders above `path`, nearest first, without the root, which never moves.
std::vector<std::string> FoldersAbove(const std::string& path) {
    std::vector<std::string> folders;
    for (std::string above = Dirname(path); above != "/" && above != "."; above = Dirname(above)) {
        folders.push_back(above);
    }
    return folders;
}

}  // namespace

bool SyncTask::FindCrossingMove(const std::string& from, const std::string& to, bool bLocalMove,
                                CrossedMoves& crossed) {
    // The move looked for was made on `other`: a folder above `to` that `other` moved away
    // while it stays here, with the entry it became somewhere below `from`.
    const std::string here = bLocalMove ? "L" : "R";
    const std::string other = bLocalMove ? "R" : "L";
    for (const std::string& above : FoldersAbove(to)) {
        Row row = DecidedRow(above);
        if (!Live(row, here.c_str()) || RowText(row, other + "_ID").empty() ||
            RowInt(row, other + "_DELETED") == 0) {
            continue;
        }
        SqliteResult targets = upFileDB->BoundQuery("SELECT PATH FROM file_table WHERE " + other +
                                                        "_FROM=? AND " + other + "_DELETED=0 AND " +
                                                        here + "_ID IS NULL ORDER BY PATH_KEY;",
                                                    {row[other + "_ID"]});
        for (Row& target : targets) {
            if (!Below(target["PATH"], from)) continue;
            crossed = bLocalMove ? CrossedMoves{from, to, row["PATH"], target["PATH"]}
                                 : CrossedMoves{row["PATH"], target["PATH"], from, to};
            return true;
        }
    }
    return false;
}

bool SyncTask::MovedFolderIsInStep(const std::string& from, const std::string& to) {
    const auto subtree = [this](const std::string& folder) {
        const std::string key = Make_Path_Key(folder);
        return upFileDB->BoundQuery(
            "SELECT * FROM file_table WHERE PATH_KEY >= ? AND PATH_KEY < ? ORDER BY PATH_KEY;",
            {SubtreeLow(key), SubtreeHigh(key)});
    };
    std::map<std::string, Row> left;  // by the path below the folder
    for (Row& row : subtree(from)) {
        if (row["L_ID"].empty()) continue;  // only on the service: not part of the local move
        if (Live(row, "L")) return false;   // something new at the old place
        if (Live(row, "R")) left.emplace(row["PATH"].substr(from.size()), row);
    }
    for (Row& row : subtree(to)) {
        if (!Live(row, "L")) {
            if (Live(row, "R")) return false;
            continue;
        }
        if (!row["L_FROM"].empty()) return false;  // moved in from elsewhere
        auto found = left.find(row["PATH"].substr(to.size()));
        if (found == left.end()) return false;  // new since the move
        // The entry as it is here against what the service holds at the old place.
        Row paired = row;
        for (const auto& [column, value] : found->second) {
            if (column.rfind("R_", 0) == 0) paired[column] = value;
        }
        if (RowInt(found->second, "R_CHANGED") != 0 || !FileDB::SidesAgree(paired)) return false;
        left.erase(found);
    }
    // An entry the service holds that is no longer here was deleted after the move.
    return left.empty();
}

std::string SyncTask::CrossedMovesState(const CrossedMoves& crossed) {
    std::string state;
    for (const std::string* path : {&crossed.strLocalFrom, &crossed.strLocalTo,
                                    &crossed.strRemoteFrom, &crossed.strRemoteTo}) {
        // As stored, not as the decision in progress read it: the refusal may have recorded
        // what it found.
        SqliteResult rows = upFileDB->BoundQuery("SELECT * FROM file_table WHERE PATH_KEY=?;",
                                                 {Make_Path_Key(*path)});
        const Row row = rows.empty() ? Row() : rows[0];
        state += *path + '\0';
        for (const char* column : {"L_ID", "L_DELETED", "L_TYPE", "L_SIZE", "L_MTIME", "L_FROM",
                                   "R_ID", "R_DELETED", "R_TYPE", "R_SIZE", "R_MTIME", "R_FROM"}) {
            state += RowText(row, column) + '\0';
        }
    }
    return state;
}

void SyncTask::SetCrossedMovesAside(const CrossedMoves& crossed, const std::string& reason) {
    const std::string message =
        "Crossed folder moves would create a cycle in the folder "
        "hierarchy: " +
        crossed.strLocalFrom + " to " + crossed.strLocalTo + " here, " + crossed.strRemoteFrom +
        " to " + crossed.strRemoteTo + " on the service";
    LogPrintf("%s; not moved back: %s\n", message.c_str(), reason.c_str());
    // Weight 3: the moves do not come apart by themselves.
    for (const std::string* path : {&crossed.strLocalFrom, &crossed.strLocalTo}) {
        AddFailedFileInfo(*path, "upload", 0, message, 3);
    }
    for (const std::string* path : {&crossed.strRemoteFrom, &crossed.strRemoteTo}) {
        AddFailedFileInfo(*path, "download", 0, message, 3);
    }
}

bool SyncTask::UndoCrossedLocalMove(const CrossedMoves& crossed) {
    const std::string& from = crossed.strLocalFrom;
    const std::string& to = crossed.strLocalTo;
    auto refused = mapRefusedUndos.find(to);
    if (refused != mapRefusedUndos.end() && refused->second == CrossedMovesState(crossed)) {
        SetCrossedMovesAside(crossed, "refused before, and neither entry changed since");
        return false;
    }
    std::string reason;
    try {
        Row moved = DecidedRow(to);
        const std::string id = moved["L_ID"];
        Row parent = DecidedRow(Dirname(from));
        if (!EntryIsAsRecorded(to, false)) {
            reason = "the folder changed since it was recorded";
        } else if (!MovedFolderIsInStep(from, to)) {
            reason = "the folder holds changes that did not reach the service";
        } else if (!SubtreeMatchesIndex(id, true)) {
            reason = "the folder holds changes that were not recorded";
        } else if (Dirname(from) != "/" && !Live(parent, "L")) {
            reason = "the folder's old parent is gone";
        } else {
            const std::string parentID = Dirname(from) == "/" ? "/" : parent["L_ID"];
            // The move back never replaces what took the old place meanwhile.
            std::unique_ptr<FileInfo> entry = pLocalFS->MoveFile(id, Basename(from), parentID);
            LogPrintf("Moved %s back to %s: it crossed the service's move of %s to %s\n",
                      to.c_str(), from.c_str(), crossed.strRemoteFrom.c_str(),
                      crossed.strRemoteTo.c_str());
            upFileDB->UpdateLocalFile(entry.get(), id, true);
            upFileDB->UpdateChangedStatus(to);
            upFileDB->UpdateChangedStatus(from);
            const std::string eventType = MoveEventType(from, to);
            InsertLog("done", static_cast<long>(ClockTime()), eventType, "folder", to, "");
            InsertLog("done", static_cast<long>(ClockTime()), eventType, "folder", from, "");
            mapRefusedUndos.erase(to);
            ResetFailedFileInfo(to);
            ResetFailedFileInfo(from);
            return true;
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    InsertLog("failed", static_cast<long>(ClockTime()), MoveEventType(from, to), "folder", to,
              reason);
    mapRefusedUndos[to] = CrossedMovesState(crossed);
    SetCrossedMovesAside(crossed, reason);
    return false;
}

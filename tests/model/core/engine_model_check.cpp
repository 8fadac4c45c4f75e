// What the model checks: which version of a file each side holds, the versions users or the
// both-changed rule may let go, and at the end convergence and that nothing else was lost.

#include <cstdlib>

#include "base/sqlite.h"
#include "engine_model.h"
#include "support/memory_file_system.h"

namespace {

// Shorter contents cannot name their version; they are compared, not traced.
constexpr size_t kTracedSize = 8;

// Failed entries that the engine is to leave standing: a folder replaced by a file on one
// side while the other side changed something inside it.
const char* const kHeldFolder = "Folder holds unsynced changes";

std::string Describe(const ModelNode* node) {
    if (!node) return "absent";
    if (node->bFolder) return "folder";
    const size_t end = node->strContent.find('>');
    return "file " + std::to_string(node->strContent.size()) + "B " +
           (node->strContent.rfind('<', 0) == 0 && end != std::string::npos
                ? node->strContent.substr(0, end + 1)
                : "");
}

}  // namespace

void EngineModel::RegisterVersion(Side side, const std::string& path, const std::string& content,
                                  int64_t mtime) {
    if (content.size() < kTracedSize) return;
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    Version version;
    if (content[0] == '<') version.iID = atoi(content.c_str() + 1);
    version.eSide = side;
    version.strPath = path;
    version.i64MTime = mtime;
    version.setSeenAt.insert(std::string(SideName(side)) + path);
    mapVersions[MemoryMd5(content)] = version;
}

void EngineModel::Excuse(Side side, const std::string& path, const std::string& why) {
    const ModelTree tree = Subtree(Tree(side), path);
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    for (const auto& [child, node] : tree) {
        if (node.bFolder) continue;
        auto found = mapVersions.find(MemoryMd5(node.strContent));
        if (found != mapVersions.end() && found->second.strExcuse.empty()) {
            found->second.strExcuse = why + " on " + SideName(side) + " at " + child;
        }
    }
}

void EngineModel::Observe(bool bBeforeRound) {
    const ModelTree trees[2] = {Tree(Local), Tree(Remote)};
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    for (int side = 0; side < 2; ++side) {
        for (const auto& [path, node] : trees[side]) {
            if (node.bFolder) continue;
            auto found = mapVersions.find(MemoryMd5(node.strContent));
            if (found != mapVersions.end()) {
                found->second.setSeenAt.insert(std::string(SideName(static_cast<Side>(side))) +
                                               path);
            }
        }
    }
    if (!bBeforeRound) return;
    // Where each side holds there a file the other never held there, both changed: the rule
    // keeps the later time (the local one on a tie), or the direction's source.
    for (const auto& [path, local] : trees[Local]) {
        auto other = trees[Remote].find(path);
        if (other == trees[Remote].end()) continue;
        const ModelNode& remote = other->second;
        if (local.bFolder && remote.bFolder) continue;
        auto localVersion = mapVersions.find(MemoryMd5(local.strContent));
        auto remoteVersion = mapVersions.find(MemoryMd5(remote.strContent));
        const bool bLocalNew = local.bFolder || localVersion == mapVersions.end() ||
                               !localVersion->second.setSeenAt.count("R" + path);
        const bool bRemoteNew = remote.bFolder || remoteVersion == mapVersions.end() ||
                                !remoteVersion->second.setSeenAt.count("L" + path);
        if (!bLocalNew || !bRemoteNew || local.strContent == remote.strContent) continue;
        bool bLocalWins = local.i64MTime >= remote.i64MTime;
        if (!options.bTwoWay) bLocalWins = true;
        auto loser = bLocalWins ? remoteVersion : localVersion;
        const ModelNode& losing = bLocalWins ? remote : local;
        if (!losing.bFolder && loser != mapVersions.end()) loser->second.bConflictLoser = true;
    }
}

std::string EngineModel::LocalCopyOf(const std::string& id) {
    SqliteResult rows = upTask->upFileDB->BoundQuery(
        "SELECT PATH, L_ID FROM file_table WHERE R_ID = ? AND R_DELETED = 0;", {id});
    if (rows.empty()) return "";
    return rows[0]["L_ID"].empty() ? rows[0]["PATH"] : rows[0]["L_ID"];
}

void EngineModel::NoteOverwrite(const std::string& replaced, int64_t time, int64_t byTime,
                                bool bByLocal) {
    // Told by the side as it writes, with the very content it replaces: no index row, which
    // the indexers may be moving meanwhile, stands between the write and what it took.
    Overwrite overwrite;
    overwrite.bByLocal = bByLocal;
    overwrite.i64MTime = time;
    overwrite.i64ByTime = byTime;
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    mapOverwrites.emplace(MemoryMd5(replaced), overwrite);
}

void EngineModel::NoteReplacedByFolder(const std::string& id) {
    // Under the both-changed rule a local folder takes the place of a remote file when its
    // time is not earlier; the engine deletes the file first. The folder's time only grows,
    // so its time now is not earlier than the one the engine compared.
    const MemoryFileSystem::Entry remote = memory.Lookup(id);
    const std::string path = LocalCopyOf(id);
    if (remote.bDeleted || remote.iType != FileInfo::File || path.empty()) return;
    const ModelTree local = Subtree(Tree(Local), path);
    auto found = local.find(path);
    if (found == local.end() || !found->second.bFolder) return;
    Overwrite overwrite;
    overwrite.bByLocal = true;
    overwrite.i64MTime = remote.i64ModifiedTime;
    overwrite.i64ByTime = found->second.i64MTime;
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    mapOverwrites.emplace(MemoryMd5(remote.strContent), overwrite);
}

void EngineModel::NoteLocalReplacedByFolder(const std::string& path) {
    const ModelTree local = Subtree(Tree(Local), path);
    auto found = local.find(path);
    if (found == local.end() || found->second.bFolder) return;
    const std::string id = RemoteId(path);
    if (id.empty()) return;
    const MemoryFileSystem::Entry remote = memory.Lookup(id);
    if (remote.bDeleted || remote.iType != FileInfo::Folder) return;
    Overwrite overwrite;
    overwrite.bByLocal = false;
    overwrite.i64MTime = found->second.i64MTime;
    overwrite.i64ByTime = remote.i64ModifiedTime;
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    mapOverwrites.emplace(MemoryMd5(found->second.strContent), overwrite);
}

bool EngineModel::Check() {
    SyncTask& task = *upTask;
    // Held folders and their subtrees are left out of the comparison.
    std::vector<std::string> held;
    for (const auto& [path, info] : task.GetFailedFileInfo()) {
        if (info.strErrorMsg == kHeldFolder) {
            held.push_back(path);
        } else {
            Violation("failed file " + path + ": " + info.strErrorMsg);
        }
    }
    auto isHeld = [&](const std::string& path) {
        for (const std::string& top : held) {
            if (WithinPath(path, top)) return true;
        }
        return false;
    };
    ModelTree local = Tree(Local);
    ModelTree remote = Tree(Remote);
    std::set<std::string> paths;
    for (const auto& [path, node] : local) paths.insert(path);
    for (const auto& [path, node] : remote) paths.insert(path);
    for (const std::string& path : paths) {
        if (isHeld(path)) continue;
        auto l = local.find(path);
        auto r = remote.find(path);
        const ModelNode* ln = l == local.end() ? nullptr : &l->second;
        const ModelNode* rn = r == remote.end() ? nullptr : &r->second;
        const bool bSame = ln && rn && ln->bFolder == rn->bFolder &&
                           (ln->bFolder || ln->strContent == rn->strContent);
        if (!bSame) {
            Violation("sides differ at " + path + ": local " + Describe(ln) + ", remote " +
                      Describe(rn));
        }
    }
    SqliteResult changed = task.upFileDB->FormatQuery(
        "SELECT PATH FROM file_table WHERE L_CHANGED=1 OR R_CHANGED=1 ORDER BY PATH_KEY;");
    for (auto& row : changed) {
        if (!isHeld(row["PATH"])) Violation("changed row left " + row["PATH"]);
    }
    // Every version is on a side unless a user replaced or deleted it where it was, or
    // the both-changed rule let it lose.
    std::set<std::string> present;
    for (const ModelTree* tree : {&local, &remote}) {
        for (const auto& [path, node] : *tree) {
            if (!node.bFolder) present.insert(MemoryMd5(node.strContent));
        }
    }
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    // An overwrite by the engine takes a version as the both-changed rule says: the later
    // time wins, a tie goes to the local side, a one-way task's source always wins.
    auto ruleLets = [&](const std::string& hash) {
        auto range = mapOverwrites.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it) {
            const Overwrite& o = it->second;
            if (!options.bTwoWay && o.bByLocal) return true;
            if (o.i64ByTime > o.i64MTime || (o.i64ByTime == o.i64MTime && o.bByLocal)) return true;
        }
        return false;
    };
    for (const auto& [hash, version] : mapVersions) {
        if (present.count(hash) || !version.strExcuse.empty() || version.bConflictLoser ||
            ruleLets(hash) || setChangedSinceLook.count(hash)) {
            continue;
        }
        Violation("version <" + std::to_string(version.iID) + "> written on " +
                  SideName(version.eSide) + " at " + version.strPath + " is lost");
    }
    return vecViolations.empty();
}

bool EngineModel::Quiet() {
    iRound = options.iRounds + 1;
    Log("quiet phase");
    memory.ClearFaults();
    OnDecision(nullptr, nullptr);
    if (!WaitIdle()) return false;
    FlushRecords();
    Stop();
    Start();
    if (!WaitIdle()) return false;
    Observe(false);
    return Check();
}

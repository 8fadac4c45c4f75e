// The randomized run: rounds of users' operations on both sides, failures of the in-memory
// side, changes made just before the engine acts, then the quiet phase and the checks.

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "engine_model.h"
#include "net/http_client.h"

namespace {

// Names collide often, and hold characters that SQL patterns and quoting treat specially.
const char* const kNames[] = {"a", "b", "_", "%", "'", "a_", "ab", "%b", "b'", "__"};
constexpr int kMaxDepth = 3;

int Depth(const std::string& path) {
    int depth = 0;
    for (char c : path) depth += c == '/';
    return path == "/" ? 0 : depth;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

void EngineModel::RandomOps(Side side) {
    const int count = static_cast<int>(Random(options.iOpsPerRound + 1));
    for (int i = 0; i < count; ++i) {
        try {
            RandomOp(side);
        } catch (const std::exception& e) {
            // The engine may still be at work on the entry the user picked.
            Log(std::string(SideName(side)) + " operation skipped: " + e.what());
        }
    }
}

void EngineModel::RandomOp(Side side) {
    {
        const ModelTree tree = Tree(side);
        std::vector<std::string> folders{"/"}, files, entries;
        for (const auto& [path, node] : tree) {
            entries.push_back(path);
            (node.bFolder ? folders : files).push_back(path);
        }
        const bool late = Random(1000) < options.dLateShare * 1000;
        auto pick = [&](const std::vector<std::string>& from) { return from[Random(from.size())]; };
        auto name = [&] { return std::string(kNames[Random(std::size(kNames))]); };
        auto size = [&]() -> size_t {
            const uint64_t kind = Random(10);
            if (kind == 0) return Random(8);
            if (kind < 4) return 8 + Random(120);
            if (kind < 8) return 128 + Random(8192);
            return 8192 + Random(65536 - 8192 + 1);
        };
        const uint64_t kind = Random(100);
        if (kind < 30) {
            const std::string folder = pick(folders);
            const std::string path = Join(folder, name());
            if (tree.count(path) || Depth(path) > kMaxDepth) return;
            Write(side, path, size(), late);
        } else if (kind < 40) {
            const std::string folder = pick(folders);
            const std::string path = Join(folder, name());
            if (tree.count(path) || Depth(path) >= kMaxDepth) return;
            MakeFolder(side, path, late);
        } else if (kind < 65) {
            if (files.empty()) return;
            const std::string path = pick(files);
            // Edits of the same size leave only the content and the time to tell them.
            const size_t length = Random(10) < 4 ? tree.at(path).strContent.size() : size();
            Write(side, path, length, late);
        } else if (kind < 85) {
            if (entries.empty()) return;
            const std::string from = pick(entries);
            const std::string folder = kind < 75 ? Dirname(from) : pick(folders);
            if (WithinPath(folder, from)) return;
            const std::string to =
                Join(folder, kind < 75 || Random(3) == 0 ? name() : Basename(from));
            const int below = Depth(to) - Depth(from);
            int deepest = 0;
            for (const auto& [path, node] : Subtree(tree, from)) {
                deepest = std::max(deepest, Depth(path) - Depth(from));
            }
            if (tree.count(to) || Depth(from) + below + deepest > kMaxDepth) return;
            Move(side, from, to, late);
        } else {
            if (entries.empty()) return;
            const std::string path = pick(entries);
            // An emptied root reads as an unmounted volume, which holds the task on purpose.
            int top = 0;
            for (const std::string& entry : entries) top += Depth(entry) == 1;
            if (Depth(path) == 1 && top == 1) return;
            Remove(side, path, late);
        }
    }
}

void EngineModel::ArmRoundFaults() {
    static const char* const kOps[] = {"GetFile", "PutFile",  "UpdateFile",
                                       "Delete",  "MoveFile", "CreatFolder"};
    static const int kCodes[] = {2, 13, 17, 28, 33};
    const int count = static_cast<int>(Random(3));
    for (int i = 0; i < count; ++i) {
        MemoryFileSystem::Fault fault;
        fault.strOp = kOps[Random(std::size(kOps))];
        fault.iNth = 1 + static_cast<int>(Random(2));
        const uint64_t kind = Random(10);
        if (kind < 2) {
            fault.kind = MemoryFileSystem::Fault::Http;
            fault.iCode = CURLE_COULDNT_CONNECT;
        } else if (kind < 3) {
            fault.kind = MemoryFileSystem::Fault::Plain;
        } else if (kind < 4 && fault.strOp == "GetFile") {
            fault.kind = MemoryFileSystem::Fault::ShortBody;
        } else {
            fault.kind = MemoryFileSystem::Fault::System;
            fault.iCode = kCodes[Random(std::size(kCodes))];
        }
        Log("fault " + fault.strOp + " #" + std::to_string(fault.iNth) + " kind " +
            std::to_string(fault.kind) + " code " + std::to_string(fault.iCode));
        memory.AddFault(fault);
    }
}

void EngineModel::HookEdit(Side side, const std::string& path, const std::string& source) {
    const ModelTree tree = Tree(side);
    auto found = tree.find(path);
    if (found == tree.end() || found->second.bFolder) return;
    Log("hook (" + source + "):");
    try {
        Write(side, path, found->second.strContent.size() + Random(3), true);
    } catch (const std::exception& e) {
        Log(std::string("hook skipped: ") + e.what());
    }
    // The edit competes with what the other side holds there now.
    Observe(true);
}

void EngineModel::ArmRoundHooks() {
    // A user edits the row's file on either side after the loop picked the row and before
    // the decision acts on it; the indexers learn of it only later.
    if (Random(10) < 3) {
        const Side side = Random(2) ? Remote : Local;
        if (options.bTwoWay || side == Local) {
            OnDecision(
                [this, side](const std::string& path) {
                    const ModelTree tree = Tree(side);
                    auto found = tree.find(path);
                    return found != tree.end() && !found->second.bFolder;
                },
                [this, side](const std::string& path) { HookEdit(side, path, "before decision"); });
        }
    }
    // The local copy of a remote file changes just before the remote one is deleted or
    // overwritten, or just before its download replaces the local one.
    if (Random(10) < 3) {
        std::vector<std::string> files;
        for (const auto& [path, node] : Tree(Remote)) {
            if (!node.bFolder) files.push_back(path);
        }
        if (!files.empty()) {
            static const char* const kOps[] = {"Delete", "UpdateFile", "GetFile"};
            const std::string path = files[Random(files.size())];
            MemoryFileSystem::Fault fault;
            fault.strOp = kOps[Random(std::size(kOps))];
            fault.strKey = RemoteId(path);
            fault.iNth = 1;
            fault.kind = MemoryFileSystem::Fault::Hook;
            const std::string op = fault.strOp;
            fault.hook = [this, path, op] { HookEdit(Local, path, "before remote " + op); };
            Log("hook armed on remote " + fault.strOp + " of " + path);
            memory.AddFault(fault);
        }
    }
}

bool EngineModel::RunRandom() {
    Start();
    for (iRound = 1; iRound <= options.iRounds; ++iRound) {
        if (!WaitIdle()) break;
        memory.ClearFaults();
        OnDecision(nullptr, nullptr);
        Observe(false);
        FlushRecords();
        RandomOps(Local);
        if (options.bTwoWay) RandomOps(Remote);
        Observe(true);
        if (options.bFaults) ArmRoundFaults();
        ArmRoundHooks();
        if (Random(10) == 0) {
            Log("restart");
            Stop();
            Start();
        }
        upTask->bNewEvent = true;
    }
    if (Violations().empty()) Quiet();
    EndTrace();
    return Violations().empty();
}

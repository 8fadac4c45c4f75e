// The model's world: the task and both sides, the stand-in indexers, the users' operations
// and the wait for the loop to rest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "config/sqlite_log.h"
#include "daemon/state.h"
#include "engine_model.h"
#include "folder_times.h"
#include "observed_local.h"
#include "synctask/remote_side.h"

namespace {

constexpr int kTaskID = 7;
// The model's waits were first set in real time on a clock this much faster.
constexpr int kScale = 1000;

void WriteLocalFile(const std::string& path, const std::string& content, int64_t mtime) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

const char* SideName(EngineModel::Side side) {
    return side == EngineModel::Local ? "L" : "R";
}

EngineModel::EngineModel(Options options) : options(options), rng(options.iSeed) {
    // The engine's trace is long: it goes to a file of the run, for Trace, unless
    // TARNWELL_MODEL_TRACE keeps it on standard error.
    if (!getenv("TARNWELL_MODEL_TRACE")) {
        fflush(stderr);
        iSavedStderr = dup(STDERR_FILENO);
        const int log = open((dir / "engine.log").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        dup2(log, STDERR_FILENO);
        close(log);
    }
    if (options.bTurns) ProcessTurnClock().Engage(options.iSeed);
    SetUpWorld();
}

EngineModel::~EngineModel() {
    if (upTask) upTask->Stop();
    upTask.reset();
    memory.ClearFaults();
    memory.fnOverwritten = nullptr;
    memory.fnChangedSinceLook = nullptr;
    memory.fnBeforeDelete = nullptr;
    RemoteSide::pTarget = nullptr;
    upLogDB.reset();
    connConf = ConnectionConf();
    ProcessTurnClock().Disengage();
    if (iSavedStderr >= 0) {
        fflush(stderr);
        dup2(iSavedStderr, STDERR_FILENO);
        close(iSavedStderr);
    }
}

void EngineModel::SetUpWorld() {
    PublishHashType("MD5");
    strHome = dir / "home";
    strLocalRoot = strHome + "/sync";
    std::filesystem::create_directories(strLocalRoot);
    app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + strHome + R"("}}})");
    connConf = ConnectionConf();
    connConf.iConnectionID = 1;
    std::filesystem::create_directories(TaskConf::GetTaskDir(strUser, 1));
    strRemoteRoot = memory.AddFolder("sync", memory.RootID());
    conf.iTaskID = kTaskID;
    conf.strLocalRoot = "/Home/sync";
    conf.strRemoteRoot = strRemoteRoot;
    if (!options.bTwoWay) conf.bDownload = false;
    RemoteSide::pTarget = &memory;
    memory.fnOverwritten = [this](const std::string& replaced, int64_t time, int64_t byTime) {
        NoteOverwrite(replaced, time, byTime, true);
    };
    memory.fnBeforeDelete = [this](const std::string& id) { NoteReplacedByFolder(id); };
    memory.fnChangedSinceLook = [this](const std::string& content) {
        std::lock_guard<std::recursive_mutex> guard(mutexModel);
        setChangedSinceLook.insert(MemoryMd5(content));
    };
    upLogDB = std::make_unique<SqliteLog>(dir / "log.sqlite");
    upTask = std::make_unique<SyncTask>(strUser, conf);
    SyncTask& task = *upTask;
    task.fnMakeLocalFS = [this](const std::string& root) -> std::unique_ptr<LocalFS> {
        return std::make_unique<ObservedLocalFS>(
            root, [this](const std::string& id) { NoteLocalReplacedByFolder(id); },
            [this](const std::string& replaced, int64_t time, int64_t byTime) {
                NoteOverwrite(replaced, time, byTime, false);
            },
            options.bTurns);
    };
    task.fnSync = [this, &task](std::map<std::string, std::string>& row) {
        // The match reads the sides, whose writes report to the model under their own
        // locks: it runs outside the model's lock.
        std::function<bool(const std::string&)> match;
        {
            std::lock_guard<std::recursive_mutex> guard(mutexModel);
            match = fnDecisionMatch;
        }
        std::function<void(const std::string&)> action;
        if (match && match(row["PATH"])) {
            std::lock_guard<std::recursive_mutex> guard(mutexModel);
            if (fnDecisionMatch) {
                action = std::move(fnDecisionAction);
                fnDecisionMatch = nullptr;
                fnDecisionAction = nullptr;
            }
        }
        if (action) action(row["PATH"]);
        return task.Sync(row);
    };
    if (options.bRealIndexers) return;
    task.fnIndexLocal = [this, &task] {
        task.bLocalIndexed = true;
        while (task.bTaskRunning) {
            if (fnLocalTick) fnLocalTick();
            ClockSleepSeconds(1);
        }
    };
    task.fnIndexRemote = [this, &task] {
        {
            std::lock_guard<std::recursive_mutex> guard(task.mutexRemoteIndexedPath);
            task.bRemoteIndexed = true;
        }
        while (task.bTaskRunning) {
            if (task.bReIndexRemote) {
                RecordRemoteTree();
                task.bReIndexRemote = false;
                task.bNewEvent = true;
            }
            if (fnRemoteTick) fnRemoteTick();
            ClockSleepSeconds(1);
        }
    };
}

void EngineModel::Start() {
    upTask->Start();
    // The first preparation binds the index; records wait for it.
    WaitFor([this] { return upTask->upFileDB && upTask->bLocalIndexed && upTask->pLocalFS; });
}

void EngineModel::Stop() {
    upTask->Stop();
}

bool EngineModel::WaitFor(const std::function<bool()>& done) {
    // Bounded in the clock's time, which stands still while the threads work in turns, and
    // in real time for a run that stops going round.
    const auto end = Clock().SteadyNow() + std::chrono::seconds(options.iIdleSeconds) * kScale;
    const auto realEnd =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.iIdleSeconds);
    while (!done()) {
        if (Clock().SteadyNow() > end || std::chrono::steady_clock::now() > realEnd) return false;
        ClockSleep(std::chrono::milliseconds(1) * kScale);
    }
    return true;
}

bool EngineModel::Idle() {
    SyncTask& task = *upTask;
    return task.bTaskRunning && transManager.GetPathFromTaskID(kTaskID).empty() &&
           task.eRunStatus == SyncStatus::DONE && !task.bNewEvent && !task.bReIndexRemote &&
           task.nPendingCount == 0 && !task.IsLostSyncRoot();
}

bool EngineModel::IndexHeardAll() {
    // The local side entry by entry: the key and, for a file, its size and second. Folders are
    // compared by being there, their times follow their entries.
    std::map<std::string, std::string> indexed;
    for (auto& row : upTask->upFileDB->FormatQuery(
             "SELECT L_ID, L_TYPE, L_SIZE, L_MTIME FROM file_table WHERE L_ID IS NOT NULL AND "
             "L_DELETED=0 AND PATH != '/';")) {
        indexed[row["L_ID"]] = row["L_TYPE"] == std::to_string(FileInfo::Folder)
                                   ? "folder"
                                   : row["L_SIZE"] + "@" + row["L_MTIME"];
    }
    std::map<std::string, std::string> local;
    for (const auto& [path, node] : Tree(Local)) {
        local[path] = node.bFolder ? std::string("folder")
                                   : std::to_string(node.strContent.size()) + "@" +
                                         std::to_string(node.i64MTime);
    }
    strUnheard.clear();
    std::set<std::string> keys;
    for (const auto& [key, value] : indexed) keys.insert(key);
    for (const auto& [key, value] : local) keys.insert(key);
    for (const std::string& key : keys) {
        auto was = indexed.find(key);
        auto is = local.find(key);
        const std::string wasText = was == indexed.end() ? "none" : was->second;
        const std::string isText = is == local.end() ? "none" : is->second;
        if (wasText != isText) {
            strUnheard = "local " + key + " indexed " + wasText + ", is " + isText;
            return false;
        }
    }
    // The remote side by its feed: the indexer has applied every change there is. A side
    // without a feed is listed now and then, and the quiet time stands for that.
    const std::string cursor = upTask->GetRemoteCursor();
    const std::string last = std::to_string(memory.LastSeq());
    if (memory.SupportChange() && cursor != last) {
        strUnheard = "remote feed applied up to " + cursor + " of " + last;
    }
    return strUnheard.empty();
}

bool EngineModel::WaitIdle() {
    // The loop's state flickers through "done" between two passes: rest means staying so,
    // with the real indexers for longer than the remote indexer's poll, and, as a busy
    // machine can hold the indexers back for longer than any such wait, with the index
    // holding both sides as they are.
    // Records held back reach the index after a while even when the loop does not rest,
    // as the indexers catch up on their own.
    const auto restFor = std::chrono::milliseconds(options.bRealIndexers ? 200 : 40) * kScale;
    const auto catchUp = Clock().SteadyNow() + std::chrono::milliseconds(300) * kScale;
    auto since = Clock().SteadyNow();
    bool bWasIdle = false;
    const bool rested = WaitFor([&] {
        if (Clock().SteadyNow() > catchUp) FlushRecords();
        const bool bIdle = Idle();
        if (bIdle && !bWasIdle) since = Clock().SteadyNow();
        bWasIdle = bIdle;
        if (bIdle && Clock().SteadyNow() - since >= restFor) {
            if (!options.bRealIndexers || IndexHeardAll()) return true;
            bWasIdle = false;
        }
        ClockSleep(std::chrono::milliseconds(2) * kScale);
        return false;
    });
    if (!rested) {
        SyncTask& task = *upTask;
        Violation("the loop did not come to rest (round " + std::to_string(iRound) + "): jobs " +
                  std::to_string(transManager.GetPathFromTaskID(kTaskID).size()) + ", status " +
                  SyncStatus::NameOf(task.GetStatus()) + ", run status " +
                  std::to_string(task.eRunStatus.load()) + ", new event " +
                  std::to_string(task.bNewEvent.load()) + ", re-index " +
                  std::to_string(task.bReIndexRemote.load()) + ", pending " +
                  std::to_string(task.nPendingCount.load()) +
                  (strUnheard.empty() ? "" : ", unheard: " + strUnheard));
    }
    return rested;
}

std::string EngineModel::RemoteId(const std::string& path) {
    if (path == "/") return strRemoteRoot;
    return memory.FindByPath("/" + memory.Lookup(strRemoteRoot).strName + path);
}

ModelTree EngineModel::Tree(Side side) {
    return side == Local ? LocalTree(strLocalRoot) : RemoteTree(memory, strRemoteRoot);
}

void EngineModel::Log(const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    vecLog.push_back("r" + std::to_string(iRound) + " " + text);
}

void EngineModel::Violation(const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    vecViolations.push_back(text);
}

std::vector<std::string> EngineModel::Violations() {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    return vecViolations;
}

std::string EngineModel::Report() {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    std::string text = "seed " + std::to_string(options.iSeed) +
                       (options.bTwoWay ? "" : " upload-only") + "\noperations:\n";
    for (const std::string& line : vecLog) text += "  " + line + "\n";
    text += "violations:\n";
    for (const std::string& line : vecViolations) text += "  " + line + "\n";
    return text;
}

void EngineModel::EndTrace() {
    if (iSavedStderr < 0) return;
    fflush(stderr);
    std::error_code error;
    const auto size = std::filesystem::file_size(dir / "engine.log", error);
    if (!error) iTraceEnd = static_cast<std::streamoff>(size);
}

std::string EngineModel::Trace() {
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexModel);
        for (const std::string& line : vecLog) text += line + "\n";
    }
    if (iSavedStderr < 0) return "";
    fflush(stderr);
    std::ifstream log(dir / "engine.log");
    // The run's folders are named anew each time, and temporary names hold the process id.
    const std::pair<std::string, std::string> renames[] = {
        {dir.Path(), "<run>"}, {app.Path(), "<app>"}, {"_" + std::to_string(getpid()), "_<pid>"}};
    // The kernel numbers folders (device:inode) and the watch's move cookies as it likes: each
    // is told apart by the order it first shows up in.
    const std::regex identity("\\b[0-9]+:[0-9]+\\b");
    const std::regex cookie("^(.*\\] Cookie )([0-9]+) ([0-9]+)$");
    std::map<std::string, int> identities;
    std::map<std::string, int> cookies;
    auto numbered = [](std::map<std::string, int>& seen, const std::string& value,
                       const char* kind) {
        if (value == "0") return value;
        const int number = seen.emplace(value, static_cast<int>(seen.size()) + 1).first->second;
        return kind + std::to_string(number);
    };
    std::string line;
    while ((iTraceEnd < 0 || log.tellg() < iTraceEnd) && std::getline(log, line)) {
        // "[source:line]-[time]:[thread]->\t" heads each entry.
        const size_t time = line.find("]-[");
        const size_t body = time == std::string::npos ? time : line.find("]->\t", time);
        if (!line.empty() && line[0] == '[' && body != std::string::npos) {
            line = line.substr(0, time + 1) + " " + line.substr(body + 4);
        }
        for (const auto& [from, to] : renames) {
            for (size_t at = line.find(from); at != std::string::npos;
                 at = line.find(from, at + to.size())) {
                line.replace(at, from.size(), to);
            }
        }
        std::smatch match;
        if (std::regex_match(line, match, cookie)) {
            line = match.str(1) + numbered(cookies, match.str(2), "cookie") + " " +
                   numbered(cookies, match.str(3), "cookie");
        }
        std::string renumbered;
        auto rest = line.cbegin();
        for (std::sregex_iterator at(line.cbegin(), line.cend(), identity), end; at != end; ++at) {
            renumbered.append(rest, (*at)[0].first);
            renumbered += numbered(identities, at->str(), "folder");
            rest = (*at)[0].second;
        }
        renumbered.append(rest, line.cend());
        text += renumbered + "\n";
    }
    return text;
}

int EngineModel::Overruns() {
    return options.bTurns ? ProcessTurnClock().Overruns() : 0;
}

uint64_t EngineModel::Random(uint64_t below) {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    return below == 0 ? 0 : rng() % below;
}

int64_t EngineModel::NextTime() {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    i64Time += static_cast<int64_t>(rng() % 3) / 2;  // every third step keeps the time
    return i64Time;
}

std::string EngineModel::NewContent(size_t size) {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    std::string content = "<" + std::to_string(iNextVersion++) + ">";
    if (content.size() > size) content.resize(size);
    while (content.size() < size) content += static_cast<char>('a' + rng() % 26);
    return content;
}

void EngineModel::OnDecision(std::function<bool(const std::string&)> match,
                             std::function<void(const std::string&)> action) {
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    fnDecisionMatch = std::move(match);
    fnDecisionAction = std::move(action);
}

// --- the stand-in indexers' records ---

void EngineModel::RecordLocal(const std::string& path, const std::string& from) {
    SyncTask& task = *upTask;
    FileDB& db = *task.upFileDB;
    std::unique_ptr<FileInfo> info = task.pLocalFS->GetFileInfo(path);
    if (info->IsDeleted()) {
        db.DeleteLocalFileFromDB(path);
        return;
    }
    db.UpdateLocalFile(info.get(), from);
    if (info->GetFileType() == FileInfo::Folder) RecordLocalTree(path);
}

void EngineModel::RecordLocalTree(const std::string& path) {
    // A folder that appears is listed whole, as the local indexer walks a new folder.
    for (const auto& [child, node] : Subtree(LocalTree(strLocalRoot), path)) {
        if (child == path) continue;
        std::unique_ptr<FileInfo> info = upTask->pLocalFS->GetFileInfo(child);
        if (!info->IsDeleted()) upTask->upFileDB->UpdateLocalFile(info.get(), "");
    }
}

void EngineModel::RecordRemote(const std::string& id) {
    FileDB& db = *upTask->upFileDB;
    std::unique_ptr<FileInfo> info = memory.GetFileInfo(id);
    if (info->IsDeleted() || RemotePathOf(memory, strRemoteRoot, id).empty()) {
        db.DeleteRemoteFileFromDB(id);
        return;
    }
    db.UpdateRemoteFile(info.get(), "");
    if (info->GetFileType() != FileInfo::Folder) return;
    std::unique_ptr<FileList> list = memory.ListFolder(id);
    std::vector<std::string> children;
    while (list->HasNext()) children.push_back(list->Next()->GetID());
    for (const std::string& child : children) RecordRemote(child);
}

void EngineModel::RecordRemoteTree() {
    FileDB& db = *upTask->upFileDB;
    std::set<std::string> seen;
    std::vector<std::string> folders{strRemoteRoot};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        std::unique_ptr<FileList> list = memory.ListFolder(folder);
        while (list->HasNext()) {
            std::unique_ptr<FileInfo> entry = list->Next();
            seen.insert(entry->GetID());
            db.UpdateRemoteFile(entry.get(), "");
            if (entry->GetFileType() == FileInfo::Folder) folders.push_back(entry->GetID());
        }
    }
    // An unseen id counts as deleted only when a fresh read says so.
    SqliteResult rows = db.FormatQuery(
        "SELECT R_ID FROM file_table WHERE R_ID IS NOT NULL AND R_DELETED=0 AND PATH != '/';");
    for (auto& row : rows) {
        if (seen.count(row["R_ID"])) continue;
        if (memory.Lookup(row["R_ID"]).bDeleted) db.DeleteRemoteFileFromDB(row["R_ID"]);
    }
}

void EngineModel::Recorded(bool late, std::function<void()> record) {
    // The real indexers see the change themselves, as late as their watcher and feed make it.
    if (options.bRealIndexers) return;
    if (!late) {
        record();
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(mutexModel);
    vecPending.push_back(std::move(record));
}

void EngineModel::FlushRecords() {
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexModel);
        pending.swap(vecPending);
    }
    for (auto& record : pending) record();
    if (pending.empty()) return;
    // A held-back record may find its entry gone because the engine moved the folder
    // holding it; the local watcher sees that move and walks the folder it went to.
    FileDB& db = *upTask->upFileDB;
    for (const auto& [path, node] : LocalTree(strLocalRoot)) {
        if (db.BoundQuery("SELECT PATH FROM file_table WHERE L_ID=? AND L_DELETED=0;", {path})
                .empty()) {
            std::unique_ptr<FileInfo> info = upTask->pLocalFS->GetFileInfo(path);
            if (!info->IsDeleted()) db.UpdateLocalFile(info.get(), "");
        }
    }
}

// --- users' operations ---

void EngineModel::RestampLocal() {
    if (options.bTurns) RestampFolders(strLocalRoot);
}

std::string EngineModel::Write(Side side, const std::string& path, size_t size, bool late) {
    std::string content = NewContent(size);
    int64_t mtime = NextTime();
    // Size and modification second are all a side tells of an edit: one that keeps both
    // cannot be seen, so the user's clock has moved on by then.
    // Likewise against the other side's file there: two versions of one size and second
    // read as one, as the index compares them.
    for (Side each : {side, side == Local ? Remote : Local}) {
        const ModelTree tree = Tree(each);
        auto found = tree.find(path);
        if (found != tree.end() && !found->second.bFolder &&
            found->second.strContent.size() == size && found->second.i64MTime >= mtime) {
            std::lock_guard<std::recursive_mutex> guard(mutexModel);
            mtime = i64Time = found->second.i64MTime + 1;
        }
    }
    // And against every version written before, wherever it went since: the index keeps the
    // size and second of an entry that moved away, and a row that shows them again reads as
    // that version.
    {
        std::lock_guard<std::recursive_mutex> guard(mutexModel);
        while (setSizeTimes.count({size, mtime}) != 0) mtime = i64Time = mtime + 1;
    }
    WriteContent(side, path, content, mtime, late);
    return content;
}

void EngineModel::WriteContent(Side side, const std::string& path, const std::string& content,
                               int64_t mtime, bool late) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutexModel);
        setSizeTimes.insert({content.size(), mtime});
    }
    // A write the remote side cannot take (its folder is not there yet) writes no version.
    if (side == Remote && RemoteId(path).empty() && RemoteId(Dirname(path)).empty()) {
        throw std::runtime_error(path + ": no remote folder");
    }
    // Nor one where the engine made a folder since the round was planned.
    if (side == Remote && !RemoteId(path).empty() &&
        memory.Lookup(RemoteId(path)).iType == FileInfo::Folder) {
        throw std::runtime_error(path + ": a remote folder is there");
    }
    Excuse(side, path, "replaced by a user");
    Log(std::string(SideName(side)) + " write " + path + " size " + std::to_string(content.size()) +
        " mtime " + std::to_string(mtime) + " " +
        content.substr(0, content.find('>') == std::string::npos ? 0 : content.find('>') + 1) +
        (late ? " (late)" : ""));
    // A write that fails (its folder went meanwhile) leaves no version behind.
    if (side == Local) {
        WriteLocalFile(strLocalRoot + path, content, mtime);
        RestampLocal();
        RegisterVersion(side, path, content, mtime);
        Recorded(late, [this, path] { RecordLocal(path, ""); });
        return;
    }
    std::string id = RemoteId(path);
    if (id.empty()) {
        id = memory.AddFile(Basename(path), RemoteId(Dirname(path)), content, mtime);
        RegisterVersion(side, path, content, mtime);
    } else {
        // What the edit replaced may differ from what the tree showed a moment before, when
        // the engine wrote there meanwhile: that version is the one the user replaced.
        const std::string replaced = memory.EditFile(id, content, mtime);
        RegisterVersion(side, path, content, mtime);
        std::lock_guard<std::recursive_mutex> guard(mutexModel);
        auto found = mapVersions.find(MemoryMd5(replaced));
        if (found != mapVersions.end() && found->second.strExcuse.empty()) {
            found->second.strExcuse = "replaced by a user on R at " + path;
        }
    }
    Recorded(late, [this, id] { RecordRemote(id); });
}

void EngineModel::MakeFolder(Side side, const std::string& path, bool late) {
    Log(std::string(SideName(side)) + " mkdir " + path + (late ? " (late)" : ""));
    if (side == Local) {
        mkdir((strLocalRoot + path).c_str(), 0755);
        RestampLocal();
        Recorded(late, [this, path] { RecordLocal(path, ""); });
        return;
    }
    const std::string parent = RemoteId(Dirname(path));
    if (parent.empty()) throw std::runtime_error(path + ": no remote folder");
    const std::string id = memory.AddFolder(Basename(path), parent);
    Recorded(late, [this, id] { RecordRemote(id); });
}

void EngineModel::Move(Side side, const std::string& from, const std::string& to, bool late) {
    Log(std::string(SideName(side)) + " move " + from + " -> " + to + (late ? " (late)" : ""));
    if (side == Local) {
        rename((strLocalRoot + from).c_str(), (strLocalRoot + to).c_str());
        RestampLocal();
        Recorded(late, [this, from, to] {
            struct stat st {};
            const bool bFromBack = lstat((strLocalRoot + from).c_str(), &st) == 0;
            RecordLocal(to, bFromBack ? "" : from);
            if (bFromBack) RecordLocal(from, "");
        });
        return;
    }
    const std::string id = RemoteId(from);
    const std::string parent = RemoteId(Dirname(to));
    if (id.empty() || parent.empty()) throw std::runtime_error(from + ": not on the remote side");
    memory.MoveFile(id, Basename(to), parent);
    Recorded(late, [this, id] { RecordRemote(id); });
}

void EngineModel::Remove(Side side, const std::string& path, bool late) {
    Excuse(side, path, "deleted by a user");
    Log(std::string(SideName(side)) + " delete " + path + (late ? " (late)" : ""));
    if (side == Local) {
        // Moved out of the tree first, in one step: what the user deleted is exactly what
        // the folder held then, also a download the engine placed after the look above.
        const std::string parked = dir / ("deleted-" + std::to_string(++iDeleted));
        const bool bParked = rename((strLocalRoot + path).c_str(), parked.c_str()) == 0;
        RestampLocal();
        if (bParked) {
            std::vector<std::string> contents;
            if (std::filesystem::is_directory(parked)) {
                for (const auto& [name, node] : LocalTree(parked)) {
                    if (!node.bFolder) contents.push_back(node.strContent);
                }
            } else {
                std::ifstream file(parked, std::ios::binary);
                contents.emplace_back(std::istreambuf_iterator<char>(file),
                                      std::istreambuf_iterator<char>());
            }
            std::lock_guard<std::recursive_mutex> guard(mutexModel);
            for (const std::string& content : contents) {
                auto found = mapVersions.find(MemoryMd5(content));
                if (found != mapVersions.end() && found->second.strExcuse.empty()) {
                    found->second.strExcuse = "deleted by a user on L at " + path;
                }
            }
        }
        std::error_code error;
        std::filesystem::remove_all(parked, error);
        Recorded(late, [this, path] { RecordLocal(path, ""); });
        return;
    }
    const std::string id = RemoteId(path);
    if (id.empty()) throw std::runtime_error(path + ": not on the remote side");
    // What the delete takes is read in the same step: a write the engine lands after the
    // look above went with it too.
    std::vector<std::string> contents = memory.DeleteTelling(id);
    {
        std::lock_guard<std::recursive_mutex> guard(mutexModel);
        for (const std::string& content : contents) {
            auto found = mapVersions.find(MemoryMd5(content));
            if (found != mapVersions.end() && found->second.strExcuse.empty()) {
                found->second.strExcuse = "deleted by a user on R at " + path;
            }
        }
    }
    Recorded(late, [this, id] { RecordRemote(id); });
}

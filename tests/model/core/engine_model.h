#pragma once
// A model run of the sync engine: a task over a temporary local folder and the in-memory
// side, started on its threads, with users changing both sides between rounds, failures of
// the in-memory side and changes made just before the engine acts. Stand-ins for the two
// indexers record what the users did, at once or a round late; the run ends with a quiet
// phase and checks that both sides agree and that no version a user wrote was lost.

#include <atomic>
#include <cstdint>
#include <functional>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "config/task_conf.h"
#include "engine/sync_task.h"
#include "model_trees.h"
#include "observed_memory.h"
#include "support/memory_file_system.h"
#include "support/temp_dir.h"
#include "support/turn_clock.h"

class EngineModel {
  public:
    enum Side { Local = 0, Remote = 1 };
    struct Options {
        uint64_t iSeed = 1;
        // Upload only when clear; users then change the local side only.
        bool bTwoWay = true;
        bool bFaults = true;
        int iRounds = 8;
        // User operations per side and round, at most.
        int iOpsPerRound = 5;
        // Share of operations the stand-in indexers record a round late.
        double dLateShare = 0.3;
        // Real seconds a round may take to come to rest.
        int iIdleSeconds = 60;
        // The task's own indexers follow both sides; when clear, stand-ins mark both sides
        // indexed and record what the users did, at once or a round late.
        bool bRealIndexers = true;
        // The engine's threads take turns drawn from the seed, so that a seed replays the
        // same run; when clear they run freely on a scaled clock.
        bool bTurns = true;
    };

    explicit EngineModel(Options options);
    ~EngineModel();
    EngineModel(const EngineModel&) = delete;
    EngineModel& operator=(const EngineModel&) = delete;

    // Rounds of random operations, the quiet phase and the checks; true without violation.
    bool RunRandom();

    // --- pieces that the fixed cases use ---
    void Start();
    void Stop();
    // Waits until the loop rests with nothing left to do; a violation when it does not.
    bool WaitIdle();
    // Waits, in real time, for `done`; false after the idle bound.
    bool WaitFor(const std::function<bool()>& done);
    // Records what is still unrecorded, clears the faults, stops and starts, rests, checks.
    bool Quiet();
    // Both invariants on the sides as they are now.
    bool Check();

    // User operations on task paths, logged and recorded at once or, when `late`, at the
    // next flush. Writes return the content written.
    std::string Write(Side side, const std::string& path, size_t size, bool late = false);
    void WriteContent(Side side, const std::string& path, const std::string& content, int64_t mtime,
                      bool late = false);
    void MakeFolder(Side side, const std::string& path, bool late = false);
    void Move(Side side, const std::string& from, const std::string& to, bool late = false);
    void Remove(Side side, const std::string& path, bool late = false);
    void FlushRecords();
    // Content of `size` bytes that names its own version.
    std::string NewContent(size_t size);
    // The next user modification time; equal times happen.
    int64_t NextTime();

    ModelTree Tree(Side side);
    SyncTask& Task() { return *upTask; }
    MemoryFileSystem& Memory() { return memory; }
    const std::string& LocalRoot() const { return strLocalRoot; }
    std::string RemoteId(const std::string& path);
    // Runs once, on the sync thread, just before the decision of the next row that
    // `match` accepts.
    void OnDecision(std::function<bool(const std::string&)> match,
                    std::function<void(const std::string&)> action);
    // Called every virtual second by the index stand-ins.
    std::function<void()> fnLocalTick;
    std::function<void()> fnRemoteTick;

    void Violation(const std::string& text);
    void Log(const std::string& text);
    // The seed, the operation log and the violations.
    std::string Report();
    // The operation log and the engine's log up to the end of the run, without its times,
    // thread ids and the numbers the kernel picks: the same for every run of a seed that
    // replays. Empty while TARNWELL_MODEL_TRACE shows the log.
    std::string Trace();
    // Ends the trace here: what the engine logs from now on is left out of it.
    void EndTrace();
    // Turns the clock took from a thread that held one too long: a run that may not replay.
    int Overruns();
    std::vector<std::string> Violations();
    uint64_t Random(uint64_t below);

  private:
    struct Version {
        int iID = 0;
        Side eSide = Local;
        std::string strPath;
        int64_t i64MTime = 0;
        // The places ("L/a", "R/b") where a side held it.
        std::set<std::string> setSeenAt;
        std::string strExcuse;
        bool bConflictLoser = false;
    };
    // A version the engine may replace: by the other side's content of time `i64ByTime`.
    struct Overwrite {
        int64_t i64MTime = 0;
        int64_t i64ByTime = 0;
        bool bByLocal = false;
    };
    // Notes an engine's overwrite of content of time `time` by content of time `byTime`,
    // written over a remote file (`bByLocal`) or a local one.
    void NoteOverwrite(const std::string& replaced, int64_t time, int64_t byTime, bool bByLocal);
    // The task path of the local copy the engine pairs with the remote entry `id`.
    std::string LocalCopyOf(const std::string& id);
    // Notes a remote file the engine deletes to put a local folder of its name in its place.
    void NoteReplacedByFolder(const std::string& id);
    // The same for a local file (its task path) the engine deletes for a remote folder.
    void NoteLocalReplacedByFolder(const std::string& path);

    void SetUpWorld();
    // Folder times of the local side follow the clock after a user's change, in turns (see
    // folder_times.h).
    void RestampLocal();
    void RecordLocal(const std::string& path, const std::string& from);
    void RecordLocalTree(const std::string& path);
    void RecordRemote(const std::string& id);
    void RecordRemoteTree();
    void Recorded(bool late, std::function<void()> record);
    void RegisterVersion(Side side, const std::string& path, const std::string& content,
                         int64_t mtime);
    // The versions at or below `path` on `side` are replaced or deleted by a user.
    void Excuse(Side side, const std::string& path, const std::string& why);
    // Marks which side holds which version; before a round, also the versions that the
    // both-changed rule may let lose.
    void Observe(bool bBeforeRound);
    void RandomOps(Side side);
    void RandomOp(Side side);
    void ArmRoundFaults();
    void ArmRoundHooks();
    bool Idle();
    // The index holds every entry of both sides as the sides hold them now.
    bool IndexHeardAll();
    // What IndexHeardAll last found unheard.
    std::string strUnheard;
    // A user's edit of the file at `path` on `side`, if there is one, recorded late.
    void HookEdit(Side side, const std::string& path, const std::string& source);

    Options options;
    int iSavedStderr = -1;
    // Where the trace ends in the engine's log; negative while it runs on.
    std::streamoff iTraceEnd = -1;
    std::mt19937_64 rng;
    std::recursive_mutex mutexModel;
    std::vector<std::string> vecLog;
    std::vector<std::string> vecViolations;
    std::vector<std::function<void()>> vecPending;
    std::map<std::string, Version> mapVersions;           // by content hash
    std::multimap<std::string, Overwrite> mapOverwrites;  // by replaced content's hash
    // Versions a user wrote on the service after the engine's last look at what it then
    // overwrote or deleted.
    std::set<std::string> setChangedSinceLook;
    int iNextVersion = 1;
    int iDeleted = 0;
    // Size and second of every version written, which no later write repeats.
    std::set<std::pair<size_t, int64_t>> setSizeTimes;
    int64_t i64Time = 1700000000;
    int iRound = 0;
    std::function<bool(const std::string&)> fnDecisionMatch;
    std::function<void(const std::string&)> fnDecisionAction;

    ScopedClock clock{ProcessTurnClock()};
    TempDir dir;
    TestAppDir app;
    std::string strHome;
    std::string strLocalRoot;
    std::string strRemoteRoot;
    ObservedMemory memory;
    TaskConf conf;
    std::unique_ptr<SyncTask> upTask;
};

// "L" or "R".
const char* SideName(EngineModel::Side side);

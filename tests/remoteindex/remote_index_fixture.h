#pragma once
// The remote indexer of a prepared sync task, run on the test's own thread over a clock that
// only that thread's sleeps move: polls, retry waits and back-offs pass at once, and a hook
// called after each of its sleeps changes the remote side meanwhile or stops the task.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "engine_fixture.h"

class IndexerClock final : public ClockSource {
  public:
    std::chrono::system_clock::time_point WallNow() override;
    std::chrono::steady_clock::time_point SteadyNow() override;
    // The watched thread's sleeps pass at once; the others' (the transfer queue's monitor,
    // transfer jobs) take a few real milliseconds at most, so that they do not spin.
    void SleepFor(std::chrono::nanoseconds duration) override;

    // From now on the calling thread's sleeps move the clock; the count starts at 0.
    void Watch();
    // Seconds the watched thread slept.
    int64_t Elapsed() const;
    // Called on the watched thread after each of its sleeps, with Elapsed().
    void SetHook(std::function<void(int64_t)> hook);

  private:
    std::atomic<std::thread::id> watched{};
    std::atomic<int64_t> i64Nanos{0};
    std::mutex mutexHook;
    std::function<void(int64_t)> hook;
};

class RemoteIndexTest : public EngineTest {
  public:
    void SetUp() override;
    void TearDown() override;

    // Runs IndexRemote until `stop` holds after one of its sleeps, or until it ends by itself
    // (what it raises goes to the caller); the task counts as running again afterwards. The
    // clock's count of seconds starts again at 0.
    void RunIndexer(const std::function<bool(int64_t)>& stop);
    // Stops at the indexer's first sleep: after its first listing, when the feed is idle.
    void RunUntilIdle() {
        RunIndexer([](int64_t) { return true; });
    }
    // The remote root listed anew, as a restart's first listing does it.
    void ListRemoteTree() { T().RemoteTreeIndex("/", strRemoteRoot); }

    // Paths of index rows whose remote side is recorded live, or marked deleted.
    std::set<std::string> RemotePaths(bool bDeleted);
    // The local entry's inode, 0 when there is none: a local copy that was moved keeps it,
    // one deleted and fetched again does not.
    ino_t LocalInode(const std::string& path) const;
    std::string CursorFile() const { return strTaskDir + "/7.cursor.json"; }
    // The cursor file's text; empty when there is none.
    std::string CursorText() const;
    // Counts the listings the side is asked for from now on.
    std::atomic<int>& CountListings();
    // Runs `action` once, just before the first listing of `folderID`.
    void BeforeListing(const std::string& folderID, std::function<void()> action);

    static IndexerClock& Clock();

  private:
    ScopedClock scope{Clock()};
    std::atomic<int> iListings{0};
};

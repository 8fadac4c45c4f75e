/*
 * Runs the remote indexer on the test's own thread against a clock that moves only when that
 * thread sleeps, so hours of waiting pass at once. Each such sleep adds to a counter of
 * nanoseconds and then calls a hook with the elapsed seconds. RunIndexer uses the hook to clear
 * the task's running flag, so the stop condition is asked after sleeps and not in between. The
 * other helpers read back what a run left in the database, on disk and in the cursor file, or hook
 * into the listings of the in-memory file system.
 */
#include "remote_index_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

const auto kWallStart = std::chrono::system_clock::from_time_t(1700000000);
constexpr std::chrono::milliseconds kOthersSleep(2);
// Longer than any wait of the indexer (the back-off of a listing takes 4088 s).
constexpr int64_t kRunLimit = 10000;

}  // namespace

std::chrono::system_clock::time_point IndexerClock::WallNow() {
    return kWallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(i64Nanos.load()));
}

std::chrono::steady_clock::time_point IndexerClock::SteadyNow() {
    // Both clocks read the same counter and so advance together. The hour keeps times shortly
    // before the start from falling below the clock's zero.
    return std::chrono::steady_clock::time_point() + std::chrono::hours(1) +
           std::chrono::nanoseconds(i64Nanos.load());
}

void IndexerClock::SleepFor(std::chrono::nanoseconds duration) {
    if (std::this_thread::get_id() != watched.load()) {
        // Other threads really sleep, but for 2 ms at most: a wait of 10 s takes 2 ms and leaves
        // the counter as it was.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(duration, kOthersSleep));
        return;
    }
    i64Nanos += duration.count();
    std::function<void(int64_t)> current;
    {
        std::lock_guard<std::mutex> guard(mutexHook);
        // The hook is copied under the lock and called without it, so it may call SetHook itself
        // without a deadlock.
        current = hook;
    }
    if (current) current(Elapsed());
}

void IndexerClock::Watch() {
    i64Nanos = 0;
    // Must be called on the thread that will run the indexer, as only its sleeps move the counter.
    watched = std::this_thread::get_id();
}

int64_t IndexerClock::Elapsed() const {
    // Whole seconds, rounded down: after 1.9 s this is still 1.
    return i64Nanos.load() / 1000000000;
}

void IndexerClock::SetHook(std::function<void(int64_t)> next) {
    std::lock_guard<std::mutex> guard(mutexHook);
    hook = std::move(next);
}

IndexerClock& RemoteIndexTest::Clock() {
    // It lives as long as the process: the transfer queue's monitor may sleep on it.
    // Never destroyed: a thread that read the clock just before a test put its own back may
    // still call it while the process exits.
    static IndexerClock& clock = *std::make_unique<IndexerClock>().release();
    return clock;
}

void RemoteIndexTest::SetUp() {
    EngineTest::SetUp();
    Clock().Watch();
}

void RemoteIndexTest::TearDown() {
    Clock().SetHook(nullptr);
    EngineTest::TearDown();
}

void RemoteIndexTest::RunIndexer(const std::function<bool(int64_t)>& stop) {
    struct Restore {
        SyncTask& task;
        // Runs even when the indexer throws. The hook refers to `stop`, which need not outlive
        // this call, and the flag must be set again for the next run.
        ~Restore() {
            Clock().SetHook(nullptr);
            task.bTaskRunning = true;
        }
    } restore{T()};
    Clock().Watch();
    Clock().SetHook([this, &stop](int64_t elapsed) {
        if (stop(elapsed)) T().bTaskRunning = false;
        // An indexer that should have ended by itself fails the test instead of hanging it.
        if (elapsed == kRunLimit) {
            ADD_FAILURE() << "the indexer still runs after " << kRunLimit << " s";
            T().bTaskRunning = false;
        }
    });
    T().IndexRemote();
}

std::set<std::string> RemoteIndexTest::RemotePaths(bool bDeleted) {
    std::set<std::string> paths;
    for (auto& row : Db().BoundQuery("SELECT PATH FROM file_table WHERE R_ID IS NOT NULL AND "
                                     "R_ID != '' AND R_DELETED = ?;",
                                     {bDeleted ? 1 : 0})) {
        paths.insert(row["PATH"]);
    }
    return paths;
}

ino_t RemoteIndexTest::LocalInode(const std::string& path) const {
    struct stat st {};
    // Gives 0 when nothing is at the path, and for a link its own inode.
    return lstat((strLocalRoot + path).c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string RemoteIndexTest::CursorText() const {
    std::ifstream in(CursorFile(), std::ios::binary);
    std::stringstream text;
    // A file that is not there yields an empty text, not an error.
    text << in.rdbuf();
    return text.str();
}

std::atomic<int>& RemoteIndexTest::CountListings() {
    // Starts again from zero. The caller gets a reference to the member, so it sees the count grow
    // while the indexer runs.
    iListings = 0;
    MemoryFileSystem::Fault fault;
    fault.strOp = "ListFolder";
    fault.kind = MemoryFileSystem::Fault::Hook;
    fault.hook = [this] { ++iListings; };
    memory.AddFault(fault);
    return iListings;
}

void RemoteIndexTest::BeforeListing(const std::string& folderID, std::function<void()> action) {
    MemoryFileSystem::Fault fault;
    fault.strOp = "ListFolder";
    // Ties the hook to one folder, where CountListings sets no key.
    fault.strKey = folderID;
    fault.iNth = 1;
    fault.kind = MemoryFileSystem::Fault::Hook;
    fault.hook = std::move(action);
    memory.AddFault(fault);
}

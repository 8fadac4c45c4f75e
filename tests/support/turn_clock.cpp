#include "turn_clock.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <tuple>
#include <vector>

#include "base/local_socket.h"
#include "base/log.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr int kScale = 1000;
// Every engagement starts at this wall time (2030-01-01), ahead of the files' real times.
constexpr std::chrono::seconds kWallStart(1893456000);
constexpr std::chrono::seconds kSteadyStart(1000000);
// A thread that holds its turn asleep in the kernel for this long, without a moment of running
// between two looks, waits for a lock or a join that the clock does not see. Long enough for a
// short wait on a lock of the allocator whose holder a busy machine leaves without a core.
constexpr std::chrono::milliseconds kBlocked(3000);
// A holder that runs on for this long without handing the turn over is taken for stuck
// however it looks: far more than any step of the system takes under sanitizers. Reading the
// time does not count as handing over: virtual time moves only at sleeps, so a loop that
// reads it and never sleeps would otherwise keep the turn, and the run, going for good.
constexpr std::chrono::seconds kOverrun(60);
constexpr std::chrono::milliseconds kWatchStep(20);

// Whether the kernel has thread `tid` of this process asleep (state S), as opposed to running,
// ready to run on a busy machine, or in a disk wait.
bool Asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// The calling thread's id on the process's turn clock.
thread_local uint64_t t_u64Self = 0;

}  // namespace

TurnClock::TurnClock() : freeSince(steady_clock::now()), watcher([this] { Watch(); }) {}

TurnClock::~TurnClock() {
    {
        Lock lock(mutexTurns);
        bWatching = false;
        bEngaged = false;
        for (auto& [id, thread] : mapThreads) thread.turn->notify_all();
        mapThreads.clear();
    }
    stopWatch.notify_all();
    watcher.join();
}

nanoseconds TurnClock::NowLocked() const {
    if (bEngaged) return now;
    return now + (steady_clock::now() - freeSince) * kScale;
}

uint64_t TurnClock::Self() const {
    return mapThreads.count(t_u64Self) ? t_u64Self : 0;
}

void TurnClock::Engage(uint64_t seed) {
    Lock lock(mutexTurns);
    now = NowLocked();
    wallAt = now;
    bEngaged = true;
    rng.seed(seed);
    iOverruns = 0;
    u64Handovers = 0;
    mapThreads.clear();
    const uint64_t id = JoinLocked("model");
    mapThreads[id].state = State::Running;
    u64Holder = id;
    heldSince = awakeAt = steady_clock::now();
}

void TurnClock::Disengage() {
    {
        Lock lock(mutexTurns);
        if (!bEngaged) return;
        freeSince = steady_clock::now();
        bEngaged = false;
        for (auto& [id, thread] : mapThreads) thread.turn->notify_all();
        mapThreads.clear();
        u64Holder = 0;
    }
}

int TurnClock::Overruns() {
    Lock lock(mutexTurns);
    return iOverruns;
}

uint64_t TurnClock::Handovers() {
    Lock lock(mutexTurns);
    return u64Handovers;
}

std::chrono::system_clock::time_point TurnClock::WallNow() {
    Lock lock(mutexTurns);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(kWallStart + NowLocked() -
                                                                        wallAt));
}

std::chrono::steady_clock::time_point TurnClock::SteadyNow() {
    Lock lock(mutexTurns);
    return steady_clock::time_point(
        std::chrono::duration_cast<steady_clock::duration>(kSteadyStart + NowLocked()));
}

time_t TurnClock::FileTimeNow() {
    {
        Lock lock(mutexTurns);
        if (!bEngaged) return time(nullptr);
    }
    return std::chrono::system_clock::to_time_t(WallNow());
}

void TurnClock::SleepFor(nanoseconds duration) {
    Lock lock(mutexTurns);
    if (!bEngaged) {
        lock.unlock();
        std::this_thread::sleep_for(duration / kScale);
        return;
    }
    const uint64_t id = JoinLocked("?");
    Thread& thread = mapThreads[id];
    thread.state = State::Sleeping;
    thread.wake = now + std::max(duration, nanoseconds::zero());
    if (u64Holder == id) u64Holder = 0;
    if (u64Holder == 0) PassLocked();
    AwaitTurn(lock, id);
}

uint64_t TurnClock::Spawning(const char* name) {
    Lock lock(mutexTurns);
    if (!bEngaged) return 0;
    // Numbered here, by the thread that holds the turn, rather than when the new thread
    // comes round to entering.
    const uint64_t id = u64NextID++;
    Thread& thread = mapThreads[id];
    thread.strName = name;
    thread.wake = now;
    return id;
}

void TurnClock::Abandon(uint64_t token) {
    Lock lock(mutexTurns);
    if (!mapThreads.erase(token)) return;
    if (u64Holder == token) {
        u64Holder = 0;
        PassLocked();
    }
}

void TurnClock::Enter(uint64_t token, const char* name) {
    Lock lock(mutexTurns);
    if (!bEngaged) return;
    uint64_t id = 0;
    auto found = mapThreads.find(token);
    if (token != 0 && found != mapThreads.end()) {
        id = token;
        t_u64Self = id;
        found->second.iTid = gettid();
        // Taken for blocked before it came round to entering.
        if (found->second.state == State::Outside) {
            found->second.state = State::Ready;
            found->second.wake = now;
        }
    } else {
        id = JoinLocked(name);
    }
    if (u64Holder == 0) PassLocked();
    AwaitTurn(lock, id);
}

void TurnClock::Leave() {
    Lock lock(mutexTurns);
    const uint64_t id = Self();
    t_u64Self = 0;
    if (id == 0) return;
    mapThreads.erase(id);
    if (u64Holder == id) {
        u64Holder = 0;
        PassLocked();
    }
}

bool TurnClock::Polls() {
    Lock lock(mutexTurns);
    return bEngaged && Self() != 0;
}

bool TurnClock::WaitReadable(int fd, std::chrono::milliseconds timeout) {
    {
        Lock lock(mutexTurns);
        if (!bEngaged) {
            lock.unlock();
            return IsFDReadyToRead(fd, static_cast<int>(timeout.count()));
        }
    }
    // What is readable now: the kernel queues a watch's events as the change happens.
    if (IsFDReadyToRead(fd, 0)) return true;
    SleepFor(timeout);
    return false;
}

uint64_t TurnClock::JoinLocked(const char* name) {
    if (const uint64_t id = Self()) return id;
    const uint64_t id = u64NextID++;
    Thread& thread = mapThreads[id];
    thread.strName = name;
    thread.wake = now;
    thread.iTid = gettid();
    t_u64Self = id;
    return id;
}

void TurnClock::PassLocked() {
    if (!bEngaged || u64Holder != 0) return;
    for (;;) {
        std::vector<std::tuple<std::string, uint64_t>> ready;
        nanoseconds earliest = nanoseconds::max();
        for (const auto& [id, thread] : mapThreads) {
            if (thread.state == State::Outside || thread.state == State::Running) continue;
            if (thread.wake <= now) {
                ready.emplace_back(thread.strName, id);
            } else {
                earliest = std::min(earliest, thread.wake);
            }
        }
        if (!ready.empty()) {
            std::sort(ready.begin(), ready.end());
            const uint64_t id = std::get<1>(ready[rng() % ready.size()]);
            mapThreads[id].state = State::Running;
            u64Holder = id;
            heldSince = awakeAt = steady_clock::now();
            ++u64Handovers;
            mapThreads[id].turn->notify_one();
            return;
        }
        // Nobody to run: the threads outside the turns are left to wake the others.
        if (earliest == nanoseconds::max()) return;
        now = earliest;
    }
}

void TurnClock::AwaitTurn(Lock& lock, uint64_t id) {
    auto found = mapThreads.find(id);
    if (found == mapThreads.end()) return;
    const std::shared_ptr<std::condition_variable> turn = found->second.turn;
    turn->wait(lock, [&] { return !bEngaged || u64Holder == id || !mapThreads.count(id); });
}

void TurnClock::Watch() {
    Lock lock(mutexTurns);
    while (bWatching) {
        stopWatch.wait_for(lock, kWatchStep, [this] { return !bWatching; });
        if (!bEngaged || u64Holder == 0) continue;
        const auto at = steady_clock::now();
        Thread& holder = mapThreads[u64Holder];
        if (holder.iTid == 0 || !Asleep(holder.iTid)) awakeAt = at;
        if (at - awakeAt < kBlocked && at - heldSince < kOverrun) continue;
        LogPrintf(
            "Turn taken from %s after %lld ms\n", holder.strName.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(at - heldSince).count()));
        holder.state = State::Outside;
        u64Holder = 0;
        ++iOverruns;
        PassLocked();
    }
}

TurnClock& ProcessTurnClock() {
    // Never destroyed: threads of the process may still sleep on it while it exits.
    static TurnClock& clock = *std::make_unique<TurnClock>().release();
    return clock;
}

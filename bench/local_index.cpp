// The local indexer's tree index over a tree that another process made (or one given with
// --tree): the first run into a new index, and a restart with nothing changed (which lists no
// folder). Times are set against find(1) printing each entry's path, size and time, and the
// restart against Unison's rescan of the tree with nothing changed when Unison is installed;
// memory is this process's resident size right after the first run. Figures are printed, not
// judged.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "engine/sync_task.h"
#include "process_status.h"
#include "sample_tree.h"
#include "storage/local_fs.h"
#include "unison.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The local side, counting the folders it lists.
class CountingLocalFS : public LocalFS {
  public:
    using LocalFS::ListFolder;
    using LocalFS::LocalFS;
    std::unique_ptr<FileList> ListFolder(std::string id) override {
        ++iListed;
        return LocalFS::ListFolder(id);
    }
    std::atomic<long> iListed{0};
};

// One run of the indexer until its tree index is over; the seconds that took.
double TreeIndex(SyncTask& task) {
    task.bTaskRunning = true;
    task.bLocalIndexed = false;
    const auto start = SteadyClock::now();
    std::future<void> worker = std::async(std::launch::async, [&task] { task.IndexLocal(); });
    while (!task.bLocalIndexed &&
           worker.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    const double seconds = SecondsSince(start);
    task.bTaskRunning = false;
    worker.get();
    return seconds;
}

constexpr const char* kAbout =
    "  runs the local indexer's tree index into a new index and again with nothing changed,\n"
    "  and prints both as ratios to find(1) (goals: 3x, and 2.2x for the restart), the\n"
    "  restart also to Unison's no-change rescan when unison is installed (goal: 0.5x), the\n"
    "  folders the second run listed (goal: 0) and the resident and peak size after the first\n"
    "  (goal: 30 MB + 100 bytes per entry).\n"
    "  --smoke: 1,000 files in 20 folders. At scale:\n"
    "    bench_local_index --folders 1000 --files 99     100,000 entries\n"
    "    bench_local_index --folders 10000 --files 99    1,000,000 entries\n";

// Seconds of Unison's rescan of `tree` and a copy of it with nothing changed since its first
// sync; -1 when it failed.
double UnisonRescan(const std::string& tree, const std::string& work) {
    const std::string copy = work + "/unison-copy";
    mkdir(copy.c_str(), 0755);
    CopyTree(tree, copy);
    const std::string home = work + "/unison-home";
    if (UnisonSync(tree, copy, home) < 0) return -1;
    return UnisonSync(tree, copy, home);
}

}  // namespace

int main(int argc, char** argv) {
    int folders = 1000;
    int filesPerFolder = 100;
    std::string given;
    const int arguments =
        ReadTreeArguments(argc, argv, folders, filesPerFolder, 20, 50, &given, kAbout);
    if (arguments >= 0) return arguments;

    char pattern[] = "/tmp/tarnwell-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string base = pattern;
    std::string tree = given;
    if (tree.empty()) {
        tree = base + "/tree";
        mkdir(tree.c_str(), 0755);
        pid_t maker = fork();
        if (maker < 0) return 1;
        if (maker == 0) {
            MakeTree(tree, folders, filesPerFolder);
            _exit(0);
        }
        int status = 0;
        if (waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 1;
        }
    }

    const std::string find = "find '" + tree + "' -printf '%p %s %T@\\n' > /dev/null";
    double findSeconds = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto start = SteadyClock::now();
        if (std::system(find.c_str()) != 0) perror("find");
        findSeconds = std::min(findSeconds, SecondsSince(start));
    }

    const long entries = given.empty() ? static_cast<long>(folders) * (filesPerFolder + 1)
                                       : CountTree(given).Entries();
    double first = 0;
    double restart = 0;
    long listedFirst = 0;
    long listedRestart = 0;
    long residentKiB = 0;
    long peakKiB = 0;
    long rows = 0;
    {
        QuietLog quiet;
        TaskConf conf;
        conf.iTaskID = 1;
        SyncTask task("", conf);
        auto fs = std::make_unique<CountingLocalFS>(tree);
        CountingLocalFS& counting = *fs;
        task.upLocalFS = std::move(fs);
        task.pLocalFS = task.upLocalFS.get();
        task.upFileDB = std::make_unique<FileDB>(base + "/1.sqlite");
        auto localRoot = counting.GetRootInfo();
        auto remoteRoot = counting.GetRootInfo();
        task.upFileDB->SetRoot(localRoot.get(), remoteRoot.get(), counting.Root());

        first = TreeIndex(task);
        residentKiB = ReadStatusKiB("VmRSS:");
        peakKiB = ReadStatusKiB("VmHWM:");
        listedFirst = counting.iListed.exchange(0);
        restart = TreeIndex(task);
        listedRestart = counting.iListed.load();
        SqliteResult count = task.upFileDB->FormatQuery(
            "SELECT COUNT(*) AS N FROM file_table WHERE L_ID IS NOT NULL AND PATH_KEY != '/';");
        rows = std::atol(count[0]["N"].c_str());
        task.upLocalFS.reset();
        task.pLocalFS = nullptr;
        task.upFileDB.reset();
    }
    const double unison = UnisonInstalled() ? UnisonRescan(tree, base) : 0;
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);

    const double goalKiB = 30 * 1024 + entries * 100 / 1024.0;
    if (given.empty()) {
        printf("local index: %ld entries in %d folders, %ld rows recorded\n", entries, folders,
               rows);
    } else {
        printf("local index: %ld entries in %s, %ld rows recorded\n", entries, given.c_str(), rows);
    }
    printf("  %-36s %8.3f s\n", "find -printf (best of 3)", findSeconds);
    printf("  %-36s %8.3f s %6.2fx find  (goal 3x), %ld folders listed\n", "first tree index",
           first, first / findSeconds, listedFirst);
    printf("  %-36s %8.3f s %6.2fx find  (goal 2.2x), %ld folders listed (goal 0)\n",
           "restart, nothing changed", restart, restart / findSeconds, listedRestart);
    printf("  resident after the first run %ld KiB, peak %ld KiB (goal at most %.0f KiB)\n",
           residentKiB, peakKiB, goalKiB);
    if (!UnisonInstalled()) {
        printf("  unison's no-change rescan: %s\n", kUnisonMissing);
    } else if (unison > 0) {
        printf("  %-36s %8.3f s; the restart takes %.2fx that (goal 0.5x)\n",
               "unison, no-change rescan", unison, restart / unison);
    }
    // Names the indexer filters out make a tree of the user's record fewer rows.
    const bool recorded = rows == entries || (!given.empty() && rows <= entries);
    return recorded && listedRestart == 0 && unison >= 0 ? 0 : 1;
}

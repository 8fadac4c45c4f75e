// The local indexer's tree index over a tree that another process made: the first run into a
// new index, and a restart with nothing changed (which lists no folder). Times are set against
// find(1) printing each entry's path, size and time; memory is this process's resident size
// right after the first run. Figures are printed, not judged.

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
#include "sample_tree.h"
#include "storage/local_fs.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

long ReadStatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
    }
    return 0;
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

// Standard error goes to /dev/null while it lives: the index logs every record.
class QuietLog {
  public:
    QuietLog() : iSaved(dup(STDERR_FILENO)) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietLog() {
        dup2(iSaved, STDERR_FILENO);
        close(iSaved);
    }

  private:
    int iSaved;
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

void Usage(const char* program) {
    printf(
        "Usage: %s [--smoke] [--help]\n"
        "  Has another process make 100,000 files in 1,000 folders (--smoke: 1,000 in 20), runs\n"
        "  the local indexer's tree index into a new index and again with nothing changed, and\n"
        "  prints both as ratios to find(1) (goal: within 6x), the folders the second run listed\n"
        "  (goal: 0) and the resident size after the first (goal: 30 MB + 100 bytes per entry).\n",
        program);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            Usage(argv[0]);
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    const int folders = smoke ? 20 : 1000;
    const int filesPerFolder = smoke ? 50 : 100;

    char pattern[] = "/tmp/tarnwell-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string base = pattern;
    const std::string tree = base + "/tree";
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

    const std::string find = "find " + tree + " -printf '%p %s %T@\\n' > /dev/null";
    double findSeconds = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto start = SteadyClock::now();
        if (std::system(find.c_str()) != 0) perror("find");
        findSeconds = std::min(findSeconds, SecondsSince(start));
    }

    const long entries = static_cast<long>(folders) * (filesPerFolder + 1);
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
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);

    const double goalKiB = 30 * 1024 + entries * 100 / 1024.0;
    printf("local index: %ld entries in %d folders, %ld rows recorded\n", entries, folders, rows);
    printf("  %-36s %8.3f s\n", "find -printf (best of 3)", findSeconds);
    printf("  %-36s %8.3f s %6.2fx find  (goal 6x), %ld folders listed\n", "first tree index",
           first, first / findSeconds, listedFirst);
    printf("  %-36s %8.3f s %6.2fx find  (goal 6x), %ld folders listed (goal 0)\n",
           "restart, nothing changed", restart, restart / findSeconds, listedRestart);
    printf("  resident after the first run %ld KiB, peak %ld KiB (goal at most %.0f KiB)\n",
           residentKiB, peakKiB, goalKiB);
    return rows == entries && listedRestart == 0 ? 0 : 1;
}

// Records a local tree in a task index as the first local index pass does: the tree is walked
// folder by folder through the local storage side and every item is recorded in one
// transaction under the index lock. Then every changed row is read once in key order, as the
// sync loop selects them. Times are set against find(1) printing the same facts of the tree;
// memory is the resident growth while recording, per entry. Figures are printed, not judged.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/log.h"
#include "index/file_db.h"
#include "index/path_rules.h"
#include "process_status.h"
#include "sample_tree.h"
#include "storage/local_fs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time, and the processor time of this process and its waited-for children: on a
// busy machine the second shows the work itself.
struct Span {
    double wall = 0;
    double cpu = 0;
};

double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage usage;
        getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

class Stopwatch {
  public:
    Span Elapsed() const {
        return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpu};
    }

  private:
    Clock::time_point start = Clock::now();
    double cpu = CpuSeconds();
};

Span BestOfThree(const std::function<void()>& run) {
    Span best{1e30, 1e30};
    for (int i = 0; i < 3; ++i) {
        Stopwatch watch;
        run();
        Span span = watch.Elapsed();
        best.wall = std::min(best.wall, span.wall);
        best.cpu = std::min(best.cpu, span.cpu);
    }
    return best;
}

// Lets the peak resident size start again from the current one.
void ResetPeak() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, "5", 1) != 1) perror("clear_refs");
    close(fd);
}

// The local indexer's walk: list a folder, handle each item, walk the folders that `visit`
// asks for. Returns the number of items.
long Walk(LocalFS& fs, const std::string& id, const std::function<bool(FileInfo&)>& visit) {
    long count = 0;
    auto list = fs.ListFolder(id);
    while (list->HasMore()) {
        while (list->HasNext()) {
            auto item = list->Next();
            ++count;
            if (visit(*item)) count += Walk(fs, item->GetID(), visit);
        }
    }
    return count;
}

void Usage(const char* program) {
    printf(
        "Usage: %s [--smoke] [--help]\n"
        "  Builds a tree of 100,000 files in 1,000 folders (--smoke: 1,000 in 20), records it in\n"
        "  a task index as the first local pass does, reads every changed row in key order, and\n"
        "  prints recording and query time as ratios to find(1) and the resident growth per\n"
        "  entry (goals: recording plus query at most 6x find; at most 100 bytes per entry).\n",
        program);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (strcmp(argv[i], "--help") == 0) {
            Usage(argv[0]);
            return 0;
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    const int folders = smoke ? 20 : 1000;
    const int filesPerFolder = smoke ? 50 : 100;
    strHashType = "MD5";

    char pattern[] = "/tmp/tarnwell-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string base = pattern;
    const std::string tree = base + "/tree";
    mkdir(tree.c_str(), 0755);
    MakeTree(tree, folders, filesPerFolder);

    const std::string find = "find " + tree + " -printf '%P %s %T@ %y\\n' > /dev/null";
    const Span findTime = BestOfThree([&] {
        if (std::system(find.c_str()) != 0) perror("find");
    });

    QuietLog quiet;
    LocalFS fs(tree);
    long walked = 0;
    const Span walk = BestOfThree([&] {
        walked =
            Walk(fs, "/", [](FileInfo& item) { return item.GetFileType() == FileInfo::Folder; });
    });

    long recorded = 0;
    Span record;
    Span commit;
    Span query;
    long growthKiB = 0;
    size_t changedRows = 0;
    {
        FileDB db(base + "/1.sqlite");
        auto localRoot = fs.GetRootInfo();
        auto remoteRoot = fs.GetRootInfo();
        db.SetRoot(localRoot.get(), remoteRoot.get(), fs.Root());

        ResetPeak();
        const long before = ReadStatusKiB("VmRSS:");
        {
            Stopwatch watch;
            auto lock = db.GetDBLock();
            db.FormatQuery("BEGIN;");
            db.UpdateLocalFile(localRoot.get(), "");
            recorded = Walk(fs, "/", [&](FileInfo& item) {
                return db.UpdateLocalFile(&item, "") == FileDB::New &&
                       item.GetFileType() == FileInfo::Folder;
            });
            Stopwatch commitWatch;
            db.FormatQuery("COMMIT;");
            commit = commitWatch.Elapsed();
            record = watch.Elapsed();
        }
        growthKiB = ReadStatusKiB("VmHWM:") - before;

        Stopwatch watch;
        SqliteResult rows = db.FormatQuery(
            "SELECT *, PATH_KEY || '/' AS PATH_KEY_SLASH from file_table WHERE (L_CHANGED = 1 OR "
            "R_CHANGED = 1) ORDER BY PATH_KEY ASC;");
        query = watch.Elapsed();
        changedRows = rows.size();
    }
    // The index logs two lines for each item it records, as every update does.
    Stopwatch logWatch;
    for (long i = 0; i < recorded; ++i) {
        LogPrintf("UpdateLocalFile '%s' '%s'\n", "/folder1/file1.dat", "");
        LogPrintf("EventType %s\n", "New");
    }
    const Span logging = logWatch.Elapsed();

    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    quiet.Restore();

    const long entries = static_cast<long>(folders) * (filesPerFolder + 1);
    const Span recording{record.wall - walk.wall, record.cpu - walk.cpu};
    auto line = [&](const char* what, const Span& span) {
        printf("  %-30s %7.3f s wall %7.3f s cpu   %6.2fx find wall %6.2fx find cpu\n", what,
               span.wall, span.cpu, span.wall / findTime.wall, span.cpu / findTime.cpu);
    };
    printf("index record: %ld entries in %d folders, %zu changed rows read\n", recorded, folders,
           changedRows);
    line("find (best of 3)", findTime);
    line("walk alone (best of 3)", walk);
    line("walk with recording", record);
    line("  of which the commit", commit);
    line("recording", recording);
    line("  of which two log lines each", logging);
    line("query", query);
    line("recording + query (goal 6x)",
         Span{recording.wall + query.wall, recording.cpu + query.cpu});
    printf("  resident growth %ld KiB = %.1f bytes per entry (goal at most 100)\n", growthKiB,
           growthKiB * 1024.0 / (recorded > 0 ? recorded : 1));
    const bool complete =
        walked == entries && recorded == entries && changedRows == static_cast<size_t>(entries);
    return complete ? 0 : 1;
}

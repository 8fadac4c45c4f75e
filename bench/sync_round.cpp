// A sync round with nothing to do: a tree of files in folders whose index rows are all in
// step with the in-memory remote side (or a copy of a tree given with --tree). Times `find
// -printf` over the tree (best of three), the round from the task's start to the loop's first
// rest with nothing pending, and one further pass alone; prints the round's ratio to `find`,
// the resident-memory growth and the peak. The indexers' own work is left out: stand-ins mark
// both sides indexed at once.
// Usage: bench_sync_round [--smoke] [--folders N] [--files N] [--tree DIR]

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine_model.h"
#include "index/file_db.h"
#include "peak_memory.h"
#include "sample_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double FindSeconds(const std::string& root) {
    const std::string command = "find '" + root + "' -printf '%P %s %T@ %y\\n' > /dev/null";
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "find failed\n");
            exit(1);
        }
        best = std::min(best, Since(start));
    }
    return best;
}

// Both sides of `path` recorded in its row, in step.
void Record(EngineModel& model, const std::string& path, const std::string& remoteID) {
    SyncTask& task = model.Task();
    FileDB& db = *task.upFileDB;
    std::unique_ptr<FileInfo> local = task.pLocalFS->GetFileInfo(path);
    db.UpdateLocalFile(local.get(), "");
    std::unique_ptr<FileInfo> remote = model.Memory().GetFileInfo(remoteID);
    db.UpdateRemoteFile(remote.get(), "");
    db.SetChangedStatus(path);
}

// The remote copy of what the local folder `path` holds ("" for the root), each entry's row
// written after its folder's. Links are left out.
void PopulateFolder(EngineModel& model, const std::string& path, const std::string& remoteID) {
    MemoryFileSystem& memory = model.Memory();
    const std::string folder = model.LocalRoot() + path;
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat st {};
        if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const std::string id = memory.AddFolder(name, remoteID);
            Record(model, child, id);
            PopulateFolder(model, child, id);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(folder + "/" + name, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
            Record(model, child,
                   memory.AddFile(name, remoteID, std::move(content), st.st_mtim.tv_sec));
        }
    }
}

// The remote copy of the tree and every row in step, written in one transaction.
void Populate(EngineModel& model) {
    // Names are unique by construction; the side's clash check would cost a pass per entry.
    model.Memory().bAllowDuplicateNames = true;
    FileDB& db = *model.Task().upFileDB;
    auto lock = db.GetDBLock();
    db.FormatQuery("BEGIN;");
    PopulateFolder(model, "", model.RemoteId("/"));
    db.FormatQuery("COMMIT;");
}

constexpr const char* kAbout =
    "  --smoke: 20 folders of 50 files. At scale:\n"
    "    bench_sync_round --folders 1000 --files 99     100,000 entries\n"
    "    bench_sync_round --folders 10000 --files 99    1,000,000 entries\n"
    "  A tree given with --tree is copied (cp -a) into the task's folder, and its content held\n"
    "  in memory as the remote side.\n";

bool Rested(SyncTask& task) {
    return task.eRunStatus == SyncStatus::DONE && task.nPendingCount == 0 && !task.bNewEvent;
}

}  // namespace

int main(int argc, char** argv) {
    int folders = 1000;
    int filesPerFolder = 100;
    std::string given;
    const int status =
        ReadTreeArguments(argc, argv, folders, filesPerFolder, 20, 50, &given, kAbout);
    if (status >= 0) return status;
    EngineModel::Options options;
    options.iIdleSeconds = 600;
    options.bRealIndexers = false;
    EngineModel model(options);
    if (given.empty()) {
        MakeTree(model.LocalRoot(), folders, filesPerFolder);
    } else {
        CopyTree(given, model.LocalRoot());
    }
    model.Start();
    Populate(model);
    if (!model.WaitIdle()) {
        fprintf(stderr, "the seeded task did not rest:\n%s", model.Report().c_str());
        return 1;
    }
    model.Stop();
    const double find = FindSeconds(model.LocalRoot());

    SyncTask& task = model.Task();
    const long before = ResidentMemoryKiB();
    auto start = Clock::now();
    task.Start();
    // A rest counts once the run's first pass has counted: its count starts unknown.
    task.nPendingCount = -1;
    while (!(Rested(task) && task.bLocalIndexed)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double round = Since(start);
    const long afterRound = ResidentMemoryKiB();

    task.eRunStatus = SyncStatus::SYNCING;
    task.nPendingCount = -1;
    start = Clock::now();
    task.bNewEvent = true;
    while (!Rested(task)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double pass = Since(start);
    const long afterPass = ResidentMemoryKiB();

    if (given.empty()) {
        const long entries = static_cast<long>(folders) * (filesPerFolder + 1);
        printf("entries %ld (%d folders of %d files)\n", entries, folders, filesPerFolder);
    } else {
        printf("entries %ld (a copy of %s)\n", CountTree(model.LocalRoot()).Entries(),
               given.c_str());
    }
    printf("find -printf, best of 3: %.3f s\n", find);
    printf("no-change round, start to rest: %.3f s (%.2f x find, goal at most 6)\n", round,
           round / find);
    printf("one further pass: %.3f s\n", pass);
    printf("resident memory growth: round %ld KiB, pass %ld KiB\n", afterRound - before,
           afterPass - afterRound);
    printf("peak resident memory (VmHWM), the in-memory remote side with it: %ld KiB\n",
           PeakMemoryKiB());
    return 0;
}

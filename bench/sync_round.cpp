// A sync round with nothing to do: a tree of files in folders whose index rows are all in
// step with the in-memory remote side. Times `find -printf` over the tree (best of three),
// the round from the task's start to the loop's first rest with nothing pending, and one
// further pass alone; prints the round's ratio to `find` and the resident-memory growth.
// The indexers' own work is left out: stand-ins mark both sides indexed at once.
// Usage: bench_sync_round [--smoke] [--folders N] [--files N]   (files per folder)

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

// The remote copy of the tree and every row in step, written in one transaction.
void Populate(EngineModel& model, int folders, int filesPerFolder) {
    MemoryFileSystem& memory = model.Memory();
    SyncTask& task = model.Task();
    FileDB& db = *task.upFileDB;
    // Names are unique by construction; the side's clash check would cost a pass per entry.
    memory.bAllowDuplicateNames = true;
    const std::string root = model.RemoteId("/");
    auto lock = db.GetDBLock();
    db.FormatQuery("BEGIN;");
    for (int f = 0; f < folders; ++f) {
        const std::string folder = "/folder" + std::to_string(f);
        const std::string folderID = memory.AddFolder(folder.substr(1), root);
        std::vector<std::string> paths{folder};
        std::vector<std::string> ids{folderID};
        for (int i = 0; i < filesPerFolder; ++i) {
            const std::string name = "file" + std::to_string(i) + ".dat";
            struct stat st {};
            const std::string local = model.LocalRoot() + folder + "/" + name;
            stat(local.c_str(), &st);
            paths.push_back(folder + "/" + name);
            ids.push_back(memory.AddFile(name, folderID, std::to_string(i), st.st_mtim.tv_sec));
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            std::unique_ptr<FileInfo> local = task.pLocalFS->GetFileInfo(paths[i]);
            db.UpdateLocalFile(local.get(), "");
            std::unique_ptr<FileInfo> remote = memory.GetFileInfo(ids[i]);
            db.UpdateRemoteFile(remote.get(), "");
            db.SetChangedStatus(paths[i]);
        }
    }
    db.FormatQuery("COMMIT;");
}

bool Rested(SyncTask& task) {
    return task.eRunStatus == SyncStatus::DONE && task.nPendingCount == 0 && !task.bNewEvent;
}

}  // namespace

int main(int argc, char** argv) {
    int folders = 1000;
    int filesPerFolder = 100;
    const int status = ReadTreeArguments(argc, argv, folders, filesPerFolder, 20, 50);
    if (status >= 0) return status;
    EngineModel::Options options;
    options.iIdleSeconds = 600;
    options.bRealIndexers = false;
    EngineModel model(options);
    MakeTree(model.LocalRoot(), folders, filesPerFolder);
    model.Start();
    Populate(model, folders, filesPerFolder);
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

    const long entries = static_cast<long>(folders) * (filesPerFolder + 1);
    printf("entries %ld (%d folders of %d files)\n", entries, folders, filesPerFolder);
    printf("find -printf, best of 3: %.3f s\n", find);
    printf("no-change round, start to rest: %.3f s (%.2f x find, goal at most 6)\n", round,
           round / find);
    printf("one further pass: %.3f s\n", pass);
    printf("resident memory growth: round %ld KiB, pass %ld KiB\n", afterRound - before,
           afterPass - afterRound);
    return 0;
}

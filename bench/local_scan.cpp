// Scans a local tree through the storage interface, as the sync engine's first local index
// does: every folder listed (and watched), every entry built. Prints files per second and
// this process's peak memory, and the time `find -printf` takes over the same tree.
// Usage: bench_local_scan [--smoke] [--folders N] [--files N]   (files per folder)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "peak_memory.h"
#include "sample_tree.h"
#include "storage/local_fs.h"

namespace {

long ScanTree(LocalFS& fs, const std::string& id) {
    long count = 0;
    auto list = fs.ListFolder(id);
    while (list->HasMore()) {
        while (list->HasNext()) {
            auto entry = list->Next();
            ++count;
            if (entry->GetFileType() == FileInfo::Folder) count += ScanTree(fs, entry->GetID());
        }
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    int folders = 500;
    int filesPerFolder = 200;
    const int status = ReadTreeArguments(argc, argv, folders, filesPerFolder, 20, 100);
    if (status >= 0) return status;

    char pattern[] = "/tmp/tarnwell-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string root = pattern;
    MakeTree(root, folders, filesPerFolder);

    long entries = 0;
    double seconds = 0;
    {
        LocalFS fs(root);
        fs.ResetInotify();
        auto start = std::chrono::steady_clock::now();
        entries = ScanTree(fs, "/");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The same tree read by find, which reads each entry's status once: the yardstick.
    std::string find = "find '" + root + "' -printf '%s %T@ %y\\n' > /dev/null";
    auto findStart = std::chrono::steady_clock::now();
    int findStatus = system(find.c_str());
    double findSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - findStart).count();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);

    printf("local scan: %ld entries in %d folders, %.3f s, %.0f entries/s, peak memory %ld KiB\n",
           entries, folders, seconds, entries / (seconds > 0 ? seconds : 1e-9), PeakMemoryKiB());
    if (findStatus == 0) {
        printf("find -printf: %.3f s; scan takes %.2f times as long\n", findSeconds,
               seconds / (findSeconds > 0 ? findSeconds : 1e-9));
    }
    return entries == static_cast<long>(folders) * (filesPerFolder + 1) ? 0 : 1;
}

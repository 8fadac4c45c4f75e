// Copies a tree into a watched local folder with `cp -a` while a consumer takes the change
// feed as the sync engine does. Prints the changes handed out per copied entry (goal: at most
// 2), the changes queued before merging, when the reader caught up, and when the feed went
// quiet (every change handed out) against the copy's own time (goal: within the settle time
// plus twice the copy time). Runs on the real clock, so it takes the 10 s settle time at least.
// "--smoke" uses a small tree. Log lines go to standard error.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sample_tree.h"
#include "storage/local_fs.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr double kSettleSeconds = 10;

void MakeTree(const std::string& root, int folders, int subfolders, int files) {
    mkdir(root.c_str(), 0755);
    for (int f = 0; f < folders; ++f) {
        const std::string folder = root + "/folder" + std::to_string(f);
        mkdir(folder.c_str(), 0755);
        for (int s = 0; s < subfolders; ++s) {
            MakeFolderOfFiles(folder + "/sub" + std::to_string(s), files);
        }
    }
}

double Since(SteadyClock::time_point start, SteadyClock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int folders = 10;
    int subfolders = 10;
    int files = 99;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            folders = 2;
            subfolders = 2;
            files = 20;
        } else if (strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            files = atoi(argv[++i]);
        } else {
            const bool help = strcmp(argv[i], "--help") == 0;
            fprintf(help ? stdout : stderr,
                    "usage: %s [--smoke] [--files N]\n"
                    "  copies 10 folders of 10 sub-folders of N files each (default 99)\n",
                    argv[0]);
            return help ? 0 : 2;
        }
    }
    if (files < 0) {
        fprintf(stderr, "%s: --files needs at least 0\n", argv[0]);
        return 2;
    }
    long entries = folders + static_cast<long>(folders) * subfolders * (1 + files);

    char pattern[] = "/tmp/tarnwell-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string base = pattern;
    std::string source = base + "/source";
    std::string root = base + "/root";
    MakeTree(source, folders, subfolders, files);
    mkdir(root.c_str(), 0755);

    std::atomic<long> queued{0};
    std::atomic<SteadyClock::rep> lastQueued{0};
    std::atomic<SteadyClock::rep> lastHandedOut{0};
    std::atomic<bool> feedEmpty{true};
    std::atomic<bool> stop{false};
    std::mutex mutexSeen;
    std::set<std::string> seen;
    long handedOut = 0;
    long missing = 0;
    double copySeconds = 0;
    double caughtUp = 0;
    double quiet = 0;
    {
        LocalFS fs(root);
        fs.SetQueueHook([&](const LocalChange&) {
            ++queued;
            lastQueued = SteadyClock::now().time_since_epoch().count();
        });
        fs.ResetInotify();
        fs.ListFolder("/");

        std::thread consumer([&] {
            auto feed = fs.ListChange();
            while (!stop) {
                if (!feed->HasNext()) {
                    feedEmpty = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                feedEmpty = false;
                auto change = feed->Next();
                if (!change) continue;
                auto* local = dynamic_cast<LocalChange*>(change.get());
                std::lock_guard<std::mutex> guard(mutexSeen);
                seen.insert(local->strCurrentPath);
                ++handedOut;
                lastHandedOut = SteadyClock::now().time_since_epoch().count();
            }
        });

        auto start = SteadyClock::now();
        std::string copy = "cp -a '" + source + "' '" + root + "/copy'";
        if (system(copy.c_str()) != 0) {
            fprintf(stderr, "copy failed\n");
            return 1;
        }
        copySeconds = Since(start, SteadyClock::now());

        // Quiet: nothing queued for two seconds and every queued change handed out.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto now = SteadyClock::now();
            auto idle = now - SteadyClock::time_point(SteadyClock::duration(lastQueued.load()));
            if (feedEmpty && lastHandedOut >= lastQueued && idle > std::chrono::seconds(2)) break;
        }
        stop = true;
        consumer.join();
        caughtUp = Since(start, SteadyClock::time_point(SteadyClock::duration(lastQueued.load())));
        quiet = Since(start, SteadyClock::time_point(SteadyClock::duration(lastHandedOut.load())));

        for (const auto& item : std::filesystem::recursive_directory_iterator(root + "/copy")) {
            std::string id = "/copy" + item.path().string().substr(root.size() + 5);
            if (!seen.count(id)) ++missing;
        }
        if (!seen.count("/copy")) ++missing;
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);

    double goal = kSettleSeconds + 2 * copySeconds;
    printf("local copy: %ld entries copied in %.3f s\n", entries, copySeconds);
    printf(
        "changes handed out: %ld, %.2f per entry (goal at most 2); queued before merging: "
        "%ld, %.2f per entry\n",
        handedOut, static_cast<double>(handedOut) / entries, queued.load(),
        static_cast<double>(queued.load()) / entries);
    printf("reader caught up after %.3f s; feed quiet after %.3f s (goal within %.3f s: %s)\n",
           caughtUp, quiet, goal, quiet <= goal ? "met" : "missed");
    printf("entries never reported: %ld\n", missing);
    return missing == 0 ? 0 : 1;
}

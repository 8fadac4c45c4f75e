// The sync daemon uploading a folder of small files (or a copy of a tree given with --tree)
// to the Drive fake: files per second from the first upload until the fake holds them all,
// with the test build of the daemon whose waits (settle, polls, the one-request-a-second
// spacing) pass a large factor faster, beside the bound that the scaled pacer sets and the
// daemon's peak memory; against a reference client (bench/reference_upload.py) that makes per
// file the same requests, as the fake's request log shows them, with the same parallelism
// against a fresh fake. Then the installed daemon on the real clock with a few files, where
// Drive's pacing of one request a second bounds the time. Figures are printed, never judged
// here.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_args.h"
#include "drive_sign_in.h"
#include "peak_memory.h"
#include "sample_tree.h"
#include "sync_world.h"
#include "temp_dir.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kFileSize = 4096;
constexpr int kThreads = 4;

struct Settings {
    int iFiles = 10000;
    int iScale = 1000;
    int iRealFiles = 50;
    // A tree of the user's to upload a copy of, in place of iFiles files.
    std::string strTree;
};

// What one run uploads: `iFiles` files of `iFileSize` bytes in the task's folder, or a copy of
// a tree (files in folders, of `iFileSize` bytes on average).
struct Upload {
    long iFiles = 0;
    long iFolders = 0;
    int iFileSize = kFileSize;
    bool bTree = false;
};

void WriteFiles(const std::string& folder, int files) {
    std::string content(kFileSize, '.');
    for (int i = 0; i < files; ++i) {
        char name[32];
        snprintf(name, sizeof name, "file%05d.dat", i);
        // Each file differs from the others.
        std::string number = std::to_string(i);
        std::copy(number.begin(), number.end(), content.begin());
        WriteTextFile(folder + "/" + name, content);
    }
}

Json RootCount(SyncWorld& world) {
    return world.Fake().Control("drive/count", "{\"parent\": \"" + world.RemoteRoot() + "\"}");
}

// Files in the remote folder, at any depth.
long RemoteFilesBelow(SyncWorld& world) {
    const TreeContent tree = world.RemoteTree();
    return std::count_if(tree.begin(), tree.end(),
                         [](const auto& entry) { return entry.second != "/"; });
}

// Seconds of one daemon's run, from its start.
struct UploadTimes {
    // The first item on the fake: the first upload's end.
    double dFirst = -1;
    // Every file on the fake (with a tree: the daemon done with nothing left to sync).
    double dLast = -1;
    // Files per second from the first upload on; the first upload itself is not counted.
    double Rate(long files) const {
        return files > 1 && dLast > dFirst ? (files - 1) / (dLast - dFirst) : files / dLast;
    }
};

// The daemon's run until the fake holds all files; dLast stays -1 past `bound`.
UploadTimes UploadAll(SyncWorld& world, const DaemonProgram& program, const Upload& upload,
                      std::chrono::seconds bound) {
    UploadTimes times;
    const auto start = Steady::now();
    const auto since = [&start] {
        return std::chrono::duration<double>(Steady::now() - start).count();
    };
    world.StartDaemon(program);
    if (!SyncWorld::WaitFor(
            [&] {
                Json count = RootCount(world);
                return count["files"].ToInt() + count["folders"].ToInt() > 0;
            },
            bound, std::chrono::milliseconds(5))) {
        return times;
    }
    times.dFirst = since();
    const bool all =
        upload.bTree
            ? SyncWorld::WaitFor([&] { return world.Idle(); }, bound)
            : SyncWorld::WaitFor([&] { return RootCount(world)["files"].ToInt() >= upload.iFiles; },
                                 bound);
    if (all) times.dLast = since();
    if (all && upload.bTree && RemoteFilesBelow(world) != upload.iFiles) {
        printf("  the daemon came to rest with files missing on the fake\n");
        times.dLast = -1;
    }
    return times;
}

std::string KindOf(const Json& request) {
    const std::string method = request["method"].ToString();
    const std::string path = request["path"].ToString();
    const std::string query = request["query"].ToString();
    const bool upload = path.rfind("/upload/drive/v3/files", 0) == 0;
    if (upload && method == "POST") {
        return query.find("uploadType=multipart") != std::string::npos ? "multipart" : "open";
    }
    if (upload && method == "PUT") return "put";
    if (method == "GET" && path == "/drive/v3/files") return "list";
    if (method == "GET" && path == "/drive/v3/about") return "about";
    if (method == "GET" && path.rfind("/drive/v3/files/", 0) == 0) {
        return query.find("alt=media") != std::string::npos ? "media" : "get";
    }
    return method + " " + path.substr(0, path.find('/', 10));
}

// The requests of a daemon's run by kind, with one of each.
struct RequestKinds {
    int iTotal = 0;
    std::map<std::string, int> count;
    std::map<std::string, Json> sample;
};

RequestKinds CountRequests(SyncWorld& world) {
    Json log = world.Fake().Requests();
    RequestKinds kinds;
    kinds.iTotal = log.GetArraySize();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string kind = KindOf(log[i]);
        if (!kinds.count[kind]++) kinds.sample[kind] = log[i];
    }
    printf("  the daemon's %d requests:", kinds.iTotal);
    for (const auto& [kind, n] : kinds.count) printf(" %s %d", kind.c_str(), n);
    printf("\n");
    return kinds;
}

// The files per second that the scaled pacer lets through: it allows as many calls a second
// as the clock's factor, each file costs the calls made about once a file or more, and the
// rest (feed polls, account reads, listings) come at the rate the run saw them.
void PrintPacerBound(const RequestKinds& kinds, long files, double seconds, int scale) {
    int perFile = 0;
    for (const auto& [kind, n] : kinds.count) {
        if (n >= files / 2) perFile += n;
    }
    const double callsPerFile = static_cast<double>(perFile) / files;
    const double otherPerSecond = (kinds.iTotal - perFile) / seconds;
    printf(
        "  the scaled pacer allows %d calls/s: at %.2f calls a file and %.1f other calls/s, "
        "at most %.1f files/s\n",
        scale, callsPerFile, otherPerSecond, (scale - otherPerSecond) / callsPerFile);
}

// The recipe of the requests made for every file.
Json Recipe(RequestKinds kinds, const std::string& parent, long files) {
    std::map<std::string, int>& count = kinds.count;
    std::map<std::string, Json>& sample = kinds.sample;

    // The kinds the reference client can make, in the order a file's upload makes them.
    const std::vector<std::string> replayed = {"about", "open", "put", "multipart", "get", "list"};
    Json steps(Json::Array);
    for (const std::string& kind : replayed) {
        if (!count.count(kind)) continue;
        const int perFile = static_cast<int>(std::lround(static_cast<double>(count[kind]) / files));
        if (perFile < 1) continue;
        Json step;
        step.AddObject("kind", Json(kind)).AddObject("per_file", Json(perFile));
        step.AddObject("query", sample[kind]["query"]);
        step.AddObject("body", sample[kind]["body"]);
        steps.ArrayAdd(step);
    }
    for (const auto& [kind, n] : count) {
        if (n >= files / 2 && std::find(replayed.begin(), replayed.end(), kind) == replayed.end()) {
            Json step;
            step.AddObject("kind", Json(kind)).AddObject("per_file", Json(1));
            steps.ArrayAdd(step);
        }
    }
    Json recipe;
    recipe.AddObject("parent", Json(parent)).AddObject("steps", steps);
    return recipe;
}

// Files per second of the reference client, or -1 when it failed.
double Reference(const Json& recipe, long files, int fileSize, const std::string& folder) {
    auto fake = StartDriveFake();
    const std::string recipePath = folder + "/recipe.json";
    const std::string secretPath = folder + "/secret";
    recipe.ToFile(recipePath);
    WriteTextFile(secretPath, std::string(DriveFakeClient::kSecret) + "\n");
    const std::string command = "python3 -B " BENCH_DIR "/reference_upload.py '" + fake->Url() +
                                "' '" + DriveFakeClient::kClientId + "' '" +
                                DriveFakeClient::kRedirect + "' '" + recipePath + "' " +
                                std::to_string(files) + " " + std::to_string(fileSize) + " " +
                                std::to_string(kThreads) + " < '" + secretPath + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    if (pclose(pipe) != 0) {
        printf("  the reference client failed: %s\n", output.c_str());
        return -1;
    }
    Json result = Json::ParseString(output);
    printf("  reference: %d files, %d requests in %.2f s, kinds not replayed: %s\n",
           result["files"].ToInt(), result["requests"].ToInt(), result["seconds"].ToDouble(),
           result["skipped_kinds"].ToJsonString(false).c_str());
    if (result["files"].ToInt() != files) {
        printf("  the reference client left %d files on the fake, not %ld\n",
               result["files"].ToInt(), files);
        return -1;
    }
    return files / result["seconds"].ToDouble();
}

int Run(const Settings& settings) {
    TempDir scratch;
    // The fakes log every request to standard error; the figures go to standard output.
    const std::string logPath = scratch / "fakes.log";
    if (!freopen(logPath.c_str(), "w", stderr)) return 1;

    Upload upload;
    upload.iFiles = settings.iFiles;
    if (!settings.strTree.empty()) {
        const TreeCount count = CountTree(settings.strTree);
        upload.bTree = true;
        upload.iFiles = count.iFiles;
        upload.iFolders = count.iFolders;
        upload.iFileSize = count.iFiles > 0 ? static_cast<int>(count.iBytes / count.iFiles) : 0;
        if (upload.iFiles < 1) {
            printf("%s holds no file to upload\n", settings.strTree.c_str());
            return 2;
        }
        printf("a copy of %s: %ld files in %ld folders, %d bytes a file on average, ",
               settings.strTree.c_str(), upload.iFiles, upload.iFolders, upload.iFileSize);
    } else {
        printf("%ld files of %d bytes, ", upload.iFiles, upload.iFileSize);
    }
    printf("%d transfers at a time, clock %dx\n", kThreads, settings.iScale);
    fflush(stdout);
    double daemonRate = -1;
    Json recipe;
    {
        SyncWorld::Options options;
        options.bLongTokens = true;
        options.iConcurrentTransfer = kThreads;
        SyncWorld world(options);
        if (upload.bTree) {
            CopyTree(settings.strTree, world.LocalRoot());
        } else {
            WriteFiles(world.LocalRoot(), settings.iFiles);
        }
        const UploadTimes times =
            UploadAll(world, DaemonProgram{SCALED_DAEMON_PATH, settings.iScale}, upload,
                      std::chrono::seconds(3600));
        if (times.dLast < 0) {
            printf("  the daemon did not upload every file within an hour\n");
            return 1;
        }
        daemonRate = times.Rate(upload.iFiles);
        printf(
            "  daemon: first upload after %.2f s, all after %.2f s: %.1f files/s from the first "
            "upload; peak memory %ld KiB\n",
            times.dFirst, times.dLast, daemonRate, PeakMemoryKiBOf(world.DaemonPid()));
        fflush(stdout);
        const RequestKinds kinds = CountRequests(world);
        PrintPacerBound(kinds, upload.iFiles, times.dLast, settings.iScale);
        recipe = Recipe(kinds, world.RemoteRoot(), upload.iFiles);
        world.StopDaemon(std::chrono::seconds(120));
    }
    const double referenceRate = Reference(recipe, upload.iFiles, upload.iFileSize, scratch.Path());
    if (referenceRate < 0) return 1;
    printf("  reference: %.1f files/s; the daemon reaches %.0f %% of it\n", referenceRate,
           100 * daemonRate / referenceRate);
    fflush(stdout);

    if (settings.iRealFiles > 0) {
        SyncWorld world;
        WriteFiles(world.LocalRoot(), settings.iRealFiles);
        Upload real;
        real.iFiles = settings.iRealFiles;
        const UploadTimes times =
            UploadAll(world, DaemonProgram{DAEMON_PATH, 0}, real, std::chrono::seconds(3600));
        if (times.dLast < 0) {
            printf("  the installed daemon did not upload %d files within an hour\n",
                   settings.iRealFiles);
            return 1;
        }
        printf(
            "real clock, installed daemon: %d files in %.1f s from its start (%.2f files/s from "
            "the first upload)\n",
            settings.iRealFiles, times.dLast, times.Rate(real.iFiles));
        world.StopDaemon(std::chrono::seconds(120));
    }
    return 0;
}

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--files N] [--tree DIR] [--scale F] [--real-files M]\n"
            "  uploads N files of 4 KiB (default 10,000), or a copy of the tree DIR, with the\n"
            "  daemon's test build on a clock F times faster (default 1000), then the same\n"
            "  requests with the reference client, then M files (default 50) with the installed\n"
            "  daemon on the real clock. --smoke: 200 files and no real-clock run.\n"
            "  At scale:\n"
            "    bench_daemon_upload --files 100000 --real-files 0     100,000 entries\n"
            "    bench_daemon_upload --files 1000000 --real-files 0    1,000,000 entries\n"
            "  Against the reference where the pacer is not the bound:\n"
            "    bench_daemon_upload --scale 10000 --real-files 0\n",
            program);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const int code = ReadBenchArgs(
        argc, argv,
        {{"--files", &settings.iFiles},
         {"--tree", &settings.strTree},
         {"--scale", &settings.iScale},
         {"--real-files", &settings.iRealFiles}},
        [&] {
            settings.iFiles = 200;
            settings.iRealFiles = 0;
        },
        Usage);
    if (code >= 0) return code;
    if (settings.iFiles < 1 || settings.iScale < 1) {
        Usage(stderr, argv[0]);
        return 2;
    }
    return RunBench([&] { return Run(settings); });
}

// The sync daemon uploading a folder of small files to the Drive fake: files per second from
// the daemon's start until the fake holds them all, with the test build of the daemon whose
// waits (settle, polls, the one-request-a-second spacing) pass a large factor faster; against
// a reference client (bench/reference_upload.py) that makes per file the same requests, as
// the fake's request log shows them, with the same parallelism against a fresh fake. Then the
// installed daemon on the real clock with a few files, where Drive's pacing of one request a
// second bounds the time. Figures are printed, never judged here.
//
// Usage: bench_daemon_upload [--smoke] [--files N] [--scale F] [--real-files M]
//   --smoke: 200 files and no real-clock run (what CI runs).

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

#include "drive_sign_in.h"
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

int RemoteFiles(SyncWorld& world) {
    return world.Fake()
        .Control("drive/count", "{\"parent\": \"" + world.RemoteRoot() + "\"}")["files"]
        .ToInt();
}

// Seconds from the daemon's start until the fake holds all files; -1 past `bound`.
double UploadAll(SyncWorld& world, const DaemonProgram& program, int files,
                 std::chrono::seconds bound) {
    const auto start = Steady::now();
    world.StartDaemon(program);
    if (!SyncWorld::WaitFor([&] { return RemoteFiles(world) >= files; }, bound)) return -1;
    return std::chrono::duration<double>(Steady::now() - start).count();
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

// The requests of the daemon's run by kind, and the recipe of those made for every file.
Json Recipe(SyncWorld& world, int files) {
    Json log = world.Fake().Requests();
    std::map<std::string, int> count;
    std::map<std::string, Json> sample;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string kind = KindOf(log[i]);
        if (!count[kind]++) sample[kind] = log[i];
    }
    printf("  the daemon's %d requests:", log.GetArraySize());
    for (const auto& [kind, n] : count) printf(" %s %d", kind.c_str(), n);
    printf("\n");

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
    recipe.AddObject("parent", Json(world.RemoteRoot())).AddObject("steps", steps);
    return recipe;
}

// Files per second of the reference client, or -1 when it failed.
double Reference(const Json& recipe, int files, const std::string& folder) {
    auto fake = StartDriveFake();
    const std::string recipePath = folder + "/recipe.json";
    const std::string secretPath = folder + "/secret";
    recipe.ToFile(recipePath);
    WriteTextFile(secretPath, std::string(DriveFakeClient::kSecret) + "\n");
    const std::string command = "python3 -B " BENCH_DIR "/reference_upload.py '" + fake->Url() +
                                "' '" + DriveFakeClient::kClientId + "' '" +
                                DriveFakeClient::kRedirect + "' '" + recipePath + "' " +
                                std::to_string(files) + " " + std::to_string(kFileSize) + " " +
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
    if (result["files"].ToInt() != files) return -1;
    return files / result["seconds"].ToDouble();
}

int Run(const Settings& settings) {
    TempDir scratch;
    // The fakes log every request to standard error; the figures go to standard output.
    const std::string logPath = scratch / "fakes.log";
    if (!freopen(logPath.c_str(), "w", stderr)) return 1;

    printf("%d files of %d bytes, %d transfers at a time, clock %dx\n", settings.iFiles, kFileSize,
           kThreads, settings.iScale);
    fflush(stdout);
    double daemonRate = -1;
    Json recipe;
    {
        SyncWorld::Options options;
        options.bLongTokens = true;
        options.iConcurrentTransfer = kThreads;
        SyncWorld world(options);
        WriteFiles(world.LocalRoot(), settings.iFiles);
        const double seconds = UploadAll(world, DaemonProgram{SCALED_DAEMON_PATH, settings.iScale},
                                         settings.iFiles, std::chrono::seconds(3600));
        if (seconds < 0) {
            printf("  the daemon did not upload every file within an hour\n");
            return 1;
        }
        daemonRate = settings.iFiles / seconds;
        printf("  daemon: %.2f s, %.1f files/s\n", seconds, daemonRate);
        fflush(stdout);
        recipe = Recipe(world, settings.iFiles);
        world.StopDaemon(std::chrono::seconds(120));
    }
    const double referenceRate = Reference(recipe, settings.iFiles, scratch.Path());
    if (referenceRate < 0) return 1;
    printf("  reference: %.1f files/s; the daemon reaches %.0f %% of it\n", referenceRate,
           100 * daemonRate / referenceRate);
    fflush(stdout);

    if (settings.iRealFiles > 0) {
        SyncWorld world;
        WriteFiles(world.LocalRoot(), settings.iRealFiles);
        const double seconds = UploadAll(world, DaemonProgram{DAEMON_PATH, 0}, settings.iRealFiles,
                                         std::chrono::seconds(3600));
        if (seconds < 0) {
            printf("  the installed daemon did not upload %d files within an hour\n",
                   settings.iRealFiles);
            return 1;
        }
        printf("real clock, installed daemon: %d files in %.1f s (%.2f files/s)\n",
               settings.iRealFiles, seconds, settings.iRealFiles / seconds);
        world.StopDaemon(std::chrono::seconds(120));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            settings.iFiles = 200;
            settings.iRealFiles = 0;
        } else if (arg == "--files" && i + 1 < argc) {
            settings.iFiles = atoi(argv[++i]);
        } else if (arg == "--scale" && i + 1 < argc) {
            settings.iScale = atoi(argv[++i]);
        } else if (arg == "--real-files" && i + 1 < argc) {
            settings.iRealFiles = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--smoke] [--files N] [--scale F] [--real-files M]\n",
                    argv[0]);
            return 2;
        }
    }
    if (settings.iFiles < 1 || settings.iScale < 1) return 2;
    try {
        return Run(settings);
    } catch (const std::exception& error) {
        printf("the benchmark failed: %s\n", error.what());
        return 1;
    }
}

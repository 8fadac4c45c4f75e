// The first run of a connection whose two sides already hold the same tree: top folders of ten
// folders each of 4 KiB files, the same names, content and times in the task's folder and in
// the Drive fake's. Runs the test build of the daemon whose waits pass a large factor faster
// and reports the time until its status is "done" with nothing left to sync, the conflict
// copies it made, the peak size of the task index's write-ahead log (sampled) and the bytes
// written to its log file; then Unison's first sync of two copies of the same tree when
// Unison is installed. Figures are printed, never judged here.
//
// Usage: bench_first_merge [--smoke] [--files N] [--scale F]

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/timetext.h"
#include "bench_args.h"
#include "config/task_conf.h"
#include "sync_world.h"
#include "temp_dir.h"
#include "unison.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kFileSize = 4096;
constexpr int kSubFolders = 10;
constexpr int kFilesPerTop = 1000;
// Both sides' times: whole seconds, long before the run.
constexpr long long kModified = 1600000000;

struct Settings {
    int iFiles = 100000;
    int iScale = 1000;
};

double SecondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

std::string Numbered(const char* name, int n) {
    char text[32];
    snprintf(text, sizeof text, "%s%05d", name, n);
    return text;
}

// A file's content: its own path over and over, so that no two files are alike.
std::string ContentOf(const std::string& path) {
    std::string content;
    while (content.size() < kFileSize) content += path + "\n";
    content.resize(kFileSize);
    return content;
}

void SetTimes(const std::string& path) {
    const struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

void WriteFileAt(const std::string& path, const std::string& content) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file || fwrite(content.data(), 1, content.size(), file) != content.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(file);
    SetTimes(path);
}

// The shape of the tree: "top<t>/sub<s>/file<f>" with five-digit numbers, about a thousand
// files to a top folder, spread evenly over its ten folders.
struct TreeShape {
    explicit TreeShape(int files)
        : iFiles(files), iTops(std::max(1, (files + kFilesPerTop / 2) / kFilesPerTop)) {}
    int Leaves() const { return iTops * kSubFolders; }
    int FilesIn(int leaf) const { return iFiles / Leaves() + (leaf < iFiles % Leaves() ? 1 : 0); }
    int Folders() const { return iTops * (kSubFolders + 1); }
    int iFiles;
    int iTops;
};

// Writes the tree under `root`, folders timed after their files.
void MakeLocalTree(const std::string& root, const TreeShape& shape) {
    for (int t = 0; t < shape.iTops; ++t) {
        const std::string top = Numbered("top", t);
        mkdir((root + "/" + top).c_str(), 0755);
        for (int s = 0; s < kSubFolders; ++s) {
            const std::string sub = top + "/" + Numbered("sub", s);
            mkdir((root + "/" + sub).c_str(), 0755);
            for (int f = 0; f < shape.FilesIn(t * kSubFolders + s); ++f) {
                const std::string file = sub + "/" + Numbered("file", f);
                WriteFileAt(root + "/" + file, ContentOf(file));
            }
            SetTimes(root + "/" + sub);
        }
        SetTimes(root + "/" + top);
    }
}

// The ids of `items` made in `parent` through one control call.
std::vector<std::string> CreateRemote(FakeService& fake, const std::string& parent,
                                      const Json& items) {
    Json rule;
    rule.AddObject("parent", Json(parent)).AddObject("items", items);
    Json ids = fake.Control("drive/create", rule.ToJsonString(false));
    std::vector<std::string> result;
    for (int i = 0; i < ids.GetArraySize(); ++i) result.push_back(ids[i].ToString());
    return result;
}

Json RemoteItem(const std::string& name, const char* type) {
    Json item;
    item.AddObject("name", Json(name)).AddObject("type", Json(type));
    item.AddObject("modifiedTime", Json(TimeToString(kModified)));
    return item;
}

// The same tree in the fake's folder `root`, a folder's files in one call.
void MakeRemoteTree(FakeService& fake, const std::string& root, const TreeShape& shape) {
    for (int t = 0; t < shape.iTops; ++t) {
        const std::string top = Numbered("top", t);
        Json tops(Json::Array);
        tops.ArrayAdd(RemoteItem(top, "folder"));
        const std::string topId = CreateRemote(fake, root, tops).at(0);
        Json subs(Json::Array);
        for (int s = 0; s < kSubFolders; ++s)
            subs.ArrayAdd(RemoteItem(Numbered("sub", s), "folder"));
        const std::vector<std::string> subIds = CreateRemote(fake, topId, subs);
        for (int s = 0; s < kSubFolders; ++s) {
            const std::string sub = top + "/" + Numbered("sub", s);
            Json files(Json::Array);
            for (int f = 0; f < shape.FilesIn(t * kSubFolders + s); ++f) {
                const std::string name = Numbered("file", f);
                Json item = RemoteItem(name, "file");
                item.AddObject("content", Json(ContentOf(sub + "/" + name)));
                files.ArrayAdd(item);
            }
            CreateRemote(fake, subIds.at(s), files);
        }
    }
}

long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The task index's write-ahead log in `folder` (the connection's only task), "" before it
// exists.
std::string FindWal(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return "";
    std::string found;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string suffix = ".sqlite-wal";
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found = folder + "/" + name;
        }
    }
    closedir(dir);
    return found;
}

// Samples the index's write-ahead log and the daemon's log file while it lives. The log file
// is rewound to its start when it grows past its bound: what it wrote is the sum of its growth
// between samples, taking a shrink as a rewind.
class DiskSampler {
  public:
    DiskSampler(std::string taskDir, std::string logPath)
        : strTaskDir(std::move(taskDir)),
          strLogPath(std::move(logPath)),
          thread([this] { Run(); }) {}
    ~DiskSampler() { Stop(); }
    DiskSampler(const DiskSampler&) = delete;
    DiskSampler& operator=(const DiskSampler&) = delete;

    void Stop() {
        bStop = true;
        if (thread.joinable()) thread.join();
    }
    long PeakWal() const { return iPeakWal; }
    long LogWritten() const { return iLogWritten; }
    int Rewinds() const { return iRewinds; }

  private:
    void Sample() {
        if (strWal.empty()) strWal = FindWal(strTaskDir);
        if (!strWal.empty()) iPeakWal = std::max(iPeakWal.load(), FileSize(strWal));
        const long log = FileSize(strLogPath);
        if (log < iLastLog) {
            ++iRewinds;
            iLogWritten += log;
        } else {
            iLogWritten += log - iLastLog;
        }
        iLastLog = log;
    }
    void Run() {
        while (!bStop) {
            Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Sample();
    }

    std::string strTaskDir;
    std::string strLogPath;
    std::string strWal;
    std::atomic<bool> bStop{false};
    std::atomic<long> iPeakWal{0};
    std::atomic<long> iLogWritten{0};
    std::atomic<int> iRewinds{0};
    long iLastLog = 0;
    std::thread thread;
};

// User and system CPU seconds of a process so far, -1 when it is gone.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the command: state, then fields 4 to 13; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 13) {
        const size_t space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space - at));
        at = space == std::string::npos ? stat.size() : space + 1;
    }
    if (fields.size() < 13) return -1;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The Drive fake among this process's children.
pid_t FakePid() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    pid_t found = -1;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        pid_t child = 0;
        while (found < 0 && children >> child) {
            std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
            const std::string command((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            if (command.find("drive_fake.py") != std::string::npos) found = child;
        }
    }
    closedir(tasks);
    return found;
}

// The entries of the local tree by path, without reading their content; the daemon's own
// temporary folders are left out.
TreeContent LocalNames(const std::string& root) {
    namespace fs = std::filesystem;
    TreeContent names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it.depth() == 0 && relative.rfind(".@tarnwell_temp_", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        names.emplace(relative, it->is_directory() ? "/" : "-");
    }
    return names;
}

int ConflictCopies(const TreeContent& tree) {
    return static_cast<int>(std::count_if(tree.begin(), tree.end(), [](const auto& entry) {
        return entry.first.find("_conflict (") != std::string::npos;
    }));
}

// Requests of the daemon's run by method and the start of their path.
void PrintRequests(SyncWorld& world) {
    Json log = world.Fake().Requests();
    std::map<std::string, int> count;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        const std::string path = log[i]["path"].ToString();
        const size_t cut = path.rfind("/drive/v3/files/", 0) == 0 ? 16 : path.size();
        ++count[log[i]["method"].ToString() + " " + path.substr(0, cut)];
    }
    printf("  the daemon's %d requests:", log.GetArraySize());
    for (const auto& [kind, n] : count) printf(" %s %d;", kind.c_str(), n);
    printf("\n");
}

// Seconds of Unison's first sync of two copies of the tree, -1 when it failed.
double UnisonFirstSync(const std::string& folder, const TreeShape& shape) {
    const std::string one = folder + "/one";
    const std::string two = folder + "/two";
    for (const std::string& path : {one, two}) mkdir(path.c_str(), 0755);
    MakeLocalTree(one, shape);
    MakeLocalTree(two, shape);
    return UnisonSync(one, two, folder + "/unison-home");
}

int Run(const Settings& settings) {
    TempDir scratch;
    // The fakes log every request to standard error; the figures go to standard output.
    const std::string fakesLog = scratch / "fakes.log";
    if (!freopen(fakesLog.c_str(), "w", stderr)) return 1;

    const TreeShape shape(settings.iFiles);
    printf("first merge: %d files of %d bytes in %d folders on both sides, clock %dx\n",
           shape.iFiles, kFileSize, shape.Folders(), settings.iScale);
    fflush(stdout);

    double daemonSeconds = -1;
    {
        SyncWorld::Options options;
        options.bLongTokens = true;
        SyncWorld world(options);
        MakeLocalTree(world.LocalRoot(), shape);
        MakeRemoteTree(world.Fake(), world.RemoteRoot(), shape);
        const TreeContent expected = world.LocalTree();
        if (expected.size() != static_cast<size_t>(shape.iFiles + shape.Folders())) {
            printf("  the local tree was not made whole\n");
            return 1;
        }
        try {
            if (world.RemoteTree() != expected) {
                printf("  the two sides were not made alike\n");
                return 1;
            }
        } catch (const std::runtime_error& error) {
            // A loaded machine can make the whole tree's reply outlast the control's time-out.
            printf("  the fake's side was left unchecked: %s\n", error.what());
        }
        world.Fake().ClearRequests();

        DiskSampler sampler(TaskConf::GetTaskDir(world.User(), world.ConnectionId()),
                            world.ConnectionDir() + "/log.txt");
        // The fake's CPU of the run alone, without the seeding.
        const pid_t fake = FakePid();
        const double fakeCpuBefore = CpuSeconds(fake);
        const auto start = Steady::now();
        world.StartDaemon(DaemonProgram{SCALED_DAEMON_PATH, settings.iScale});
        const bool done = SyncWorld::WaitFor([&] { return world.Idle(); }, std::chrono::hours(3),
                                             std::chrono::milliseconds(100));
        daemonSeconds = SecondsSince(start);
        const double daemonCpu = CpuSeconds(world.DaemonPid());
        const double fakeCpu = CpuSeconds(fake) - fakeCpuBefore;
        sampler.Stop();
        if (!done) {
            printf("  the daemon did not come to rest within three hours\n");
            return 1;
        }
        printf("  daemon: \"done\" after %.2f s (CPU: daemon %.1f s, fake %.1f s)\n", daemonSeconds,
               daemonCpu, fakeCpu);
        printf("  index write-ahead log, peak of samples: %.1f MiB\n",
               sampler.PeakWal() / 1048576.0);
        printf("  log written: %.1f MiB (%d rewinds of the file)\n",
               sampler.LogWritten() / 1048576.0, sampler.Rewinds());
        fflush(stdout);
        const TreeContent local = LocalNames(world.LocalRoot());
        printf("  conflict copies: %d local; entries after: %zu local (%zu before)\n",
               ConflictCopies(local), local.size(), expected.size());
        try {
            const TreeContent remote = world.RemoteTree();
            printf("  conflict copies: %d remote; entries after: %zu remote\n",
                   ConflictCopies(remote), remote.size());
        } catch (const std::runtime_error& error) {
            printf("  the fake's side was not read: %s\n", error.what());
        }
        PrintRequests(world);
        fflush(stdout);
        world.StopDaemon(std::chrono::seconds(120));
    }

    if (!UnisonInstalled()) {
        printf("unison's first sync: %s\n", kUnisonMissing);
        return 0;
    }
    const double unison = UnisonFirstSync(scratch.Path(), shape);
    if (unison < 0) return 1;
    printf("unison, first sync of the same two trees: %.2f s; the daemon took %.1fx that\n", unison,
           daemonSeconds / unison);
    return 0;
}

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--files N] [--scale F]\n"
            "  merges two identical trees of N files (default 100,000; about 1,000 to a top\n"
            "  folder of ten folders, 1,100 folders at the default) through the daemon's test\n"
            "  build with a clock F times faster (default 1000) and the Drive fake; then\n"
            "  Unison's first sync of the same trees when unison is installed.\n"
            "  --smoke: 200 files (what CI runs).\n",
            program);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const int code = ReadBenchArgs(
        argc, argv, {{"--files", &settings.iFiles}, {"--scale", &settings.iScale}},
        [&] { settings.iFiles = 200; }, Usage);
    if (code >= 0) return code;
    if (settings.iFiles < 1 || settings.iScale < 1) {
        Usage(stderr, argv[0]);
        return 2;
    }
    return RunBench([&] { return Run(settings); });
}

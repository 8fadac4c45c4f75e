// The installed daemon on the real clock uploading small new files to the Dropbox fake, then
// to the Yandex Disk fake, each allowing one write per few seconds and answering the writes
// that come sooner 429 with "Retry-After" until the next free slot. Per service: the files
// that arrived, the files the daemon parked or failed, the time from its first write until
// the fake held every file, the least time the limit allows for that many writes, and their
// ratio; the fake's write log shows where the slots went unused. Figures are printed, never
// judged here.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_args.h"
#include "dropbox_sync_service.h"
#include "sync_world.h"
#include "temp_dir.h"
#include "yandex_sync_service.h"

namespace {

using Wall = std::chrono::system_clock;
constexpr int kFileSize = 1024;

struct Settings {
    int iFiles = 30;
    int iPeriod = 3;
    int iThreads = 4;
    // "dropbox" or "yandex" alone; empty: both.
    std::string strOnly;
};

struct Service {
    const char* szName;
    const char* szType;
    std::function<std::unique_ptr<SyncService>()> start;
    // The fake's control of its write limit.
    const char* szLimitControl;
};

// Seconds since the epoch, as the fakes' clocks and logs count them.
double WallNow() {
    return std::chrono::duration<double>(Wall::now().time_since_epoch()).count();
}

std::string FileName(int i) {
    char name[32];
    snprintf(name, sizeof name, "small%03d.txt", i);
    return name;
}

std::string FileContent(int i) {
    std::string content(kFileSize, '.');
    const std::string number = std::to_string(i);
    std::copy(number.begin(), number.end(), content.begin());
    return content;
}

// Files of the task's folder on the fake with the content written locally.
int FilesArrived(SyncWorld& world, int files) {
    const TreeContent tree = world.RemoteTree();
    int arrived = 0;
    for (int i = 0; i < files; ++i) {
        auto found = tree.find(FileName(i));
        if (found != tree.end() && found->second == Md5Hex(FileContent(i))) ++arrived;
    }
    return arrived;
}

// The fake's write log: [{"at", "path", "allowed", "retry_after"}, ...].
Json Writes(SyncWorld& world, const Service& service) {
    return world.Fake().Control(service.szLimitControl)["writes"];
}

// What a write wrote: its address, and with Dropbox's shared upload address the path its
// argument names.
std::string WriteTarget(const Json& write) {
    const Json argPath = write["arg_path"];
    return write["path"].ToString() +
           (argPath && argPath.GetType() == Json::String ? " " + argPath.ToString() : "");
}

int AllowedWrites(const Json& writes) {
    int allowed = 0;
    for (int i = 0; i < writes.GetArraySize(); ++i) allowed += writes[i]["allowed"].ToBoolean();
    return allowed;
}

// Where the time beyond the limit went: how long each free slot stayed unused before a write
// took it, and how late the refused writes came back after the wait they were told.
void PrintSlotUse(const Json& writes, int period) {
    double lastAllowed = -1;
    double idle = 0;
    double longestIdle = 0;
    int slots = 0;
    for (int i = 0; i < writes.GetArraySize(); ++i) {
        if (!writes[i]["allowed"].ToBoolean()) continue;
        const double at = writes[i]["at"].ToDouble();
        if (lastAllowed >= 0) {
            const double unused = std::max(0.0, at - (lastAllowed + period));
            idle += unused;
            longestIdle = std::max(longestIdle, unused);
            ++slots;
        }
        lastAllowed = at;
    }
    if (slots > 0) {
        printf(
            "  free slots stayed unused %.2f s in all (%.2f s a slot on average, %.2f s at "
            "most)\n",
            idle, idle / slots, longestIdle);
    }
    // A refused write told to wait n s: the gap until the next write of the same path.
    double late = 0;
    double latest = 0;
    int retries = 0;
    for (int i = 0; i < writes.GetArraySize(); ++i) {
        if (writes[i]["allowed"].ToBoolean()) continue;
        const std::string target = WriteTarget(writes[i]);
        for (int j = i + 1; j < writes.GetArraySize(); ++j) {
            if (WriteTarget(writes[j]) != target) continue;
            const double gap = writes[j]["at"].ToDouble() - writes[i]["at"].ToDouble();
            const double beyond = gap - writes[i]["retry_after"].ToDouble();
            late += beyond;
            latest = std::max(latest, beyond);
            ++retries;
            break;
        }
    }
    if (retries > 0) {
        printf(
            "  a refused write came again %.2f s after its Retry-After on average, %.2f s "
            "at most (%d retries)\n",
            late / retries, latest, retries);
    }
}

// Every write the fake saw, in its own path form, with its answer.
void PrintWriteLog(const Json& writes) {
    const double start = writes.GetArraySize() > 0 ? writes[0]["at"].ToDouble() : 0;
    printf("  the fake's writes (s from the first, path, answer):\n");
    for (int i = 0; i < writes.GetArraySize(); ++i) {
        const Json write = writes[i];
        const std::string answer =
            write["allowed"].ToBoolean()
                ? "let through"
                : "429 Retry-After " + std::to_string(write["retry_after"].ToInt());
        printf("    %7.2f %s %s\n", write["at"].ToDouble() - start, WriteTarget(write).c_str(),
               answer.c_str());
    }
}

// One service's run; false when the files did not all arrive.
bool RunService(const Service& service, const Settings& settings, bool printLog) {
    SyncWorld::Options options;
    options.startService = service.start;
    options.iConcurrentTransfer = settings.iThreads;
    SyncWorld world(options);
    for (int i = 0; i < settings.iFiles; ++i) {
        WriteTextFile(world.LocalRoot() + "/" + FileName(i), FileContent(i));
    }
    // Set after the sign-in and the task's folder, whose writes are no part of the run.
    world.Fake().Control(service.szLimitControl,
                         "{\"period\": " + std::to_string(settings.iPeriod) + "}");
    world.Fake().ClearRequests();

    const double started = WallNow();
    world.StartDaemon(DaemonProgram{DAEMON_PATH, 0});
    // Far beyond what the limit needs, so that a slow daemon still gives its figures.
    const auto bound =
        std::chrono::seconds(300 + 10 * static_cast<long>(settings.iFiles) * settings.iPeriod);
    // The write log says when the files' writes were let through; the tree on the fake then
    // says whether they hold the files.
    double arrivedAt = -1;
    const bool allWritten = SyncWorld::WaitFor(
        [&] { return AllowedWrites(Writes(world, service)) >= settings.iFiles; }, bound);
    if (allWritten && FilesArrived(world, settings.iFiles) == settings.iFiles) {
        const Json writes = Writes(world, service);
        for (int i = 0; i < writes.GetArraySize(); ++i) {
            if (writes[i]["allowed"].ToBoolean()) arrivedAt = writes[i]["at"].ToDouble();
        }
    } else if (SyncWorld::WaitFor(
                   [&] { return FilesArrived(world, settings.iFiles) == settings.iFiles; },
                   allWritten ? bound : std::chrono::seconds(1), std::chrono::seconds(1))) {
        arrivedAt = WallNow();
    }
    const int arrived = FilesArrived(world, settings.iFiles);
    // The failed list is the daemon's once it has come to rest.
    const bool idle = SyncWorld::WaitFor([&] { return world.Idle(); }, std::chrono::seconds(120));
    const Json status = world.Status();
    const Json failed = status["failed_list"];
    const Json writes = Writes(world, service);
    const int requests = world.Fake().Requests().GetArraySize();
    world.StopDaemon(std::chrono::seconds(60));

    const int allowed = AllowedWrites(writes);
    printf("%s: %d files of %d bytes, one write per %d s, %d transfers at a time\n", service.szName,
           settings.iFiles, kFileSize, settings.iPeriod, settings.iThreads);
    printf("  files arrived: %d of %d\n", arrived, settings.iFiles);
    printf("  files parked or failed: %d; status \"%s\", unsync_files %d%s\n",
           failed.GetArraySize(), status["status"].ToString().c_str(),
           status["unsync_files"].ToInt(), idle ? "" : " (not at rest after 120 s)");
    for (int i = 0; i < failed.GetArraySize(); ++i) {
        printf("    %s: %s\n", failed[i]["path"].ToString().c_str(),
               failed[i]["error_msg"].ToString().c_str());
    }
    printf("  requests: %d in all; writes: %d stored, %d answered 429\n", requests, allowed,
           writes.GetArraySize() - allowed);
    if (writes.GetArraySize() == 0 || arrivedAt < 0) {
        printf("  the files did not all arrive within %ld s\n", static_cast<long>(bound.count()));
        if (printLog) PrintWriteLog(writes);
        return false;
    }
    const double first = writes[0]["at"].ToDouble();
    // The first write takes a slot at once, each further one the next slot.
    const double least = static_cast<double>(settings.iFiles - 1) * settings.iPeriod;
    const double wall = arrivedAt - first;
    printf("  first write %.2f s after the daemon's start\n", first - started);
    printf("  wall time from the first write until the fake held every file: %.2f s\n", wall);
    printf("  the limit allows it in %.2f s ((%d - 1) x %d s); ratio %.2f\n", least,
           settings.iFiles, settings.iPeriod, least > 0 ? wall / least : 0.0);
    PrintSlotUse(writes, settings.iPeriod);
    if (printLog) PrintWriteLog(writes);
    fflush(stdout);
    return true;
}

int Run(const Settings& settings, bool printLog) {
    TempDir scratch;
    // The fakes log every request to standard error; the figures go to standard output.
    const std::string logPath = scratch / "fakes.log";
    if (!freopen(logPath.c_str(), "w", stderr)) return 1;
    const Service services[] = {
        {"Dropbox", "dropbox", StartDropboxSyncService, "dropbox/write_limit"},
        {"Yandex Disk", "yandex", StartYandexSyncService, "yandex/write_limit"}};
    bool all = true;
    for (const Service& service : services) {
        if (!settings.strOnly.empty() && settings.strOnly != service.szType) continue;
        all = RunService(service, settings, printLog) && all;
    }
    return all ? 0 : 1;
}

void Usage(FILE* out, const char* program) {
    fprintf(
        out,
        "usage: %s [--smoke] [--files N] [--period S] [--threads T] [--only SERVICE] [--log 1]\n"
        "  the installed daemon uploads N small new files (default 30) to the Dropbox fake\n"
        "  and then to the Yandex Disk fake, each letting one write through every S seconds\n"
        "  (default 3) and answering the others 429 with Retry-After, with T transfers at\n"
        "  a time (default 4); --only dropbox or --only yandex runs that one alone; --log 1\n"
        "  prints the fake's write log. --smoke: 3 files.\n",
        program);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    int printLog = 0;
    const int code = ReadBenchArgs(
        argc, argv,
        {{"--files", &settings.iFiles},
         {"--period", &settings.iPeriod},
         {"--threads", &settings.iThreads},
         {"--only", &settings.strOnly},
         {"--log", &printLog}},
        [&] { settings.iFiles = 3; }, Usage);
    if (code >= 0) return code;
    if (settings.iFiles < 1 || settings.iPeriod < 1 || settings.iThreads < 1) {
        Usage(stderr, argv[0]);
        return 2;
    }
    return RunBench([&] { return Run(settings, printLog != 0); });
}

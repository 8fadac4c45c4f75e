// SQLite's quick check of a large task index, as each start of a task makes it before the
// workers read the index: its time on a file of real rows, cold and with the file cached,
// and how soon a check ends once a stop is asked for in its middle. Figures are printed, not
// judged.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "bench_args.h"
#include "index/file_db.h"
#include "index/index_check.h"
#include "index/path_rules.h"
#include "process_status.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// User plus system time of the whole process, all threads together: 1.5 s user and 0.25 s system
// give 1.75. A caller subtracts two readings.
double CpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s [--rows N] [--smoke] [--help]\n"
            "  Writes a task index of N rows (default 1,000,000; --smoke: 10,000) in 1,000\n"
            "  folders with both sides recorded, then prints the quick check's time with the\n"
            "  file dropped from the page cache where allowed and with it cached, and the time\n"
            "  a check takes to end once a stop is asked for halfway.\n",
            program);
}

// Rows as the first merge leaves them: both sides recorded, hashes and times set.
void WriteIndex(const std::string& path, int rows) {
    FileDB db(path);
    // The recursive query counts from 1 to rows, and one statement inserts them all. Row 1234
    // becomes /folder-234/a-file-with-a-name-1234.dat with size 1234 * 37 % 100000 = 45658 on both
    // sides. The first row comes before the limit is tested, so there is at least one.
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO file_table (PATH_KEY, PATH, L_ID, L_NAME, L_PID, L_SIZE, L_MTIME, "
        "L_TYPE, L_HASH, R_ID, R_NAME, R_PID, R_SIZE, R_MTIME, R_TYPE, R_HASH) SELECT "
        "'/folder-' || (i % 1000) || '/a-file-with-a-name-' || i || '.dat', "
        "'/folder-' || (i % 1000) || '/a-file-with-a-name-' || i || '.dat', "
        "'2049:' || (1000000 + i), 'a-file-with-a-name-' || i || '.dat', "
        "'2049:' || (i % 1000), i * 37 % 100000, 1700000000 + i, 1, "
        "lower(hex(randomblob(20))), 'id' || lower(hex(randomblob(12))), "
        "'a-file-with-a-name-' || i || '.dat', 'folder' || (i % 1000), i * 37 % 100000, "
        "1700000000 + i, 1, lower(hex(randomblob(20))) FROM n;";
    auto lock = db.GetDBLock();
    // One transaction around the insert, taken with the index lock held until the function
    // returns.
    db.FormatQuery("BEGIN;");
    db.BoundQuery(fill, {});
    db.FormatQuery("COMMIT;");
    db.Checkpoint(true);
}

// Drops the file's pages from the page cache; false when the system keeps them.
bool DropCached(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The advice below doesn't drop pages that are still to be written, so they go to disk first.
    fdatasync(fd);
    // Offset 0 with length 0 covers the file to its end. The call returns an error number rather
    // than setting errno, hence the comparison with 0.
    const bool dropped = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return dropped;
}

struct Check {
    double wall = 0;
    double cpu = 0;
    // Empty when the check found nothing wrong, otherwise the text to print.
    std::string result;
};

// Times one full check; the callback keeps answering true, so it is never asked to stop.
Check TimeCheck(const std::string& path) {
    const auto start = SteadyClock::now();
    const double cpu = CpuSeconds();
    Check check;
    check.result = QuickCheckIndexFile(path, [] { return true; });
    check.wall = SecondsSince(start);
    check.cpu = CpuSeconds() - cpu;
    return check;
}

int Run(int rows) {
    strHashType = "MD5";
    char pattern[] = "/tmp/tarnwell-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string base = pattern;
    const std::string path = base + "/1.sqlite";
    QuietLog quiet;

    const auto writeStart = SteadyClock::now();
    WriteIndex(path, rows);
    const double written = SecondsSince(writeStart);
    // Zeroed, so a failed stat prints a size of 0 instead of stray memory.
    struct stat st {};
    stat(path.c_str(), &st);

    // Must come right before the first check, because any check reads the file back into the
    // cache.
    const bool cold = DropCached(path);
    const Check first = TimeCheck(path);
    // With the two repeats below this makes the best of three. The whole Check is replaced, so
    // wall time, processor time and result stay from the same run.
    Check cached = TimeCheck(path);
    for (int i = 0; i < 2; ++i) {
        const Check again = TimeCheck(path);
        if (again.wall < cached.wall) cached = again;
    }

    // A stop asked for halfway through a cached check.
    std::atomic<bool> bGoOn{true};
    SteadyClock::time_point stopAsked;
    // The async policy gives the check its own thread; a deferred one would not start until get(),
    // after the stop was already asked for.
    std::future<std::string> stopped = std::async(std::launch::async, [&] {
        // An exception becomes the text printed for the stopped check; otherwise get() would throw
        // it here and skip the cleanup and the figures.
        try {
            return QuickCheckIndexFile(path, [&] { return bGoOn.load(); });
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // Half the best cached time: a check of 0.8 s is asked to stop after 0.4 s.
    std::this_thread::sleep_for(std::chrono::duration<double>(cached.wall / 2));
    // Read before the flag is cleared, so the figure includes the whole delay until the check
    // notices.
    stopAsked = SteadyClock::now();
    bGoOn = false;
    // Waits for the worker to end, so the folder isn't removed under a check that is still
    // reading.
    const std::string stopResult = stopped.get();
    const double toStop = SecondsSince(stopAsked);

    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    quiet.Restore();

    printf("index check: %d rows, %.1f MB file, written in %.1f s\n", rows, st.st_size / 1e6,
           written);
    // The label says "first run" when the pages could not be dropped, as the time may then be that
    // of a cached file.
    printf("  %-34s %7.3f s wall %7.3f s cpu  (%s)\n",
           cold ? "quick check, file not cached" : "quick check, first run", first.wall, first.cpu,
           first.result.empty() ? "ok" : first.result.c_str());
    printf("  %-34s %7.3f s wall %7.3f s cpu  (best of three)\n", "quick check, file cached",
           cached.wall, cached.cpu);
    // An empty result means the check finished before it noticed the stop, so the time is then not
    // that of a stop.
    printf("  %-34s %7.3f s wall  (%s)\n", "stop asked halfway, check ended in", toStop,
           stopResult.empty() ? "ran to the end" : stopResult.c_str());
    // The exit code rests on the cold and cached checks; the stopped one has no say in it.
    return first.result.empty() && cached.result.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int rows = 1000000;
    const int code = ReadBenchArgs(
        argc, argv, {{"--rows", &rows}}, [&] { rows = 10000; }, Usage);
    // A negative code means go on; zero or more is the exit code to end with.
    if (code >= 0) return code;
    return RunBench([&] { return Run(rows); });
}

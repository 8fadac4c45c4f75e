// Event-log throughput: rows inserted one statement at a time (as the sync engine adds
// them), with and without a row limit, then listed, paged and counted with filters, and this
// process's peak memory. Usage: bench_event_log [--smoke] [ROWS]

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/sqlite_log.h"
#include "peak_memory.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* what, long rows, double seconds) {
    printf("%-40s %9ld rows %8.3f s %12.0f rows/s\n", what, rows, seconds,
           seconds > 0 ? rows / seconds : 0.0);
}

void InsertRows(SqliteLog& log, long rows) {
    for (long i = 0; i < rows; ++i) {
        std::string info =
            "/photos/2024/folder" + std::to_string(i % 100) + "/img_" + std::to_string(i) + ".jpg";
        if (i % 10 == 0) {
            log.InsertLogMsg("failed", 1700000000 + i, "upload", "file", info, "quota exceeded");
        } else {
            log.InsertLog("done", 1700000000 + i, i % 2 ? "upload" : "download", "file", info);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 100000;
    const char* unknown = nullptr;
    for (int i = 1; i < argc && !unknown; ++i) {
        char* end = nullptr;
        if (strcmp(argv[i], "--smoke") == 0) {
            rows = 2000;
        } else if ((rows = strtol(argv[i], &end, 10)) <= 0 || *end != '\0') {
            unknown = argv[i];
        }
    }
    if (unknown) {
        const bool help = strcmp(unknown, "--help") == 0;
        fprintf(help ? stdout : stderr,
                "usage: %s [--smoke] [ROWS]\n  inserts ROWS event-log rows (default 100000)\n",
                argv[0]);
        return help ? 0 : 2;
    }
    char pattern[] = "/tmp/tarnwell-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string dir = pattern;
    // The log's own lines would swamp the figures.
    fflush(stderr);
    int savedStderr = dup(STDERR_FILENO);
    FILE* quiet = freopen("/dev/null", "w", stderr);
    (void)quiet;

    int status = 0;
    try {
        SqliteLog log(dir + "/log.sqlite");
        auto start = std::chrono::steady_clock::now();
        InsertRows(log, rows);
        Report("insert, no limit", rows, Seconds(start));

        start = std::chrono::steady_clock::now();
        long listed = log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0).size();
        Report("list all, newest first", listed, Seconds(start));

        start = std::chrono::steady_clock::now();
        long paged = 0;
        const int pages = 100;
        for (int p = 0; p < pages; ++p) {
            paged += log.ListLog(nullptr, 0, 0, nullptr, nullptr, nullptr, 50, p * 50).size();
        }
        Report("list 100 pages of 50", paged, Seconds(start));

        start = std::chrono::steady_clock::now();
        long filtered =
            log.ListLog("folder7/", 1700000000, 1700000000 + rows, "done", "upload", "file", 0, 0)
                .size();
        Report("list with every filter", filtered, Seconds(start));

        start = std::chrono::steady_clock::now();
        long counted = log.CountLog("img_", 0, 0, "failed", nullptr, nullptr);
        Report("count with filters (rows scanned)", rows, Seconds(start));
        if (counted != (rows + 9) / 10) status = 1;

        // 1000 is a connection's default "log_size"; the larger limit shows how trimming
        // grows with it.
        for (int limit : {1000, 10000}) {
            if (limit >= rows) continue;
            log.CleanLog(0);
            log.SetLimit(limit);
            InsertRows(log, limit);  // fill up first, so that every timed insert trims
            long limitedRows = rows / 10;
            start = std::chrono::steady_clock::now();
            InsertRows(log, limitedRows);
            std::string what = "insert at full limit " + std::to_string(limit);
            Report(what.c_str(), limitedRows, Seconds(start));
        }
    } catch (const std::exception& e) {
        dup2(savedStderr, STDERR_FILENO);
        fprintf(stderr, "bench_event_log: %s\n", e.what());
        status = 1;
    }
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    printf("peak memory %ld KiB\n", PeakMemoryKiB());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

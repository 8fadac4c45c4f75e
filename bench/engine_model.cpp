// Runs the randomized model of the sync engine over many seeds, as the tests do over a few:
// prints seeds per second and, at the first seed that breaks an invariant, its report.
// With --replay N, runs each seed N times instead and prints how many runs failed and how many
// different traces they left (one when the seed replays).
// Usage: bench_engine_model [--smoke] [--seeds N] [--first S] [--rounds N] [--upload-only]
//                           [--free] [--replay N [--traces DIR]]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "engine_model.h"

int main(int argc, char** argv) {
    int seeds = 200;
    bool smoke = false;
    int replay = 0;
    const char* tracesDir = nullptr;
    uint64_t first = static_cast<uint64_t>(time(nullptr)) * 1000;
    EngineModel::Options options;
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (strcmp(argv[i], "--smoke") == 0) {
            // A check that the long mode builds and runs, on fixed seeds; new seeds are for
            // runs by hand.
            seeds = 2;
            first = 1;
            smoke = true;
        } else if (strcmp(argv[i], "--seeds") == 0 && value) {
            seeds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--first") == 0 && value) {
            first = strtoull(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--rounds") == 0 && value) {
            options.iRounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--upload-only") == 0) {
            options.bTwoWay = false;
        } else if (strcmp(argv[i], "--free") == 0) {
            options.bTurns = false;
        } else if (strcmp(argv[i], "--replay") == 0 && value) {
            replay = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--traces") == 0 && value) {
            tracesDir = argv[++i];
        } else {
            const bool help = strcmp(argv[i], "--help") == 0;
            fprintf(help ? stdout : stderr,
                    "usage: %s [--smoke] [--seeds N] [--first S] [--rounds N] [--upload-only]\n"
                    "          [--free] [--replay N [--traces DIR]]\n"
                    "  runs N seeds (default 200) from S (default from the time), each with\n"
                    "  N rounds (default %d); stops at the first failing seed\n"
                    "  --free: the engine's threads run freely instead of in turns\n"
                    "  --replay N: runs each seed N times, counts failures and distinct traces\n"
                    "  --traces DIR: writes each run's trace to DIR/<seed>-<run>.txt\n",
                    argv[0], options.iRounds);
            return help ? 0 : 2;
        }
    }
    if (seeds < 1 || options.iRounds < 1) {
        fprintf(stderr, "%s: --seeds and --rounds need at least 1\n", argv[0]);
        return 2;
    }
    if (replay > 0) {
        for (int seed = 0; seed < seeds; ++seed) {
            options.iSeed = first + static_cast<uint64_t>(seed);
            std::set<std::string> traces;
            int failed = 0;
            int overran = 0;
            for (int run = 0; run < replay; ++run) {
                EngineModel model(options);
                failed += model.RunRandom() ? 0 : 1;
                overran += model.Overruns() > 0 ? 1 : 0;
                const std::string trace = model.Trace();
                traces.insert(trace);
                if (tracesDir) {
                    const std::string path = std::string(tracesDir) + "/" +
                                             std::to_string(options.iSeed) + "-" +
                                             std::to_string(run) + ".txt";
                    if (FILE* file = fopen(path.c_str(), "w")) {
                        fwrite(trace.data(), 1, trace.size(), file);
                        fclose(file);
                    }
                }
            }
            printf("seed %llu: %d of %d runs failed, %zu distinct traces, %d runs overran\n",
                   static_cast<unsigned long long>(options.iSeed), failed, replay, traces.size(),
                   overran);
            fflush(stdout);
        }
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    for (; done < seeds; ++done) {
        options.iSeed = first + static_cast<uint64_t>(done);
        EngineModel model(options);
        if (!model.RunRandom()) {
            printf("first failing seed %llu\n%s", static_cast<unsigned long long>(options.iSeed),
                   model.Report().c_str());
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("seeds %d from %llu passed, %.1f s, %.2f seeds per second\n", done,
           static_cast<unsigned long long>(first), seconds, done / seconds);
    // The smoke run only shows that the long mode builds and runs; the model test in the test
    // suite judges the engine, and a seed found here is printed above for a run by hand.
    return done == seeds || smoke ? 0 : 1;
}

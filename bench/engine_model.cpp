// Runs the randomized model of the sync engine over many seeds, as the tests do over a few:
// prints seeds per second and, at the first seed that breaks an invariant, its report.
// Usage: bench_engine_model [--smoke] [--seeds N] [--first S] [--rounds N] [--upload-only]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine_model.h"

int main(int argc, char** argv) {
    int seeds = 200;
    bool smoke = false;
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
        } else {
            const bool help = strcmp(argv[i], "--help") == 0;
            fprintf(help ? stdout : stderr,
                    "usage: %s [--smoke] [--seeds N] [--first S] [--rounds N] [--upload-only]\n"
                    "  runs N seeds (default 200) from S (default from the time), each with\n"
                    "  N rounds (default %d); stops at the first failing seed\n",
                    argv[0], options.iRounds);
            return help ? 0 : 2;
        }
    }
    if (seeds < 1 || options.iRounds < 1) {
        fprintf(stderr, "%s: --seeds and --rounds need at least 1\n", argv[0]);
        return 2;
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

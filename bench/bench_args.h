#pragma once
// The command line of the benchmarks that take named numbers and folders: "--name value"
// pairs, "--smoke" for the small run CI makes, "--help". Figures go to standard output and a
// failure is a line there too, so a run's output reads whole in a log.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

struct BenchOption {
    const char* szName;
    std::variant<int*, std::string*> value;
};

using BenchUsage = void (*)(FILE* out, const char* program);

// Reads the arguments into the options: -1 when the run goes on, else the exit code (0 after
// --help, 2 after an unknown argument or a missing value).
inline int ReadBenchArgs(int argc, char** argv, const std::vector<BenchOption>& options,
                         const std::function<void()>& smoke, BenchUsage usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            smoke();
            continue;
        }
        const BenchOption* match = nullptr;
        for (const BenchOption& option : options) {
            if (arg == option.szName) match = &option;
        }
        if (!match || i + 1 >= argc) {
            const bool help = arg == "--help";
            usage(help ? stdout : stderr, argv[0]);
            return help ? 0 : 2;
        }
        const char* value = argv[++i];
        if (int* const* number = std::get_if<int*>(&match->value)) {
            **number = atoi(value);
        } else {
            *std::get<std::string*>(match->value) = value;
        }
    }
    return -1;
}

// The run's exit code, with a failure that escapes it printed beside the figures.
inline int RunBench(const std::function<int()>& run) {
    try {
        return run();
    } catch (const std::exception& error) {
        printf("the benchmark failed: %s\n", error.what());
        return 1;
    }
}

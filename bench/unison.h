#pragma once
// Unison, the reference some figures are set against, run when the Debian package is
// installed. Its archives go to a folder of the benchmark's, never the user's ~/.unison.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

inline bool UnisonInstalled() {
    return std::system("command -v unison > /dev/null 2>&1") == 0;
}

inline constexpr const char* kUnisonMissing =
    "not installed (the Debian package \"unison\"), skipped";

// Seconds of one Unison run between `one` and `two` with nothing asked of a user, its archives
// in `home`; -1 when it fails, after printing its output.
inline double UnisonSync(const std::string& one, const std::string& two, const std::string& home) {
    mkdir(home.c_str(), 0755);
    const std::string output = home + "/unison.out";
    const std::string command = "UNISON='" + home + "' unison '" + one + "' '" + two +
                                "' -batch -silent -times > '" + output + "' 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status == 0) return seconds;
    printf("  unison failed (status %d), its output:\n", status);
    if (FILE* file = fopen(output.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, file)) printf("    %s", line);
        fclose(file);
    }
    return -1;
}

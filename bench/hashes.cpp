// Hashing throughput: each content hash of one file against the command-line tools on the
// same file in the same run, and this process's peak memory.
// Usage: bench_hashes [--smoke] [--size-mib N] [--dir FOLDER]
// The file is written once and read once before timing, so every run hashes from the page
// cache. Figures are printed, never judged here; a hash that differs from the tool's fails.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "peak_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills the file with a fixed pseudo-random sequence, so two runs of the same size hash identical
// bytes. False means the open, a write or the close failed; a partly written file stays behind for
// the caller to remove.
bool WriteTestFile(const std::string& path, uint64_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    // 131072 words of 8 bytes make a 1 MiB chunk.
    std::vector<uint64_t> chunk(1 << 17);
    // The seed must not be zero: the shifts and xors below would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (uint64_t written = 0; written < size;) {
        for (auto& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // The last chunk is cut to what is left: a size of 1.5 MiB writes 1048576 bytes, then
        // 524288.
        size_t bytes = static_cast<size_t>(std::min<uint64_t>(size - written, chunk.size() * 8));
        if (fwrite(chunk.data(), 1, bytes, file) != bytes) {
            fclose(file);
            return false;
        }
        written += bytes;
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show as a failed
    // close.
    return fclose(file) == 0;
}

// The bytes are thrown away; only the reading matters. A file that can't be opened is passed over
// silently, since this step yields no result.
void ReadThrough(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return;
    std::vector<char> buffer(1 << 20);
    while (fread(buffer.data(), 1, buffer.size(), file) > 0) {
    }
    fclose(file);
}

// The first word of a tool's output, upper-cased to compare with ours.
std::string RunTool(const std::string& tool, const std::string& path) {
    std::string command = tool + " '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    char line[256] = {};
    // A tool that prints nothing, such as one that isn't installed, gives an empty digest.
    if (!fgets(line, sizeof(line), pipe)) line[0] = '\0';
    // Waits for the tool to exit, so its whole run falls within the time measured by the caller.
    pclose(pipe);
    // Cuts at the first space or newline: "ab12  /tmp/x" becomes "ab12", then "AB12" below.
    std::string digest(line, strcspn(line, " \n"));
    std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    return digest;
}

struct Figure {
    std::string strName;
    // Larger than any real run, so the first measured time replaces it.
    double dSeconds = 1e30;
    std::string strResult;
};

// Keeps the shortest of the runs, which is the one least disturbed by other work on the machine.
// The result kept is the last run's.
Figure Time(const std::string& name, int runs, const std::function<std::string()>& run) {
    Figure figure;
    figure.strName = name;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        figure.strResult = run();
        figure.dSeconds =
            std::min(figure.dSeconds, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t sizeMiB = 1024;
    std::string folder = "/tmp";
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Options apply in the order given: "--smoke --size-mib 64" hashes 64 MiB once, while
        // "--size-mib 64 --smoke" hashes 16 MiB.
        if (arg == "--smoke") {
            sizeMiB = 16;
            runs = 1;
        } else if (arg == "--size-mib" && i + 1 < argc) {
            // Text that isn't a number reads as 0, which is refused after the loop.
            sizeMiB = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--dir" && i + 1 < argc) {
            folder = argv[++i];
        } else {
            // An unknown option, or one lacking its value, also lands here and exits with 2.
            const bool help = arg == "--help";
            fprintf(help ? stdout : stderr,
                    "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
                    "  hashes a file of N MiB (default 1024) made in FOLDER (default /tmp)\n",
                    argv[0]);
            return help ? 0 : 2;
        }
    }
    if (sizeMiB == 0) {
        fprintf(stderr, "%s: --size-mib needs a positive number\n", argv[0]);
        return 2;
    }

    std::string pattern = folder + "/tarnwell-bench-XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable buffer ending in a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    // Only the unique name is needed; WriteTestFile opens the now existing file again by its path.
    close(fd);
    const std::string path = name.data();
    // Deletes the file on every return from main below, the failed ones included.
    struct Remove {
        std::string strPath;
        ~Remove() { unlink(strPath.c_str()); }
    } remove{path};

    const uint64_t size = sizeMiB * 1048576;
    if (!WriteTestFile(path, size)) {
        perror("write");
        return 1;
    }
    ReadThrough(path);

    // A braced list is evaluated from left to right, so the hashes run one after another. The
    // ratios and the comparison below pick figures by position; a new entry in the middle would
    // shift them.
    std::vector<Figure> figures = {
        Time("sha1sum", runs, [&] { return RunTool("sha1sum", path); }),
        Time("Get_File_Sha1_Hash", runs, [&] { return Get_File_Sha1_Hash(path); }),
        Time("md5sum", runs, [&] { return RunTool("md5sum", path); }),
        Time("Get_File_MD5_Hash", runs, [&] { return Get_File_MD5_Hash(path); }),
        Time("sha256sum", runs, [&] { return RunTool("sha256sum", path); }),
        Time("Get_Dropbox_Hash", runs, [&] { return Get_Dropbox_Hash(path); }),
        Time("Get_File_QXor_Hash", runs, [&] { return Get_File_QXor_Hash(path); }),
    };

    const double mib = static_cast<double>(size) / 1048576.0;
    printf("file: %llu MiB, best of %d run(s)\n", static_cast<unsigned long long>(sizeMiB), runs);
    printf("%-20s %9s %10s\n", "hash", "seconds", "MiB/s");
    for (const auto& f : figures) {
        printf("%-20s %9.3f %10.1f\n", f.strName.c_str(), f.dSeconds, mib / f.dSeconds);
    }
    // Below 1 means the first figure is faster: 2 s against 4 s prints 0.50x.
    auto ratio = [&](int ours, int theirs) {
        return figures[ours].dSeconds / figures[theirs].dSeconds;
    };
    printf("SHA-1 / sha1sum:        %.2fx\n", ratio(1, 0));
    printf("MD5 / md5sum:           %.2fx\n", ratio(3, 2));
    printf("Dropbox / sha1sum:      %.2fx\n", ratio(5, 0));
    printf("Dropbox / sha256sum:    %.2fx\n", ratio(5, 4));
    printf("QuickXor / our SHA-1:   %.2fx\n", ratio(6, 1));
    printf("peak memory:            %ld KiB\n", PeakMemoryKiB());

    // Only SHA-1 and MD5 have a tool here that gives the same digest. The Dropbox and QuickXor
    // results are not compared, and sha256sum serves for speed alone.
    bool same = figures[0].strResult == figures[1].strResult &&
                figures[2].strResult == figures[3].strResult;
    if (!same) {
        fprintf(stderr, "digest mismatch: sha1 %s vs %s, md5 %s vs %s\n",
                figures[0].strResult.c_str(), figures[1].strResult.c_str(),
                figures[2].strResult.c_str(), figures[3].strResult.c_str());
        return 1;
    }
    return 0;
}

#pragma once
// What every transfer benchmark of a driver shares: a file of random bytes, the best of three
// runs, the peak memory of a transfer in a fresh child process of the same program, and the
// shell that runs curl (and dd, which cuts the pieces curl sends) beside the driver, and the
// time the service's hash takes over the same bytes in memory: a download that checks its
// hash can go no faster than the slower of curl and that hash.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peak_memory.h"

inline constexpr int kBestOf = 3;
inline constexpr int64_t kMiB = 1048576;
// The arguments a benchmark's child gets: the size in MiB of the transfer to measure and the
// folder to work in.
inline constexpr const char* kPeakChildArg = "--peak-child";
inline constexpr const char* kDirArg = "--dir";

// `size` bytes of one fixed pseudo-random sequence, the same in every run and program.
inline bool WriteRandomFile(const std::string& path, int64_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 14);
    for (int64_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        const size_t bytes =
            static_cast<size_t>(std::min<int64_t>(size - written, block.size() * 8));
        if (fwrite(block.data(), 1, bytes, file) != bytes) {
            fclose(file);
            return false;
        }
        written += static_cast<int64_t>(bytes);
    }
    return fclose(file) == 0;
}

// The shortest of kBestOf runs, in seconds.
inline double Best(const std::function<void()>& run) {
    double best = 1e30;
    for (int i = 0; i < kBestOf; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// `text` as one word of a shell command.
inline std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Whether the shell command (curl, dd, a script of them) ended with status 0.
inline bool RunShell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Bytes [offset, offset + length) of `source` into `target`, as curl then sends them whole.
inline bool CutPiece(const std::string& source, const std::string& target, int64_t offset,
                     int64_t length) {
    return RunShell("dd if=" + ShellQuote(source) + " of=" + ShellQuote(target) +
                    " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                    " count=" + std::to_string(length) + " status=none");
}

// The child's last word: how far its peak grew since `beforeKiB`.
inline void PrintPeakGrowth(long beforeKiB) {
    printf("peak_growth_kib %ld\n", PeakMemoryKiB() - beforeKiB);
}

// Runs this program (`self`) again as "<self> --peak-child <mib> --dir <folder>/peak<mib>",
// where it transfers `mib` MiB and prints PrintPeakGrowth's line: a fresh process, so that
// one size's peak does not hide the other's. The growth in KiB, -1 when the child gave none.
inline long PeakGrowthInChild(const char* self, const std::string& folder, int64_t mib) {
    const std::string dir = folder + "/peak" + std::to_string(mib);
    mkdir(dir.c_str(), 0700);
    const std::string command = ShellQuote(self) + " " + kPeakChildArg + " " + std::to_string(mib) +
                                " " + kDirArg + " " + ShellQuote(dir) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[256] = {};
    long growth = -1;
    constexpr const char* kPrefix = "peak_growth_kib ";
    while (fgets(line, sizeof(line), pipe)) {
        if (strncmp(line, kPrefix, strlen(kPrefix)) == 0) {
            growth = std::strtol(line + strlen(kPrefix), nullptr, 10);
        }
    }
    pclose(pipe);
    return growth;
}

// The seconds OpenSSL's `type` takes over `bytes`, fed 1 MiB at a time as the whole-file
// hashes read them (best of three); `hex` gets the digest, upper-case.
inline double DigestInMemory(const std::vector<unsigned char>& bytes, const EVP_MD* type,
                             std::string& hex) {
    struct FreeDigest {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    return Best([&] {
        std::unique_ptr<EVP_MD_CTX, FreeDigest> context(EVP_MD_CTX_new());
        EVP_DigestInit_ex(context.get(), type, nullptr);
        for (size_t at = 0; at < bytes.size(); at += kMiB) {
            EVP_DigestUpdate(context.get(), bytes.data() + at,
                             std::min<size_t>(kMiB, bytes.size() - at));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        static const char* kDigits = "0123456789ABCDEF";
        hex.clear();
        for (unsigned int i = 0; i < length; ++i) {
            hex += kDigits[digest[i] >> 4];
            hex += kDigits[digest[i] & 15];
        }
    });
}

inline bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    bytes.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())));
}

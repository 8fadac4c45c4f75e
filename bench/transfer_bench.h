#pragma once
// What every transfer benchmark of a driver shares: its command line, a signed-in driver on a
// fresh fake, a file of random bytes, the best of three runs, the peak memory of a transfer in
// a fresh child process of the same program, the shell that runs curl (and dd, which cuts the
// pieces curl sends) beside the driver, the time the service's hash takes over the same bytes
// in memory (a download that checks its hash can go no faster than the slower of curl and that
// hash), and the lines that report the figures.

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

#include "bench_args.h"
#include "fake_clock.h"
#include "fake_service.h"
#include "net/file_media.h"
#include "peak_memory.h"
#include "storage/file_system.h"
#include "temp_dir.h"

inline constexpr int kBestOf = 3;
inline constexpr int64_t kMiB = 1048576;
// The arguments a benchmark's child gets: the size in MiB of the transfer to measure and the
// folder to work in.
inline constexpr const char* kPeakChildArg = "--peak-child";
inline constexpr const char* kDirArg = "--dir";

// The command line of a transfer benchmark: [--smoke] [--size-mib N] [--dir FOLDER], and the
// peak child's own argument.
struct TransferArgs {
    int iSizeMiB = 256;
    // The size in MiB of the transfer that a peak child measures; -1 in the parent.
    int iPeakChild = -1;
    std::string strFolder;
    // The folder made when none was named, removed at the end.
    std::unique_ptr<TempDir> upScratch;
};

// Reads the arguments ("--smoke" makes the size 16 MiB); -1 when the run goes on, else the
// exit code.
inline int ReadTransferArgs(int argc, char** argv, TransferArgs& args, BenchUsage usage) {
    const int code = ReadBenchArgs(
        argc, argv,
        {{"--size-mib", &args.iSizeMiB},
         {kDirArg, &args.strFolder},
         {kPeakChildArg, &args.iPeakChild}},
        [&] { args.iSizeMiB = 16; }, usage);
    if (code >= 0) return code;
    if (args.strFolder.empty()) {
        args.upScratch = std::make_unique<TempDir>();
        args.strFolder = args.upScratch->Path();
    }
    return -1;
}

// The file of random bytes that the parent's transfers carry.
inline std::string TransferSource(const TransferArgs& args) {
    return args.strFolder + "/source.bin";
}

// One signed-in driver on a fresh fake, on a clock whose sleeps pass at once: the API
// limiter's spacing and the retry waits are rules of the service, not costs of the data path.
template <typename Oauth, typename Driver>
class TransferSession {
  public:
    // How a service's benchmark reaches its fake and its driver.
    struct Service {
        std::unique_ptr<FakeService> (*Start)();
        // Writes services.json into the folder and signs in; the token file at the path.
        std::unique_ptr<Oauth> (*SignIn)(FakeService& fake, const std::string& etcFolder,
                                         const std::string& tokenPath);
        std::unique_ptr<Driver> (*MakeDriver)(Oauth& oauth, const std::string& work);
        // The folder that the benchmark's files go into.
        const char* szFolderID;
    };

    TransferSession(const Service& service, const std::string& folder)
        : clock(time(nullptr)), work(folder + "/work") {
        mkdir(work.c_str(), 0700);
        upFake = service.Start();
        upOauth = service.SignIn(*upFake, app.EtcPath(), folder + "/login.oauth");
        upDriver = service.MakeDriver(*upOauth, work);
    }

    FakeClock clock;
    TestAppDir app;
    std::string work;
    std::unique_ptr<FakeService> upFake;
    std::unique_ptr<Oauth> upOauth;
    std::unique_ptr<Driver> upDriver;
};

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

// The peak child's part: one upload and one download of `size` bytes through a session of
// `service`; prints PrintPeakGrowth's line.
template <typename Session>
int MeasureTransferPeak(const typename Session::Service& service, const std::string& folder,
                        int64_t size) {
    const std::string source = folder + "/peak.bin";
    if (!WriteRandomFile(source, size)) return 1;
    Session session(service, folder);
    const long before = PeakMemoryKiB();
    File_Media up(source, File_Media::Read);
    const std::string id = session.upDriver->PutFile(up, "peak.bin", service.szFolderID)->GetID();
    File_Media down;
    session.upDriver->GetFile(down, id);
    PrintPeakGrowth(before);
    return 0;
}

// The start of every transfer benchmark: reads the arguments, runs the peak child's part when
// this is one, else writes the source file of random bytes. -1 when the run goes on, else the
// exit code.
template <typename Session>
int StartTransferBench(int argc, char** argv, const typename Session::Service& service,
                       BenchUsage usage, TransferArgs& args) {
    if (const int code = ReadTransferArgs(argc, argv, args, usage); code >= 0) return code;
    if (args.iPeakChild >= 0) {
        return MeasureTransferPeak<Session>(service, args.strFolder, args.iPeakChild * kMiB);
    }
    const std::string source = TransferSource(args);
    if (!WriteRandomFile(source, args.iSizeMiB * kMiB)) {
        fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    return -1;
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

// What one run measured, in seconds (best of three each).
struct TransferFigures {
    double getSeconds = 0;
    double curlGetSeconds = 0;
    // The service's hash over the same bytes in memory.
    double hashSeconds = 0;
    double putSeconds = 0;
    double curlPutSeconds = 0;
};

// The figures of `name`'s run over `sizeMiB` MiB, `hashName` naming the service's hash.
inline void PrintTransferFigures(const char* name, int sizeMiB, const char* hashName,
                                 const TransferFigures& f) {
    const double mib = static_cast<double>(sizeMiB);
    const double floorSeconds = std::max(f.curlGetSeconds, f.hashSeconds);
    printf("%s size %ld MiB, best of %d\n", name, static_cast<long>(sizeMiB), kBestOf);
    printf("  download GetFile  %8.1f MiB/s   curl %8.1f MiB/s   ratio %5.1f %%\n",
           mib / f.getSeconds, mib / f.curlGetSeconds, 100.0 * f.curlGetSeconds / f.getSeconds);
    printf(
        "  download GetFile %.3f s, curl %.3f s, %s in memory %.3f s: GetFile / the larger "
        "%.2f\n",
        f.getSeconds, f.curlGetSeconds, hashName, f.hashSeconds, f.getSeconds / floorSeconds);
    printf("  upload   PutFile  %8.1f MiB/s   curl %8.1f MiB/s   ratio %5.1f %%\n",
           mib / f.putSeconds, mib / f.curlPutSeconds, 100.0 * f.curlPutSeconds / f.putSeconds);
}

// The peak growth of a 16 MiB and a `sizeMiB` MiB transfer, each in a fresh child of
// `self`; false when a child gave none.
inline bool PrintPeaks(const char* self, const std::string& folder, int sizeMiB) {
    const long small = PeakGrowthInChild(self, folder, 16);
    const long large = PeakGrowthInChild(self, folder, sizeMiB);
    printf("  peak memory growth (VmHWM): 16 MiB %ld KiB, %ld MiB %ld KiB, difference %ld KiB\n",
           small, static_cast<long>(sizeMiB), large, large - small);
    return small >= 0 && large >= 0;
}

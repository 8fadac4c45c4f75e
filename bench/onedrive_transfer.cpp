// OneDrive transfers against the Graph fake on loopback: GetFile (its size and SHA-1 check
// included) and PutFile of one file of random bytes through an upload session, each against
// curl making the same requests, best of three; and the peak memory of a small and a large
// transfer, each in a fresh process (the transfers stream, so the two peaks should differ by
// little). The drive is a personal one, whose hash is SHA-1; a download that checks it can go
// no faster than the slower of curl and OpenSSL's SHA-1 over the same bytes in memory. Sleeps pass
// at once (the API limiter's spacing is a rule of the service, not a cost of the data path).
// Figures are printed, never judged here.
//
// Usage: bench_onedrive_transfer [--smoke] [--size-mib N] [--dir FOLDER]

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "fake_clock.h"
#include "net/file_media.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"
#include "onedrive/onedrive_oauth.h"
#include "onedrive_sign_in.h"
#include "temp_dir.h"
#include "transfer_bench.h"

namespace {

// One signed-in driver on a fresh fake, on a clock whose sleeps pass at once.
struct Session {
    explicit Session(const std::string& folder) : clock(time(nullptr)), work(folder + "/work") {
        mkdir(work.c_str(), 0700);
        upFake = StartOneDriveFake();
        upOauth = SignInToOneDriveFake(*upFake, app.EtcPath(), folder + "/login.oauth");
        upDrive = std::make_unique<OneDrive>(*upOauth, work);
    }

    FakeClock clock;
    TestAppDir app;
    std::string work;
    std::unique_ptr<FakeService> upFake;
    std::unique_ptr<OneDriveOauth> upOauth;
    std::unique_ptr<OneDrive> upDrive;
};

// The child's part: one upload and one download of `size` bytes; prints the peak growth.
int MeasurePeak(const std::string& folder, int64_t size) {
    const std::string source = folder + "/peak.bin";
    if (!WriteRandomFile(source, size)) return 1;
    Session session(folder);
    const long before = PeakMemoryKiB();
    File_Media up(source, File_Media::Read);
    const std::string id = session.upDrive->PutFile(up, "peak.bin", "root")->GetID();
    File_Media down;
    session.upDrive->GetFile(down, id);
    PrintPeakGrowth(before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t sizeMiB = 256;
    int64_t peakChild = -1;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            sizeMiB = 16;
        } else if (arg == "--size-mib" && i + 1 < argc) {
            sizeMiB = std::strtoll(argv[++i], nullptr, 10);
        } else if (arg == kDirArg && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == kPeakChildArg && i + 1 < argc) {
            peakChild = std::strtoll(argv[++i], nullptr, 10);
        } else {
            fprintf(arg == "--help" ? stdout : stderr,
                    "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
                    "  OneDrive GetFile and PutFile against the Graph fake on loopback,\n"
                    "  against curl making the same requests (best of %d); and the peak\n"
                    "  memory (VmHWM) of a 16 MiB and an N MiB transfer in fresh processes.\n"
                    "  --smoke: N = 16 (default 256)\n",
                    argv[0], kBestOf);
            return arg == "--help" ? 0 : 2;
        }
    }
    std::unique_ptr<TempDir> scratch;
    if (folder.empty()) {
        scratch = std::make_unique<TempDir>();
        folder = scratch->Path();
    }
    if (peakChild >= 0) return MeasurePeak(folder, peakChild * kMiB);

    const int64_t size = sizeMiB * kMiB;
    const std::string source = folder + "/source.bin";
    if (!WriteRandomFile(source, size)) {
        fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    Session session(folder);
    OneDrive& drive = *session.upDrive;
    const std::string auth =
        ShellQuote("Authorization: Bearer " + session.upOauth->Get_AccessToken());

    // Upload: the driver (each try under a name of its own, since a taken name is refused),
    // then curl with the requests the driver made: a session, then one PUT per fragment,
    // the fragments cut beforehand.
    std::string id;
    int tries = 0;
    const double putSeconds = Best([&] {
        File_Media media(source, File_Media::Read);
        id = drive.PutFile(media, "source" + std::to_string(tries++) + ".bin", "root")->GetID();
    });
    std::vector<std::string> fragmentRanges;
    for (int64_t start = 0; start < size; start += OneDrive::i64ChunkSize) {
        const int64_t end = std::min(size, start + OneDrive::i64ChunkSize) - 1;
        const std::string fragment = folder + "/fragment" + std::to_string(fragmentRanges.size());
        CutPiece(source, fragment, start, end - start + 1);
        fragmentRanges.push_back("bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                 "/" + std::to_string(size));
    }
    // Each run names its file after its argument, since a taken name is refused.
    std::string script = "set -e\nup=$(curl -s -f -X POST -H " + auth +
                         " -H 'Content-Type: application/json; charset=UTF-8' --data-binary "
                         "'{ \"item\": { \"@microsoft.graph.conflictBehavior\": \"fail\" } }' " +
                         ShellQuote(session.upFake->Url("/v1.0/me/drive/items/root:/curl")) +
                         "\"$1\"" + ShellQuote(".bin:/createUploadSession") +
                         " | sed -n 's/.*\"uploadUrl\": *\"\\([^\"]*\\)\".*/\\1/p')\n";
    for (size_t i = 0; i < fragmentRanges.size(); ++i) {
        script += "curl -s -f -o /dev/null -T " +
                  ShellQuote(folder + "/fragment" + std::to_string(i)) + " -H " +
                  ShellQuote("Content-Range: " + fragmentRanges[i]) + " \"$up\"\n";
    }
    std::ofstream(folder + "/upload.sh") << script;
    bool curlOk = true;
    int curlTries = 0;
    const double curlPutSeconds = Best([&] {
        curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh") + " " +
                           std::to_string(curlTries++));
    });

    // Download: GetFile into the working folder, then curl of the same download address.
    const double getSeconds = Best([&] {
        File_Media media;
        drive.GetFile(media, id);
    });
    // The address as the service hands it to its clients, read as the driver reads it.
    const std::string downloadUrl =
        static_cast<OneDriveFile&>(*drive.GetFileInfoUncached(id)).GetDownloadURL();
    const std::string target = folder + "/curl.bin";
    const double curlGetSeconds = Best([&] {
        curlOk &= RunShell("curl -s -f -o " + ShellQuote(target) + " " + ShellQuote(downloadUrl));
    });
    const std::string sourceSha1 = Get_File_Sha1_Hash(source);
    const bool same = Get_File_Sha1_Hash(target) == sourceSha1;

    // The same bytes in memory, the file read beforehand, so only the hash is timed.
    std::string memorySha1;
    double sha1Seconds = 0;
    {
        std::vector<unsigned char> bytes;
        if (ReadWholeFile(source, bytes))
            sha1Seconds = DigestInMemory(bytes, EVP_sha1(), memorySha1);
    }
    const double floorSeconds = std::max(curlGetSeconds, sha1Seconds);

    const double mib = static_cast<double>(sizeMiB);
    printf("onedrive_transfer size %ld MiB, best of %d\n", static_cast<long>(sizeMiB), kBestOf);
    printf("  download GetFile  %8.1f MiB/s   curl %8.1f MiB/s   ratio %5.1f %%\n",
           mib / getSeconds, mib / curlGetSeconds, 100.0 * curlGetSeconds / getSeconds);
    printf(
        "  download GetFile %.3f s, curl %.3f s, SHA-1 in memory %.3f s: GetFile / the larger "
        "%.2f\n",
        getSeconds, curlGetSeconds, sha1Seconds, getSeconds / floorSeconds);
    printf("  upload   PutFile  %8.1f MiB/s   curl %8.1f MiB/s   ratio %5.1f %%\n",
           mib / putSeconds, mib / curlPutSeconds, 100.0 * curlPutSeconds / putSeconds);
    const long small = PeakGrowthInChild(argv[0], folder, 16);
    const long large = PeakGrowthInChild(argv[0], folder, sizeMiB);
    printf("  peak memory growth (VmHWM): 16 MiB %ld KiB, %ld MiB %ld KiB, difference %ld KiB\n",
           small, static_cast<long>(sizeMiB), large, large - small);
    if (!curlOk || !same || strcasecmp(memorySha1.c_str(), sourceSha1.c_str()) != 0 || small < 0 ||
        large < 0) {
        fprintf(stderr, "a reference transfer, the SHA-1 in memory or a peak measurement failed\n");
        return 1;
    }
    return 0;
}

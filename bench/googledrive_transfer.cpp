// Google Drive transfers against the Drive fake on loopback: GetFile (its size
// and checksum check included) and PutFile of one file of random bytes, each
// against curl making the same requests with the same bearer token, best of
// three; and the peak memory of a small and a large transfer, each in a fresh
// process (the transfers stream, so the two peaks should differ by little). A
// download that checks its MD5 can go no faster than the slower of curl and MD5
// itself, so the download is also set against the time OpenSSL's MD5 (the one
// the hashes of lib/base use) takes over the same bytes in memory. Sleeps pass
// at once (the API limiter's spacing is a rule of the service, not a cost of
// the data path). Figures are printed, never judged here.
//
// Usage: bench_googledrive_transfer [--smoke] [--size-mib N] [--dir FOLDER]

#include <openssl/evp.h>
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
#include "drive_sign_in.h"
#include "fake_clock.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_drive_oauth.h"
#include "net/file_media.h"
#include "temp_dir.h"
#include "transfer_bench.h"

namespace {

// One signed-in driver on a fresh fake, on a clock whose sleeps pass at once.
struct Session {
    explicit Session(const std::string& folder) : clock(time(nullptr)), work(folder + "/work") {
        mkdir(work.c_str(), 0700);
        upFake = StartDriveFake();
        upOauth = SignInToDriveFake(*upFake, app.EtcPath(), folder + "/login.oauth");
        upDrive = std::make_unique<GoogleDrive>(*upOauth, work, false);
    }

    FakeClock clock;
    TestAppDir app;
    std::string work;
    std::unique_ptr<FakeService> upFake;
    std::unique_ptr<GoogleDriveOauth> upOauth;
    std::unique_ptr<GoogleDrive> upDrive;
};

// The child's part: one upload and one download of `size` bytes; prints the
// peak growth.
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
                    "  Google Drive GetFile and PutFile against the Drive fake on "
                    "loopback,\n"
                    "  against curl making the same requests (best of %d); GetFile also\n"
                    "  against the larger of curl's time and OpenSSL's MD5 over the "
                    "same\n"
                    "  bytes in memory; and the peak memory (VmHWM) of a 16 MiB and an N "
                    "MiB\n"
                    "  transfer in fresh processes.\n"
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
    GoogleDrive& drive = *session.upDrive;
    const std::string token = session.upOauth->Get_AccessToken();
    const std::string auth = ShellQuote("Authorization: Bearer " + token);

    // Upload: the driver, then curl with the requests the driver made (a session,
    // then one PUT per 64 MiB chunk, the chunks cut beforehand).
    std::string id;
    const double putSeconds = Best([&] {
        File_Media media(source, File_Media::Read);
        id = drive.PutFile(media, "source.bin", "root")->GetID();
    });
    std::vector<std::string> chunkRanges;
    for (int64_t start = 0; start < size; start += GoogleDrive::i64ChunkSize) {
        const int64_t end = std::min(size, start + GoogleDrive::i64ChunkSize) - 1;
        const std::string chunk = folder + "/chunk" + std::to_string(chunkRanges.size());
        CutPiece(source, chunk, start, end - start + 1);
        chunkRanges.push_back("bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                              std::to_string(size));
    }
    const std::string uploadUrl =
        session.upFake->Url("/upload/drive/v3/files?uploadType=resumable&fields=" +
                            std::string(GoogleDrive::str_metadata_fields));
    std::string script = "set -e\nloc=$(curl -s -D - -o /dev/null -X POST -H " + auth +
                         " -H 'Content-Type: application/json; charset=UTF-8' -H "
                         "'X-Upload-Content-Length: " +
                         std::to_string(size) +
                         "' --data-binary '{ \"name\": \"curl.bin\", "
                         "\"parents\": [ \"root\" ] }' " +
                         ShellQuote(uploadUrl) + " | tr -d '\\r' | sed -n 's/^[Ll]ocation: //p')\n";
    for (size_t i = 0; i < chunkRanges.size(); ++i) {
        script += "curl -s -o /dev/null -T " + ShellQuote(folder + "/chunk" + std::to_string(i)) +
                  " -H " + auth + " -H " + ShellQuote("Content-Range: " + chunkRanges[i]) +
                  " \"$loc\"\n";
    }
    std::ofstream(folder + "/upload.sh") << script;
    bool curlOk = true;
    const double curlPutSeconds =
        Best([&] { curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh")); });

    // Download: GetFile into the working folder, then curl of the same media
    // address.
    const double getSeconds = Best([&] {
        File_Media media;
        drive.GetFile(media, id);
    });
    const std::string mediaUrl =
        session.upFake->Url("/drive/v3/files/" + id + "?alt=media&acknowledgeAbuse=false");
    const std::string target = folder + "/curl.bin";
    const double curlGetSeconds = Best([&] {
        curlOk &= RunShell("curl -s -f -o " + ShellQuote(target) + " -H " + auth + " " +
                           ShellQuote(mediaUrl));
    });
    const std::string sourceMd5 = Get_File_MD5_Hash(source);
    const bool same = Get_File_MD5_Hash(target) == sourceMd5;

    // The same bytes in memory, the file read beforehand, so only the hash is
    // timed.
    std::string memoryMd5;
    double md5Seconds = 0;
    {
        std::vector<unsigned char> bytes;
        if (ReadWholeFile(source, bytes)) md5Seconds = DigestInMemory(bytes, EVP_md5(), memoryMd5);
    }
    const double floorSeconds = std::max(curlGetSeconds, md5Seconds);

    const double mib = static_cast<double>(sizeMiB);
    printf("googledrive_transfer size %ld MiB, best of %d\n", static_cast<long>(sizeMiB), kBestOf);
    printf("  download GetFile  %8.1f MiB/s   curl %8.1f MiB/s   ratio %5.1f %%\n",
           mib / getSeconds, mib / curlGetSeconds, 100.0 * curlGetSeconds / getSeconds);
    printf(
        "  download GetFile %.3f s, curl %.3f s, MD5 in memory %.3f s: "
        "GetFile / the larger "
        "%.2f\n",
        getSeconds, curlGetSeconds, md5Seconds, getSeconds / floorSeconds);
    printf("  upload   PutFile  %8.1f MiB/s   curl %8.1f MiB/s   ratio %5.1f %%\n",
           mib / putSeconds, mib / curlPutSeconds, 100.0 * curlPutSeconds / putSeconds);
    const long small = PeakGrowthInChild(argv[0], folder, 16);
    const long large = PeakGrowthInChild(argv[0], folder, sizeMiB);
    printf(
        "  peak memory growth (VmHWM): 16 MiB %ld KiB, %ld MiB %ld KiB, "
        "difference %ld KiB\n",
        small, static_cast<long>(sizeMiB), large, large - small);
    if (!curlOk || !same || memoryMd5 != sourceMd5 || small < 0 || large < 0) {
        fprintf(stderr,
                "a reference transfer, the MD5 in memory or a peak "
                "measurement failed\n");
        return 1;
    }
    return 0;
}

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

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "net/file_media.h"
#include "onedrive/onedrive.h"
#include "onedrive/onedrive_file.h"
#include "onedrive/onedrive_oauth.h"
#include "onedrive_sign_in.h"
#include "transfer_bench.h"

namespace {

using Session = TransferSession<OneDriveOauth, OneDrive>;

const Session::Service kOneDrive = {StartOneDriveFake, SignInToOneDriveFake,
                                    [](OneDriveOauth& oauth, const std::string& work) {
                                        return std::make_unique<OneDrive>(oauth, work);
                                    },
                                    "root"};

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
            "  OneDrive GetFile and PutFile against the Graph fake on loopback,\n"
            "  against curl making the same requests (best of %d); and the peak\n"
            "  memory (VmHWM) of a 16 MiB and an N MiB transfer in fresh processes.\n"
            "  --smoke: N = 16 (default 256)\n",
            program, kBestOf);
}

}  // namespace

int main(int argc, char** argv) {
    TransferArgs args;
    if (const int code = StartTransferBench<Session>(argc, argv, kOneDrive, Usage, args);
        code >= 0) {
        return code;
    }
    const std::string& folder = args.strFolder;
    const int64_t size = args.iSizeMiB * kMiB;
    const std::string source = TransferSource(args);
    Session session(kOneDrive, folder);
    OneDrive& drive = *session.upDriver;
    TransferFigures figures;
    const std::string auth =
        ShellQuote("Authorization: Bearer " + session.upOauth->Get_AccessToken());

    // Upload: the driver (each try under a name of its own, since a taken name is refused),
    // then curl with the requests the driver made: a session, then one PUT per fragment,
    // the fragments cut beforehand.
    std::string id;
    int tries = 0;
    figures.putSeconds = Best([&] {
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
    figures.curlPutSeconds = Best([&] {
        curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh") + " " +
                           std::to_string(curlTries++));
    });

    // Download: GetFile into the working folder, then curl of the same download address.
    figures.getSeconds = Best([&] {
        File_Media media;
        drive.GetFile(media, id);
    });
    // The address as the service hands it to its clients, read as the driver reads it.
    const std::string downloadUrl =
        static_cast<OneDriveFile&>(*drive.GetFileInfoUncached(id)).GetDownloadURL();
    const std::string target = folder + "/curl.bin";
    figures.curlGetSeconds = Best([&] {
        curlOk &= RunShell("curl -s -f -o " + ShellQuote(target) + " " + ShellQuote(downloadUrl));
    });
    const std::string sourceSha1 = Get_File_Sha1_Hash(source);
    const bool same = Get_File_Sha1_Hash(target) == sourceSha1;

    // The same bytes in memory, the file read beforehand, so only the hash is timed.
    std::string memorySha1;
    {
        std::vector<unsigned char> bytes;
        if (ReadWholeFile(source, bytes)) {
            figures.hashSeconds = DigestInMemory(bytes, EVP_sha1(), memorySha1);
        }
    }
    PrintTransferFigures("onedrive_transfer", args.iSizeMiB, "SHA-1", figures);
    const bool peaks = PrintPeaks(argv[0], folder, args.iSizeMiB);
    if (!curlOk || !same || strcasecmp(memorySha1.c_str(), sourceSha1.c_str()) != 0 || !peaks) {
        fprintf(stderr, "a reference transfer, the SHA-1 in memory or a peak measurement failed\n");
        return 1;
    }
    return 0;
}

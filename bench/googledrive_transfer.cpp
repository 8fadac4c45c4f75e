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

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "drive_sign_in.h"
#include "googledrive/google_drive.h"
#include "googledrive/google_drive_oauth.h"
#include "net/file_media.h"
#include "transfer_bench.h"

namespace {

using Session = TransferSession<GoogleDriveOauth, GoogleDrive>;

const Session::Service kGoogleDrive = {StartDriveFake, SignInToDriveFake,
                                       [](GoogleDriveOauth& oauth, const std::string& work) {
                                           return std::make_unique<GoogleDrive>(oauth, work, false);
                                       },
                                       "root"};

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
            "  Google Drive GetFile and PutFile against the Drive fake on loopback,\n"
            "  against curl making the same requests (best of %d); GetFile also\n"
            "  against the larger of curl's time and OpenSSL's MD5 over the same\n"
            "  bytes in memory; and the peak memory (VmHWM) of a 16 MiB and an N MiB\n"
            "  transfer in fresh processes.\n"
            "  --smoke: N = 16 (default 256)\n",
            program, kBestOf);
}

}  // namespace

int main(int argc, char** argv) {
    TransferArgs args;
    if (const int code = StartTransferBench<Session>(argc, argv, kGoogleDrive, Usage, args);
        code >= 0) {
        return code;
    }
    const std::string& folder = args.strFolder;
    const int64_t size = args.iSizeMiB * kMiB;
    const std::string source = TransferSource(args);
    Session session(kGoogleDrive, folder);
    GoogleDrive& drive = *session.upDriver;
    const std::string token = session.upOauth->Get_AccessToken();
    TransferFigures figures;
    const std::string auth = ShellQuote("Authorization: Bearer " + token);

    // Upload: the driver, then curl with the requests the driver made (a session,
    // then one PUT per 64 MiB chunk, the chunks cut beforehand).
    std::string id;
    figures.putSeconds = Best([&] {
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
    figures.curlPutSeconds =
        Best([&] { curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh")); });

    // Download: GetFile into the working folder, then curl of the same media
    // address.
    figures.getSeconds = Best([&] {
        File_Media media;
        drive.GetFile(media, id);
    });
    const std::string mediaUrl =
        session.upFake->Url("/drive/v3/files/" + id + "?alt=media&acknowledgeAbuse=false");
    const std::string target = folder + "/curl.bin";
    figures.curlGetSeconds = Best([&] {
        curlOk &= RunShell("curl -s -f -o " + ShellQuote(target) + " -H " + auth + " " +
                           ShellQuote(mediaUrl));
    });
    const std::string sourceMd5 = Get_File_MD5_Hash(source);
    const bool same = Get_File_MD5_Hash(target) == sourceMd5;

    // The same bytes in memory, the file read beforehand, so only the hash is
    // timed.
    std::string memoryMd5;
    {
        std::vector<unsigned char> bytes;
        if (ReadWholeFile(source, bytes)) {
            figures.hashSeconds = DigestInMemory(bytes, EVP_md5(), memoryMd5);
        }
    }
    PrintTransferFigures("googledrive_transfer", args.iSizeMiB, "MD5", figures);
    const bool peaks = PrintPeaks(argv[0], folder, args.iSizeMiB);
    if (!curlOk || !same || memoryMd5 != sourceMd5 || !peaks) {
        fprintf(stderr,
                "a reference transfer, the MD5 in memory or a peak "
                "measurement failed\n");
        return 1;
    }
    return 0;
}

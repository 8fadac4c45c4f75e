// Yandex Disk transfers against the Yandex fake on loopback: GetFile (its lookups before and
// after, the redirect to the content and its size and MD5 check included) against curl
// following the same download link, and PutFile (one upload address, one PUT of the whole
// file) against curl making the same two requests, best of three each; and the peak memory
// of a small and a large transfer, each in a fresh process (the transfers stream, so the two
// peaks should differ by little). A download that checks its MD5 can go no faster than the
// slower of curl and MD5 over the same bytes in memory. Figures are printed, never judged
// here.
//
// Usage: bench_yandex_transfer [--smoke] [--size-mib N] [--dir FOLDER]

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "net/file_media.h"
#include "transfer_bench.h"
#include "yandex/yandex.h"
#include "yandex/yandex_file.h"
#include "yandex/yandex_oauth.h"
#include "yandex_credential.h"
#include "yandex_sign_in.h"

namespace {

using Session = TransferSession<YandexOauth, Yandex>;

const Session::Service kYandex = {StartYandexFake, SignInToYandexFake,
                                  [](YandexOauth& oauth, const std::string& work) {
                                      return std::make_unique<Yandex>(oauth, work);
                                  },
                                  "/"};

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
            "  Yandex Disk GetFile and PutFile against the Yandex fake on loopback,\n"
            "  against curl making the same requests (best of %d); GetFile also\n"
            "  against the larger of curl's time and MD5 over the same bytes in\n"
            "  memory; and the peak memory (VmHWM) of a 16 MiB and an N MiB transfer\n"
            "  in fresh processes.\n"
            "  --smoke: N = 16 (default 256)\n",
            program, kBestOf);
}

}  // namespace

int main(int argc, char** argv) {
    TransferArgs args;
    if (const int code = StartTransferBench<Session>(argc, argv, kYandex, Usage, args); code >= 0) {
        return code;
    }
    const std::string& folder = args.strFolder;
    const std::string source = TransferSource(args);
    Session session(kYandex, folder);
    Yandex& yandex = *session.upDriver;
    const std::string auth =
        ShellQuote("Authorization: OAuth " + session.upOauth->Get_AccessToken());
    TransferFigures figures;

    // Upload: the driver (each try under a name of its own, as the upload address refuses a
    // taken name), then curl with the two requests the driver makes: the upload address, and
    // the whole file PUT to it.
    std::string id;
    int tries = 0;
    figures.putSeconds = Best([&] {
        File_Media media(source, File_Media::Read);
        id = yandex.PutFile(media, "source" + std::to_string(tries++) + ".bin", "/")->GetID();
    });
    const std::string script =
        "set -e\nhref=$(curl -s -f -H " + auth + " " +
        ShellQuote(yandex.strRequestUrl + "/resources/upload?overwrite=false&path=") +
        "%2Fcurl$1.bin | sed -n 's/.*\"href\": *\"\\([^\"]*\\)\".*/\\1/p')\n"
        "curl -s -f -H 'Expect:' -T " +
        ShellQuote(source) + " \"$href\" > /dev/null\n";
    std::ofstream(folder + "/upload.sh") << script;
    bool curlOk = true;
    int curlTries = 0;
    figures.curlPutSeconds = Best([&] {
        curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh") + " " +
                           std::to_string(curlTries++));
    });
    curlOk &= YandexFakeExists(*session.upFake, "/curl0.bin");

    // Download: GetFile into the working folder, then curl following the entry's download
    // link to the content, as GetFile does.
    figures.getSeconds = Best([&] {
        File_Media media;
        yandex.GetFile(media, id);
    });
    const std::unique_ptr<FileInfo> entry = yandex.GetFileInfo(id);
    const std::string link = static_cast<YandexFile&>(*entry).GetFileLink();
    const std::string target = folder + "/curl.bin";
    figures.curlGetSeconds = Best([&] {
        curlOk &= RunShell("curl -s -f -L -o " + ShellQuote(target) + " " + ShellQuote(link));
    });
    const std::string sourceHash = Get_File_MD5_Hash(source);
    const bool same = Get_File_MD5_Hash(target) == sourceHash;

    // The same bytes in memory, the file read beforehand, so only the hash is timed.
    std::string memoryHash;
    {
        std::vector<unsigned char> bytes;
        if (ReadWholeFile(source, bytes)) {
            figures.hashSeconds = DigestInMemory(bytes, EVP_md5(), memoryHash);
        }
    }
    PrintTransferFigures("yandex_transfer", args.iSizeMiB, "MD5", figures);
    const bool peaks = PrintPeaks(argv[0], folder, args.iSizeMiB);
    if (!curlOk || !same || memoryHash != sourceHash || !peaks) {
        fprintf(stderr, "a reference transfer, MD5 in memory or a peak measurement failed\n");
        return 1;
    }
    return 0;
}

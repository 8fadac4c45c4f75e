// Dropbox transfers against the Dropbox fake on loopback: GetFile (its size and content-hash
// check included) and PutFile of one file of random bytes through an upload session of 64 MiB
// pieces, each against curl making the same requests, best of three; and the peak memory of
// a small and a large transfer, each in a fresh process (the transfers stream, so the two
// peaks should differ by little). A download that checks the content hash can go no faster
// than the slower of curl and that hash (SHA-256 of each 4 MiB block, then of the digests)
// over the same bytes in memory. Figures are printed, never judged here.
//
// Usage: bench_dropbox_transfer [--smoke] [--size-mib N] [--dir FOLDER]

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "dropbox/dropbox.h"
#include "dropbox/dropbox_oauth.h"
#include "dropbox_credential.h"
#include "dropbox_sign_in.h"
#include "net/file_media.h"
#include "transfer_bench.h"

namespace {

using Session = TransferSession<DropboxOauth, Dropbox>;

const Session::Service kDropbox = {StartDropboxFake, SignInToDropboxFake,
                                   [](DropboxOauth& oauth, const std::string& work) {
                                       return std::make_unique<Dropbox>(oauth, work);
                                   },
                                   "/"};

constexpr int64_t kHashBlock = 4 * kMiB;

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
            "  Dropbox GetFile and PutFile against the Dropbox fake on loopback,\n"
            "  against curl making the same requests (best of %d); GetFile also\n"
            "  against the larger of curl's time and the content hash over the same\n"
            "  bytes in memory; and the peak memory (VmHWM) of a 16 MiB and an N MiB\n"
            "  transfer in fresh processes.\n"
            "  --smoke: N = 16 (default 256)\n",
            program, kBestOf);
}

// The content hash over `bytes` (best of three); `hex` gets it, upper-case.
double ContentHashInMemory(const std::vector<unsigned char>& bytes, std::string& hex) {
    struct FreeDigest {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    return Best([&] {
        std::unique_ptr<EVP_MD_CTX, FreeDigest> outer(EVP_MD_CTX_new());
        EVP_DigestInit_ex(outer.get(), EVP_sha256(), nullptr);
        for (size_t at = 0; at < bytes.size(); at += kHashBlock) {
            unsigned char block[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_Digest(bytes.data() + at, std::min<size_t>(kHashBlock, bytes.size() - at), block,
                       &length, EVP_sha256(), nullptr);
            EVP_DigestUpdate(outer.get(), block, length);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(outer.get(), digest, &length);
        static const char* kDigits = "0123456789ABCDEF";
        hex.clear();
        for (unsigned int i = 0; i < length; ++i) {
            hex += kDigits[digest[i] >> 4];
            hex += kDigits[digest[i] & 15];
        }
    });
}

// A "Dropbox-API-Arg" header as one shell word; the benchmark's names are ASCII.
std::string ArgHeader(const std::string& json) {
    return ShellQuote("Dropbox-API-Arg: " + json);
}

}  // namespace

int main(int argc, char** argv) {
    TransferArgs args;
    if (const int code = StartTransferBench<Session>(argc, argv, kDropbox, Usage, args);
        code >= 0) {
        return code;
    }
    const std::string& folder = args.strFolder;
    const int64_t size = args.iSizeMiB * kMiB;
    const std::string source = TransferSource(args);
    Session session(kDropbox, folder);
    Dropbox& dropbox = *session.upDriver;
    const std::string auth =
        ShellQuote("Authorization: Bearer " + session.upOauth->Get_AccessToken());
    const std::string content = session.upFake->Url("/content/2/files/");
    TransferFigures figures;

    // Upload: the driver (each try under a name of its own, since "add" refuses a taken
    // name), then curl with the requests the driver made: a session whose start carries the
    // first piece, an append per further piece but the last, and a finish with the last,
    // the pieces cut beforehand.
    std::string id;
    int tries = 0;
    figures.putSeconds = Best([&] {
        File_Media media(source, File_Media::Read);
        id = dropbox.PutFile(media, "source" + std::to_string(tries++) + ".bin", "/")->GetID();
    });
    std::vector<int64_t> offsets;
    for (int64_t start = 0; start < size || offsets.empty(); start += Dropbox::i64ChunkSize) {
        const std::string piece = folder + "/piece" + std::to_string(offsets.size());
        CutPiece(source, piece, start, std::min(size - start, Dropbox::i64ChunkSize));
        offsets.push_back(start);
    }
    const std::string octets = ShellQuote("Content-Type: application/octet-stream");
    const auto post = [&](size_t piece, const std::string& route, const std::string& arg) {
        return "curl -s -f -X POST -H " + auth + " -H " + octets + " -H " + arg +
               " --data-binary @" + ShellQuote(folder + "/piece" + std::to_string(piece)) + " " +
               ShellQuote(content + route);
    };
    std::string script;
    if (offsets.size() == 1) {
        // One request, as the driver sends a file of one piece.
        script = "set -e\n" +
                 post(0, "upload",
                      "\"Dropbox-API-Arg: {\\\"path\\\": \\\"/curl$1.bin\\\", "
                      "\\\"mode\\\": \\\"add\\\"}\"") +
                 " > /dev/null\n";
    } else {
        script = "set -e\nid=$(" + post(0, "upload_session/start", ArgHeader("{}")) +
                 " | sed -n 's/.*\"session_id\": *\"\\([^\"]*\\)\".*/\\1/p')\n";
        for (size_t i = 1; i + 1 < offsets.size(); ++i) {
            script += post(i, "upload_session/append_v2",
                           "\"Dropbox-API-Arg: {\\\"cursor\\\": {\\\"session_id\\\": "
                           "\\\"$id\\\", \\\"offset\\\": " +
                               std::to_string(offsets[i]) + "}}\"") +
                      " > /dev/null\n";
        }
        script += post(offsets.size() - 1, "upload_session/finish",
                       "\"Dropbox-API-Arg: {\\\"cursor\\\": {\\\"session_id\\\": \\\"$id\\\", "
                       "\\\"offset\\\": " +
                           std::to_string(offsets.back()) +
                           "}, \\\"commit\\\": {\\\"path\\\": \\\"/curl$1.bin\\\", "
                           "\\\"mode\\\": \\\"add\\\"}}\"") +
                  " > /dev/null\n";
    }
    std::ofstream(folder + "/upload.sh") << script;
    bool curlOk = true;
    int curlTries = 0;
    figures.curlPutSeconds = Best([&] {
        curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh") + " " +
                           std::to_string(curlTries++));
    });

    // Download: GetFile into the working folder, then curl of the same request.
    figures.getSeconds = Best([&] {
        File_Media media;
        dropbox.GetFile(media, id);
    });
    const std::string target = folder + "/curl.bin";
    figures.curlGetSeconds = Best([&] {
        curlOk &= RunShell("curl -s -f -o " + ShellQuote(target) + " -H " + auth + " -H " +
                           ArgHeader("{\"path\": \"" + id + "\"}") + " " +
                           ShellQuote(content + "download"));
    });
    const std::string sourceHash = Get_Dropbox_Hash(source);
    const bool same = Get_Dropbox_Hash(target) == sourceHash;

    // The same bytes in memory, the file read beforehand, so only the hash is timed.
    std::string memoryHash;
    {
        std::vector<unsigned char> bytes;
        if (ReadWholeFile(source, bytes))
            figures.hashSeconds = ContentHashInMemory(bytes, memoryHash);
    }
    PrintTransferFigures("dropbox_transfer", args.iSizeMiB, "content hash", figures);
    const bool peaks = PrintPeaks(argv[0], folder, args.iSizeMiB);
    if (!curlOk || !same || memoryHash != sourceHash || !peaks) {
        fprintf(stderr,
                "a reference transfer, the content hash in memory or a peak measurement failed\n");
        return 1;
    }
    return 0;
}

// Transfers of the other device's driver against the device fake on loopback over https, the
// device's key pinned on first contact as a direct connection does: GetFile (its metadata
// lookup, the download and its size and MD5 check) against curl making the same "download"
// request, and PutFile (an upload session, one append of at most 64 MiB per chunk, the
// finish) against curl making the same requests with the chunks cut beforehand, best of three
// each; and the peak memory of a small and a large transfer, each in a fresh process (the
// chunk is streamed from the file, so the two peaks should differ by little). A download that
// checks its MD5 can go no faster than the slower of curl and MD5 over the same bytes in
// memory. Figures are printed, never judged here.
//
// Usage: bench_lumora_transfer [--smoke] [--size-mib N] [--dir FOLDER]

#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "lumora/lumora.h"
#include "lumora/lumora_auth.h"
#include "lumora/lumora_file.h"
#include "net/file_media.h"
#include "test_pki.h"
#include "transfer_bench.h"

namespace {

using Session = TransferSession<LumoraAuth, Lumora>;

constexpr const char* kClientId = "bench-client";
constexpr const char* kAccount = "bench";

// The device's certificate and key, made once for the program.
const TestPki::KeyPair& DeviceKeys() {
    static TestPki pki;
    return pki.SelfSigned();
}

std::unique_ptr<FakeService> StartDevice() {
    FakeService::Listener listener;
    listener.strCertFile = DeviceKeys().strCertFile;
    listener.strKeyFile = DeviceKeys().strKeyFile;
    auto fake = std::make_unique<FakeService>("lumora_device_fake.py", listener);
    fake->Control("registrations", std::string(R"({"account": ")") + kAccount +
                                       R"(", "client_id": ")" + kClientId +
                                       R"(", "task_id": "1"})");
    return fake;
}

// A direct https connection without a CA check: its first request pins the device's key.
std::unique_ptr<LumoraAuth> SignInToDevice(FakeService& fake, const std::string&,
                                           const std::string& tokenPath) {
    std::ofstream(tokenPath) << R"({"address": "127.0.0.1", "port": )" << fake.Port()
                             << R"(, "navix": "", "is_https": true, "account": ")" << kAccount
                             << R"(", "task_id": "1", "client_id": ")" << kClientId
                             << R"(", "hostname": "device", "service_type": "lumora", )"
                             << R"("verify_ssl": false})";
    auto auth = std::make_unique<LumoraAuth>("root", tokenPath);
    auth->load_auth_file();
    return auth;
}

const Session::Service kLumora = {
    StartDevice, SignInToDevice,
    [](LumoraAuth& auth, const std::string& work) { return std::make_unique<Lumora>(auth, work); },
    Lumora::kRootID};

// The CPU seconds (user and system) this process has used so far: the driver's, as the fake
// and curl run in other processes.
double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
            "  The other device's GetFile and PutFile against the device fake over https\n"
            "  with a pinned key, against curl making the same requests (best of %d);\n"
            "  GetFile also against the larger of curl's time and MD5 over the same bytes\n"
            "  in memory; and the peak memory (VmHWM) of a 16 MiB and an N MiB transfer in\n"
            "  fresh processes.\n"
            "  --smoke: N = 16 (default 256)\n",
            program, kBestOf);
}

}  // namespace

int main(int argc, char** argv) {
    TransferArgs args;
    if (const int code = StartTransferBench<Session>(argc, argv, kLumora, Usage, args); code >= 0) {
        return code;
    }
    const std::string& folder = args.strFolder;
    const int64_t size = args.iSizeMiB * kMiB;
    const std::string source = TransferSource(args);
    Session session(kLumora, folder);
    Lumora& lumora = *session.upDriver;
    LumoraAuth& auth = *session.upOauth;
    // Building the driver asked the device once, which pinned its key: curl is held to it too.
    const std::string pin = auth.GetCertPin();
    const std::string base = "https://127.0.0.1:" + std::to_string(session.upFake->Port());
    const std::string curl = "curl -s -f -k --pinnedpubkey " + ShellQuote(pin) + " ";
    const std::string identity =
        std::string("client_id=") + kClientId + "&user=" + kAccount + "&act=";
    const std::string service = base + Lumora::kServicePath + "?" + identity;
    const std::string upload = base + Lumora::kUploadPath + "?" + identity;
    TransferFigures figures;

    // Upload: the driver (each try under a name of its own, as "add" refuses a taken name),
    // then curl with the requests the driver made: the session, one PUT per chunk, the finish.
    std::string id;
    int tries = 0;
    const double cpuBeforePut = CpuSeconds();
    figures.putSeconds = Best([&] {
        File_Media media(source, File_Media::Read);
        id = lumora.PutFile(media, "source" + std::to_string(tries++) + ".bin", "1")->GetID();
    });
    const double cpuPut = CpuSeconds() - cpuBeforePut;
    std::string script = "set -e\nid=$(" + curl + ShellQuote(upload + "create_upload_session") +
                         " | sed -n 's/.*\"session_id\": *\"\\([^\"]*\\)\".*/\\1/p')\n";
    int pieces = 0;
    for (int64_t start = 0; start < size; start += Lumora::i64ChunkSize, ++pieces) {
        const int64_t length = std::min(size - start, Lumora::i64ChunkSize);
        const std::string piece = folder + "/piece" + std::to_string(pieces);
        CutPiece(source, piece, start, length);
        script += curl + "-H 'Expect:' -H 'Content-Type: application/octet-stream' -T " +
                  ShellQuote(piece) + " \"" + upload +
                  "append_upload_session&session_id=$id&offset=" + std::to_string(start) +
                  "&closed=" + (start + length >= size ? "1" : "0") + "\" > /dev/null\n";
    }
    script += curl + "-G " + ShellQuote(upload + "finish_upload_session") +
              " --data-urlencode \"request_values={\\\"cursor\\\": {\\\"session_id\\\": "
              "\\\"$id\\\", \\\"offset\\\": " +
              std::to_string(size) +
              "}, \\\"commit\\\": {\\\"type\\\": \\\"add\\\", \\\"parent\\\": \\\"1\\\", "
              "\\\"auto_rename\\\": false, \\\"name\\\": \\\"curl$1.bin\\\", "
              "\\\"modifiedtime\\\": 0}}\" > /dev/null\n";
    std::ofstream(folder + "/upload.sh") << script;
    bool curlOk = !pin.empty();
    int curlTries = 0;
    figures.curlPutSeconds = Best([&] {
        curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh") + " " +
                           std::to_string(curlTries++));
    });

    // Download: GetFile into the working folder, then curl of the same "download" request.
    const double cpuBeforeGet = CpuSeconds();
    figures.getSeconds = Best([&] {
        File_Media media;
        lumora.GetFile(media, id);
    });
    const double cpuGet = CpuSeconds() - cpuBeforeGet;
    const std::unique_ptr<FileInfo> entry = lumora.GetFileInfo(id);
    const std::string link = service + "download&uid=" + id + "&recycle_bin=false&version=" +
                             std::to_string(static_cast<LumoraFile&>(*entry).GetRevision());
    const std::string target = folder + "/curl.bin";
    figures.curlGetSeconds = Best(
        [&] { curlOk &= RunShell(curl + "-o " + ShellQuote(target) + " " + ShellQuote(link)); });
    const std::string sourceHash = Get_File_MD5_Hash(source);
    const bool same =
        Get_File_MD5_Hash(target) == sourceHash && entry->GetHashValue("MD5") == sourceHash;

    // The same bytes in memory, the file read beforehand, so only the hash is timed.
    std::string memoryHash;
    {
        std::vector<unsigned char> bytes;
        if (ReadWholeFile(source, bytes)) {
            figures.hashSeconds = DigestInMemory(bytes, EVP_md5(), memoryHash);
        }
    }
    PrintTransferFigures("lumora_transfer", args.iSizeMiB, "MD5", figures);
    const double gib = static_cast<double>(kBestOf) * static_cast<double>(size) / (1024.0 * kMiB);
    printf("  driver CPU per GiB: download %.2f s, upload %.2f s\n", cpuGet / gib, cpuPut / gib);
    const bool peaks = PrintPeaks(argv[0], folder, args.iSizeMiB);
    if (!curlOk || !same || memoryHash != sourceHash || !peaks) {
        fprintf(stderr, "a reference transfer, MD5 in memory or a peak measurement failed\n");
        return 1;
    }
    return 0;
}

// Baidu Netdisk transfers against the Baidu fake on loopback: GetFile (through the download
// link, its size check included) and PutFile (the blocks' digests, precreate, one part per
// 4 MiB block, create) of one file of random bytes, each against curl making the same
// requests, best of three; the digest pass alone; and the peak memory of a small and a large
// transfer, each in a fresh process (the transfers stream, so the two peaks should differ by
// little). The fake keeps every file and every logged request in memory: what a run left
// there is dropped after it, outside the time. Figures are printed, never judged here.
//
// Usage: bench_baidu_transfer [--smoke] [--size-mib N] [--dir FOLDER]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baidu/baidu_drive.h"
#include "baidu/baidu_file.h"
#include "baidu/baidu_oauth.h"
#include "baidu_credential.h"
#include "baidu_sign_in.h"
#include "base/hashes.h"
#include "base/json.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "transfer_bench.h"

namespace {

using Session = TransferSession<BaiduOauth, BaiduDrive>;

const Session::Service kBaidu = {StartBaiduFake, SignInToBaiduFake,
                                 [](BaiduOauth& oauth, const std::string& work) {
                                     return std::make_unique<BaiduDrive>(oauth, work);
                                 },
                                 "/"};

// The User-Agent that the service's downloads require.
constexpr const char* kDownloadAgent = "pan.baidu.com";

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--size-mib N] [--dir FOLDER]\n"
            "  Baidu Netdisk GetFile and PutFile against the Baidu fake on loopback,\n"
            "  against curl making the same requests (best of %d); the blocks' digest\n"
            "  pass alone; and the peak memory (VmHWM) of a 16 MiB and an N MiB\n"
            "  transfer in fresh processes.\n"
            "  --smoke: N = 16 (default 256)\n",
            program, kBestOf);
}

// The shortest of kBestOf runs of `run`, in seconds; `after` runs after each, untimed.
double BestThen(const std::function<void()>& run, const std::function<void()>& after) {
    double best = 1e30;
    for (int i = 0; i < kBestOf; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        after();
    }
    return best;
}

// The MD5 of each 4 MiB block of `path` (one for an empty file), as the upload declares them.
std::vector<std::string> BlockDigests(const std::string& path, int64_t size) {
    std::vector<std::string> digests;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return digests;
    for (int64_t remaining = size; remaining > 0 || digests.empty();
         remaining -= BaiduDrive::i64ChunkSize) {
        digests.push_back(Get_File_Part_MD5(
            file, static_cast<long>(std::min(remaining, BaiduDrive::i64ChunkSize))));
    }
    fclose(file);
    return digests;
}

}  // namespace

int main(int argc, char** argv) {
    TransferArgs args;
    if (const int code = StartTransferBench<Session>(argc, argv, kBaidu, Usage, args); code >= 0) {
        return code;
    }
    const std::string& folder = args.strFolder;
    const int64_t size = args.iSizeMiB * kMiB;
    const std::string source = TransferSource(args);
    Session session(kBaidu, folder);
    BaiduDrive& drive = *session.upDriver;
    FakeService& fake = *session.upFake;
    const std::string token = HttpClient::Encode(session.upOauth->Get_AccessToken());
    TransferFigures figures;
    const auto forget = [&](const std::string& path) {
        fake.Control("baidu/delete", "{\"path\": \"" + path + "\"}");
        fake.ClearRequests();
    };

    // The digest pass that every upload starts with, alone.
    std::vector<std::string> digests;
    const double digestSeconds = Best([&] { digests = BlockDigests(source, size); });

    // Upload: the driver (each try under a name of its own, since a taken path is refused),
    // then curl with the requests the driver made, the parts cut and their digests known
    // beforehand.
    int tries = 0;
    figures.putSeconds = BestThen(
        [&] {
            File_Media media(source, File_Media::Read);
            drive.PutFile(media, "source" + std::to_string(tries) + ".bin", "/");
        },
        [&] { forget("/source" + std::to_string(tries++) + ".bin"); });
    Json blockList(Json::Array);
    for (size_t i = 0; i < digests.size(); ++i) {
        blockList.ArrayAdd(Json(digests[i]));
        CutPiece(source, folder + "/piece" + std::to_string(i),
                 static_cast<int64_t>(i) * BaiduDrive::i64ChunkSize,
                 std::min(size - static_cast<int64_t>(i) * BaiduDrive::i64ChunkSize,
                          BaiduDrive::i64ChunkSize));
    }
    const std::string mtime = std::to_string(static_cast<long>(time(nullptr)));
    std::string script = "set -e\ntok=" + ShellQuote(token) +
                         "\napi=" + ShellQuote(fake.Url("/rest/2.0/xpan/file")) +
                         "\nup=" + ShellQuote(fake.Url("/rest/2.0/pcs/superfile2")) +
                         "\nblocks=" + ShellQuote(blockList.ToJsonString(false)) +
                         "\npath=/curl$1.bin\n"
                         "id=$(curl -s -f -X POST \"$api?method=precreate&access_token=$tok\" "
                         "--data-urlencode \"path=$path\" -d size=" +
                         std::to_string(size) +
                         " -d isdir=0 -d autoinit=1 -d rtype=0 "
                         "--data-urlencode \"block_list=$blocks\" | sed -n "
                         "'s/.*\"uploadid\": *\"\\([^\"]*\\)\".*/\\1/p')\n"
                         "test -n \"$id\"\n";
    for (size_t i = 0; i < digests.size(); ++i) {
        script += "curl -s -f -X POST -F " +
                  ShellQuote("file=@" + folder + "/piece" + std::to_string(i)) +
                  " \"$up?method=upload&access_token=$tok&type=tmpfile&path=%2Fcurl$1.bin&"
                  "uploadid=$id&partseq=" +
                  std::to_string(i) + "\" > /dev/null\n";
    }
    script +=
        "curl -s -f -X POST \"$api?method=create&access_token=$tok\" "
        "--data-urlencode \"path=$path\" -d size=" +
        std::to_string(size) +
        " -d isdir=0 -d rtype=0 -d \"uploadid=$id\" -d local_mtime=" + mtime +
        " -d local_ctime=" + mtime +
        " --data-urlencode \"block_list=$blocks\" | grep -q '\"errno\": 0'\n";
    std::ofstream(folder + "/upload.sh") << script;
    bool curlOk = true;
    int curlTries = 0;
    figures.curlPutSeconds = BestThen(
        [&] {
            curlOk &= RunShell("bash " + ShellQuote(folder + "/upload.sh") + " " +
                               std::to_string(curlTries));
        },
        [&] { forget("/curl" + std::to_string(curlTries++) + ".bin"); });

    // Download: one file stays; GetFile into the working folder (the lookup, the link and
    // the size check included), then curl of a link of the same file with the same token and
    // User-Agent, following the redirect to the content.
    File_Media kept(source, File_Media::Read);
    std::unique_ptr<FileInfo> entry = drive.PutFile(kept, "kept.bin", "/");
    const std::string id = entry->GetID();
    const std::string fsid = static_cast<BaiduFile&>(*entry).GetFSID();
    fake.ClearRequests();
    figures.getSeconds = BestThen(
        [&] {
            File_Media media;
            drive.GetFile(media, id);
        },
        [&] { fake.ClearRequests(); });
    HttpClient metas = drive.files_get(fsid);
    const std::string dlink = Json::ParseString(metas.GetStringResponse())
                                  .Get("list")
                                  .GetArrayIndex(0)
                                  .Get("dlink")
                                  .ToString();
    const std::string target = folder + "/curl.bin";
    figures.curlGetSeconds = BestThen(
        [&] {
            curlOk &= RunShell("curl -s -f -L -o " + ShellQuote(target) + " -A " +
                               ShellQuote(kDownloadAgent) + " " +
                               ShellQuote(dlink + "&access_token=" + token));
        },
        [&] { fake.ClearRequests(); });
    const bool same = Get_File_MD5_Hash(target) == Get_File_MD5_Hash(source);

    // The download checks no digest: the service promises none of the content.
    PrintTransferFigures("baidu_transfer", args.iSizeMiB, "no content hash, size only", figures);
    printf("  upload digest pass (MD5 of each 4 MiB block) %.3f s, %.1f MiB/s\n", digestSeconds,
           static_cast<double>(args.iSizeMiB) / digestSeconds);
    const bool peaks = PrintPeaks(argv[0], folder, args.iSizeMiB);
    if (!curlOk || !same || !peaks) {
        fprintf(stderr, "a reference transfer or a peak measurement failed\n");
        return 1;
    }
    return 0;
}

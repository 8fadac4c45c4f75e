// Downloads: the content arrives whole, or nothing of it is left behind.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractDownloads);

// Why the download cases do not apply to a side; empty where they do.
std::string NoDownloads(const Side& side) {
    if (!side.bDownloads) return "bDownloads false: GetFile hands the content over another way";
    return "";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Left(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TYPED_TEST(ContractDownloads, CutTransferIsTakenUpToTheWholeFile) {
    Contract& c = this->c;
    if (const std::string why = NoDownloads(c.side); !why.empty()) GTEST_SKIP() << why;
    if (!c.side.bResumesDownloads) {
        GTEST_SKIP() << "bResumesDownloads false: a cut transfer is handed back as it is";
    }
    const std::string content = Contract::Bytes(300000, 7);
    const std::string id = c.Put("cut.bin", c.Root(), content)->GetID();
    // Before the first byte, after it, part-way, and one byte short of the end.
    for (int64_t cut : {0, 1, 120000, 299999}) {
        c.side.CutDownloadOnce(id, cut);
        File_Media media;
        std::unique_ptr<FileInfo> entry = c.Fs().GetFile(media, id);
        media.CloseFile();
        EXPECT_EQ(entry->GetSize(), 300000) << "cut after " << cut;
        EXPECT_EQ(std::filesystem::path(media.GetFilePath()).parent_path(), c.side.WorkDir());
        EXPECT_TRUE(ReadAll(media.GetFilePath()) == content) << "cut after " << cut;
    }
}

TYPED_TEST(ContractDownloads, CutTransferThatNeverRecoversLeavesNothing) {
    Contract& c = this->c;
    if (const std::string why = NoDownloads(c.side); !why.empty()) GTEST_SKIP() << why;
    const std::string id = c.Put("lost.bin", c.Root(), Contract::Bytes(200000, 8))->GetID();
    TempDir placed;
    const std::string destination = placed / "lost.bin";
    c.side.CutDownloadForGood(id, 50000);
    bool bRaised = false;
    {
        File_Media media;
        try {
            std::unique_ptr<FileInfo> entry = c.Fs().GetFile(media, id);
            // As the engine places a download: only a file of the entry's size.
            media.CloseFile();
            if (media.TargetSize() == entry->GetSize()) media.MoveTo(destination);
        } catch (const std::exception&) {
            bRaised = true;
        }
    }
    // A side that checks its downloads never hands back a broken one.
    if (c.side.bVerifiedDownloads) {
        EXPECT_TRUE(bRaised);
    }
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(Left(c.side.WorkDir()), std::vector<std::string>{});
}

TYPED_TEST(ContractDownloads, BodyThatIsNotTheEntryIsRefused) {
    Contract& c = this->c;
    if (const std::string why = NoDownloads(c.side); !why.empty()) GTEST_SKIP() << why;
    if (!c.side.bVerifiedDownloads) {
        GTEST_SKIP() << "bVerifiedDownloads false: the caller checks what GetFile hands back";
    }
    const std::string content = Contract::Bytes(10000, 9);
    const std::string id = c.Put("checked.bin", c.Root(), content)->GetID();
    const struct {
        const char* what;
        std::string body;
    } bodies[] = {
        {"empty", ""},
        {"shorter", std::string(9999, 'w')},
        {"same size, other bytes", std::string(10000, 'w')},
        {"longer", std::string(10001, 'w')},
    };
    for (const auto& body : bodies) {
        c.side.SwapDownloadBody(id, body.body);
        if (body.body.size() == content.size() && !c.side.bVerifiesDownloadHash) {
            // Nothing tells such a body apart from the content: it comes back as it came.
            EXPECT_TRUE(c.side.Fetch(id) == body.body) << body.what;
            continue;
        }
        {
            File_Media media;
            Contract::ExpectCode(kHashMismatch, [&] { c.Fs().GetFile(media, id); });
        }
        EXPECT_EQ(Left(c.side.WorkDir()), std::vector<std::string>{}) << body.what;
    }
    // The refusals spoilt nothing: the entry still downloads whole.
    EXPECT_TRUE(c.side.Fetch(id) == content);
}

}  // namespace

#include "net/verified_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/hashes.h"
#include "base/paths.h"
#include "base/strprintf.h"
#include "fake_service.h"
#include "net/exclusive_target.h"
#include "net/file_media.h"
#include "net/http_client.h"
#include "storage/file_system.h"
#include "temp_dir.h"

namespace {

constexpr int kSize = 300000;
constexpr int kCut = 100000;

// The bytes of the fake's /blob/<n>.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
    return text;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    while (struct dirent* entry = dir ? readdir(dir.get()) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

class VerifiedDownloadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fake = std::make_unique<FakeService>("http_fake.py"); }
    static void TearDownTestSuite() { fake.reset(); }
    void SetUp() override {
        fake->ClearFaults();
        fake->ClearRequests();
        mkdir(Work().c_str(), 0700);
        folder.fd = open(Work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder.fd, 0);
        WriteTextFile(dir / "reference", Pattern(kSize));
    }

    std::string Work() const { return dir / "work"; }
    std::string TempPathOf(const std::string& piece) const {
        return Path_Join(Work(), "9_" + piece);
    }
    std::unique_ptr<VerifiedDownload> Start(File_Media& media, const std::string& id,
                                            VerifiedDownload::Expected expected) {
        return std::make_unique<VerifiedDownload>(
            media, folder.fd, id, [this](const std::string& piece) { return TempPathOf(piece); },
            std::move(expected));
    }
    VerifiedDownload::Expected Whole(const std::string& type = "MD5") {
        const std::string reference = dir / "reference";
        std::string hash;
        if (type == "MD5") hash = Get_File_MD5_Hash(reference);
        if (type == "SHA1") hash = Get_File_Sha1_Hash(reference);
        if (type == "QXOR") hash = Get_File_QXor_Hash(reference);
        if (type == "DROPBOX") hash = Get_Dropbox_Hash(reference);
        return {kSize, type, hash};
    }

    // Attempts as a driver makes them: a cut transfer resumes from what it left; the first
    // reply that comes whole ends them.
    static HttpClient Run(VerifiedDownload& download, File_Media& media) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            HttpClient client(fake->Url(StrPrintf("/blob/%d", kSize)));
            download.Attach(client);
            try {
                client.Perform();
            } catch (const HttpException&) {
                media.Update_Pos();
                continue;
            }
            download.Finish(client);
            return client;
        }
        ADD_FAILURE() << "no attempt came whole";
        return HttpClient();
    }

    static void Fault(const std::string& effect) {
        fake->AddFault(StrPrintf(R"({"path": "/blob/%d", %s})", kSize, effect.c_str()));
    }

    // The "Range" header of every request so far.
    static std::vector<std::string> Ranges() {
        std::vector<std::string> ranges;
        Json log = fake->Requests();
        for (int i = 0; i < log.GetArraySize(); ++i) {
            std::string range;
            Json headers = log[i]["headers"];
            for (int h = 0; h < headers.GetArraySize(); ++h) {
                if (headers[h][0].ToString() == "Range") range = headers[h][1].ToString();
            }
            ranges.push_back(range);
        }
        return ranges;
    }

    static std::unique_ptr<FakeService> fake;
    TempDir dir;
    AutoFD folder;
};

std::unique_ptr<FakeService> VerifiedDownloadTest::fake;

TEST_F(VerifiedDownloadTest, ACutTransferResumesAndIsCheckedInTheDriversHashType) {
    for (const char* type : {"MD5", "SHA1", "QXOR", "DROPBOX"}) {
        SCOPED_TRACE(type);
        fake->ClearRequests();
        Fault(StrPrintf(R"("drop_after": %d)", kCut));
        File_Media media;
        auto download = Start(media, "id", Whole(type));
        EXPECT_EQ(Run(*download, media).GetHttpCode(), 206);
        download->CloseVerified(10, 20, [] { ADD_FAILURE() << "forgot a good entry"; });
        EXPECT_EQ(ReadTextFile(download->GetPath()), Pattern(kSize));
        EXPECT_EQ(Ranges(), (std::vector<std::string>{"", StrPrintf("bytes=%d-", kCut)}));
    }
}

// A refusal's body goes to the response text, never into the file, which keeps what it held
// up to the mark: the next attempt continues from there.
TEST_F(VerifiedDownloadTest, ARefusalNeverReachesTheFile) {
    Fault(StrPrintf(R"("drop_after": %d)", kCut));
    Fault(R"("status": 503, "body": ")" + std::string(70000, 'x') + "\"");
    File_Media media;
    auto download = Start(media, "id", Whole());
    HttpClient refused = Run(*download, media);
    EXPECT_EQ(refused.GetHttpCode(), 503);
    EXPECT_EQ(refused.GetStringResponse(), std::string(VerifiedDownload::kErrorTextLimit, 'x'));
    struct stat held {};
    ASSERT_EQ(stat(download->GetPath().c_str(), &held), 0);
    EXPECT_EQ(held.st_size, kCut);

    EXPECT_EQ(Run(*download, media).GetHttpCode(), 206);
    download->CloseVerified(10, 20, nullptr);
    EXPECT_EQ(ReadTextFile(download->GetPath()), Pattern(kSize));
    EXPECT_EQ(Ranges().back(), StrPrintf("bytes=%d-", kCut));
}

// A whole body answered to a resumed request is written from byte 0, whatever range it
// claims: the file is never the cut part followed by the whole.
TEST_F(VerifiedDownloadTest, AReplyThatDoesNotContinueTheFileStartsItAgain) {
    const char* replies[] = {
        R"("ignore_range": true)",
        R"("ignore_range": true, "headers": {"Content-Range": "bytes 100000-299999/300000"})"};
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        Fault(StrPrintf(R"("drop_after": %d)", kCut));
        Fault(reply);
        File_Media media;
        auto download = Start(media, "id", Whole());
        EXPECT_EQ(Run(*download, media).GetHttpCode(), 200);
        download->CloseVerified(10, 20, nullptr);
        EXPECT_EQ(ReadTextFile(download->GetPath()), Pattern(kSize));
    }
}

TEST_F(VerifiedDownloadTest, AFileThatIsNotTheEntryIsRemovedAndForgotten) {
    struct Case {
        const char* name;
        VerifiedDownload::Expected expected;
    };
    const Case cases[] = {{"longer", {kSize + 1, "SHA1", ""}},
                          {"other hash", {kSize, "SHA1", std::string(40, '0')}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File_Media media;
        auto download = Start(media, "id", c.expected);
        Run(*download, media);
        int forgotten = 0;
        try {
            download->CloseVerified(10, 20, [&] { ++forgotten; });
            ADD_FAILURE() << "accepted";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), kHashMismatch);
            EXPECT_EQ(
                std::string(error.what()).rfind("id: content differs from the service's hash", 0),
                0u);
        }
        EXPECT_EQ(forgotten, 1);
        EXPECT_TRUE(Names(Work()).empty());
    }
    File_Media media;
    EXPECT_THROW(Start(media, "id", {kSize, "CRC32", "00"}), std::runtime_error);
    EXPECT_TRUE(Names(Work()).empty());
}

// Whatever the id and the driver's name for it, the file is made in the folder held open,
// under one name in it, in the form that the stop's clean-up removes.
TEST_F(VerifiedDownloadTest, TheFileIsNamedForTheCleanUpInTheHeldFolder) {
    ASSERT_EQ(rename(Work().c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(mkdir(Work().c_str(), 0700), 0);
    struct Case {
        std::string id, prefix;
    };
    const Case cases[] = {{"plain", "9_plain."},
                          {"a/../b", "9_a_.._b."},
                          {std::string("a\0b", 3), "9_a_b."},
                          {std::string(400, 'x'), "9_" + std::string(200, 'x') + "."}};
    for (const Case& c : cases) {
        File_Media media;
        auto download = Start(media, c.id, Whole());
        const std::string name = Basename(download->GetPath());
        SCOPED_TRACE(name);
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u);
        EXPECT_TRUE(IsExclusiveTargetName(name));
        EXPECT_EQ(Names(dir / "moved"), std::vector<std::string>{name});
        EXPECT_TRUE(Names(Work()).empty());
    }
    // A driver whose own part of the name is long still gets a name the folder can hold.
    File_Media media;
    VerifiedDownload download(
        media, folder.fd, "id",
        [](const std::string& piece) { return "/x/" + std::string(300, 'p') + piece; }, Whole());
    EXPECT_LE(Basename(download.GetPath()).size(), static_cast<size_t>(NAME_MAX));
    EXPECT_TRUE(IsExclusiveTargetName(Basename(download.GetPath())));
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <strings.h>

#include "base/hashes.h"
#include "base/strprintf.h"
#include "drive_fixture.h"
#include "net/file_media.h"

namespace {

constexpr int kMiB = 1048576;
constexpr const char* kMalware =
    "This file has been identified as malware or spam and cannot be downloaded.";

class DownloadTest : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        Connect();
    }

    // A file of `size` pseudo-random bytes.
    std::string NewFile(const std::string& name, int size, int seed = 1) {
        Json created = Create(
            StrPrintf(R"({"name": "%s", "size": %d, "seed": %d})", name.c_str(), size, seed));
        return created.Get("id").ToString();
    }

    // The file holds exactly the service's content of the item.
    bool HoldsContent(const std::string& path, const std::string& id) {
        Json held = Content(id);
        struct stat info {};
        return stat(path.c_str(), &info) == 0 && info.st_size == held["size"].ToInt64() &&
               strcasecmp(Get_File_MD5_Hash(path).c_str(), held["md5"].ToString().c_str()) == 0;
    }

    static size_t ThreadCount() {
        size_t count = 0;
        for ([[maybe_unused]] const auto& task :
             std::filesystem::directory_iterator("/proc/self/task")) {
            ++count;
        }
        return count;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::vector<std::string> MediaTargets() {
        std::vector<std::string> found;
        for (const Json& request : RequestsOf("GET")) {
            const std::string target = request["target"].ToString();
            if (target.find("alt=media") != std::string::npos) {
                found.push_back(target.substr(target.find('?')) + " " + Header(request, "Range"));
            }
        }
        return found;
    }

    // What GetFile of `id` raises: "<code> <text>" for a system error, else the text.
    std::string GetFileError(const std::string& id) {
        File_Media media;
        return GetFileError(id, media);
    }
    std::string GetFileError(const std::string& id, File_Media& media) {
        try {
            upDrive->GetFile(media, id);
        } catch (const std::system_error& error) {
            return std::to_string(error.code().value()) + " " + error.what();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    }

    void Fault(const std::string& id, const std::string& effect, int times = 1) {
        fake->AddFault(
            StrPrintf(R"({"method": "GET", "path": "/drive/v3/files/%s", "times": %d, %s})",
                      id.c_str(), times, effect.c_str()));
    }
};

TEST_F(DownloadTest, WritesTheContentIntoAFileOfItsOwnWithTheEntryTimes) {
    const std::string id = NewFile("plain.bin", 300000);
    File_Media media;
    std::unique_ptr<FileInfo> entry = upDrive->GetFile(media, id);
    EXPECT_EQ(entry->GetID(), id);
    const std::string path = media.GetFilePath();
    EXPECT_EQ(path.rfind(upDrive->GetTempPath(id) + ".", 0), 0u) << path;
    EXPECT_TRUE(HoldsContent(path, id));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, entry->GetModifiedTime());
    EXPECT_EQ(media.Get_Size(), 300000);
    EXPECT_EQ(MediaTargets(), std::vector<std::string>{"?alt=media&acknowledgeAbuse=false "});

    // The medium places the file; nothing is left in the working folder.
    const std::string placed = dir / "placed.bin";
    media.MoveTo(placed);
    EXPECT_TRUE(HoldsContent(placed, id));
    unlink(placed.c_str());
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DownloadTest, EntriesWithoutMedia) {
    // Trashed: code 2, no request, no file.
    const std::string trashed = NewFile("trashed", 10);
    fake->Control("drive/trash", R"({"id": ")" + trashed + "\"}");
    fake->ClearRequests();
    {
        EXPECT_EQ(GetFileError(trashed).rfind("2 " + trashed + " is deleted. ", 0), 0u);
        EXPECT_TRUE(WorkFiles().empty());
        EXPECT_TRUE(MediaTargets().empty());
    }
    // Empty file: an empty file with the entry's times, no media request.
    const std::string empty =
        Create(R"({"name": "empty", "content": "", "modifiedTime": "2024-05-01T10:00:00Z"})")
            .Get("id")
            .ToString();
    {
        File_Media media;
        upDrive->GetFile(media, empty);
        struct stat info {};
        ASSERT_EQ(stat(media.GetFilePath().c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 0);
        EXPECT_EQ(info.st_mtime, 1714557600);
        EXPECT_TRUE(MediaTargets().empty());
    }
    // A Google document is exported although its size reads as 0.
    const std::string document =
        Create(R"({"name": "notes", "type": "document"})").Get("id").ToString();
    {
        File_Media media;
        std::unique_ptr<FileInfo> entry = upDrive->GetFile(media, document);
        EXPECT_EQ(entry->GetName(), "notes.docx");
        EXPECT_EQ(
            Read(media.GetFilePath()),
            "export of " + document +
                " as application/vnd.openxmlformats-officedocument.wordprocessingml.document\n");
    }
    // A refused export raises at once, even with abuse acknowledged.
    upDrive->bAcknowledgeAbuse = true;
    fake->ClearRequests();
    fake->AddFault(StrPrintf(R"({"path": "/drive/v3/files/%s/export", "status": 403,
                                 "body": {"error": {"errors": [{"domain": "global",
                                 "reason": "x", "message": "%s"}]}}})",
                             document.c_str(), kMalware));
    EXPECT_EQ(GetFileError(document), kMalware);
    EXPECT_EQ(RequestsOf("GET").size(), 1u);
}

TEST_F(DownloadTest, CutTransfersResume) {
    // Cut within the first of the hasher's buffers, and after several were handed to it.
    const struct { int size, cut; } cases[] = {{100000, 1000}, {3 * kMiB, 2 * kMiB + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("cut after " + std::to_string(c.cut));
        const std::string id = NewFile("cut.bin", c.size);
        upDrive->GetFileInfo(id);  // listed: the download asks for media only
        fake->ClearRequests();
        {
            Fault(id, StrPrintf(R"("drop_after": %d)", c.cut));
            File_Media media;
            upDrive->GetFile(media, id);
            EXPECT_TRUE(HoldsContent(media.GetFilePath(), id));
            EXPECT_EQ(MediaTargets(),
                      (std::vector<std::string>{
                          "?alt=media&acknowledgeAbuse=false ",
                          StrPrintf("?alt=media&acknowledgeAbuse=false bytes=%d-", c.cut)}));
        }
        // A server that ignores the Range answers 200 with the whole file: the file (and its
        // hash) is that body alone, not the cut part followed by it.
        {
            Fault(id, StrPrintf(R"("drop_after": %d)", c.cut));
            Fault(id, R"("ignore_range": true)");
            File_Media media;
            upDrive->GetFile(media, id);
            EXPECT_TRUE(HoldsContent(media.GetFilePath(), id));
        }
    }
}

// The receiving thread fails while the hasher still holds buffers: the failure is raised,
// and neither the file nor the hashing thread outlives the call.
TEST_F(DownloadTest, ACutThatNeverRecoversLeavesNoFileAndNoThread) {
    const std::string id = NewFile("large.bin", 16 * kMiB);
    upDrive->GetFileInfo(id);
    const size_t threads = ThreadCount();
    Fault(id, StrPrintf(R"("drop_after": %d)", 9 * kMiB));
    Fault(id, R"("status": 500, "body": {"detail": "none"})");
    EXPECT_EQ(GetFileError(id), "Download file failed. 500");
    EXPECT_TRUE(WorkFiles().empty());
    // A joined thread may linger in /proc for a moment after its join.
    for (int i = 0; i < 1000 && ThreadCount() != threads; ++i) usleep(10000);
    EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(DownloadTest, ABodyThatIsNotTheEntryIsNeverHandedBack) {
    const std::string id = NewFile("checked.bin", 5000);
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {{"short", std::string(4000, 'x')},
                          {"same length", std::string(5000, 'x')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upDrive->GetFileInfo(id);
        Fault(id, StrPrintf(R"("status": 200, "body": "%s")", c.body.c_str()));
        // Nothing is left behind while the caller still holds its medium.
        File_Media media;
        EXPECT_EQ(GetFileError(id, media).substr(0, 3), "74 ");
        EXPECT_TRUE(WorkFiles().empty());
        // The next download reads the entry afresh, and succeeds.
        fake->ClearRequests();
        File_Media again;
        upDrive->GetFile(again, id);
        EXPECT_TRUE(HoldsContent(again.GetFilePath(), id));
        EXPECT_EQ(RequestsOf("GET")[0]["target"].ToString().find("alt=media"), std::string::npos);
    }
}

TEST_F(DownloadTest, AnEntryEditedAfterItWasListed) {
    const std::string id = NewFile("edited.bin", 5000);
    upDrive->GetFileInfo(id);
    fake->Control("drive/edit", StrPrintf(R"({"id": "%s", "size": 5000, "seed": 9})", id.c_str()));
    EXPECT_EQ(GetFileError(id).substr(0, 3), "11 ");
    File_Media media;
    upDrive->GetFile(media, id);
    EXPECT_TRUE(HoldsContent(media.GetFilePath(), id));
}

TEST_F(DownloadTest, OverlappingDownloadsOfOneIdKeepTheirOwnFiles) {
    const std::string id = NewFile("twice.bin", 200000);
    upDrive->GetFileInfo(id);
    Fault(id, R"("stall_after": 1000, "stall": 1)");
    File_Media first;
    File_Media second;
    auto slow = std::async(std::launch::async, [&] { upDrive->GetFile(first, id); });
    usleep(200000);
    upDrive->GetFile(second, id);
    slow.get();
    EXPECT_NE(first.GetFilePath(), second.GetFilePath());
    EXPECT_TRUE(HoldsContent(first.GetFilePath(), id));
    EXPECT_TRUE(HoldsContent(second.GetFilePath(), id));
}

TEST_F(DownloadTest, ALinkAtThePredictableNameIsNotFollowed) {
    const std::string id = NewFile("linked.bin", 1000);
    TempDir elsewhere;
    const std::string victim = elsewhere / "victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), upDrive->GetTempPath(id).c_str()), 0);
    File_Media media;
    upDrive->GetFile(media, id);
    EXPECT_EQ(Read(victim), "keep");
    struct stat info {};
    EXPECT_EQ(lstat(upDrive->GetTempPath(id).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(HoldsContent(media.GetFilePath(), id));
}

TEST_F(DownloadTest, MalwareRefusal) {
    const std::string id = NewFile("abusive.bin", 3000);
    fake->Control("drive/abuse", R"({"id": ")" + id + "\"}");
    EXPECT_EQ(GetFileError(id), kMalware);
    upDrive->bAcknowledgeAbuse = true;
    fake->ClearRequests();
    {
        File_Media media;
        upDrive->GetFile(media, id);
        EXPECT_TRUE(HoldsContent(media.GetFilePath(), id));
        EXPECT_EQ(MediaTargets(), (std::vector<std::string>{"?alt=media&acknowledgeAbuse=false ",
                                                            "?alt=media&acknowledgeAbuse=true "}));
    }
    // A refusal of the acknowledged request is raised.
    fake->AddFault(StrPrintf(R"({"method": "GET", "path": "/drive/v3/files/%s", "times": 2,
                                 "status": 403, "body": {"error": {"errors": [{"domain":
                                 "global", "reason": "x", "message": "%s"}]}}})",
                             id.c_str(), kMalware));
    File_Media media;
    EXPECT_THROW(upDrive->GetFile(media, id), std::runtime_error);
}

TEST_F(DownloadTest, RefusalWithoutAnErrorObjectNamesTheStatus) {
    const std::string id = NewFile("broken.bin", 3000);
    upDrive->GetFileInfo(id);
    Fault(id, R"("status": 500, "body": {"detail": "none"})");
    EXPECT_EQ(GetFileError(id), "Download file failed. 500");
}

}  // namespace

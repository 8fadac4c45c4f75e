/*
 * Uploads local files through PutFile and UpdateFile and checks the exact series of requests that
 * results. An upload opens a session with a POST for a new file or a PATCH for an existing one,
 * then sends its content by PUT; after a failure an empty PUT asks the session how much it holds.
 * The fake is told beforehand which PUTs to refuse or cut short, and the tests read the ranges,
 * the logged waits and the stored MD5 to see how the driver recovered.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/hashes.h"
#include "base/timetext.h"
#include "drive_fixture.h"
#include "log_capture.h"
#include "marked_sparse_file.h"
#include "net/file_media.h"

namespace {

// 64 * 1024 * 1024 bytes. The expected ranges below spell the number out, so they have to change
// with it.
constexpr int64_t kChunk = 67108864;

class UploadTest : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        Connect();
        // Connecting may have left requests in the log; the tests count from the session's
        // opening.
        fake->ClearRequests();
    }

    std::string WriteLocal(const std::string& name, int64_t size) {
        return WriteMarkedSparseFile(local / name, size);
    }

    // Creates a file on the service for UpdateFile to overwrite; its content "old" differs from
    // what the tests upload.
    std::string FileId(const std::string& name) {
        Json created = Create(R"({"name": ")" + name + R"(", "content": "old"})");
        return created.Get("id").ToString();
    }

    // The Content-Range and Content-Length of every chunk request, in order.
    std::vector<std::string> ChunkHeaders() {
        std::vector<std::string> found;
        for (const Json& request : RequestsOf("PUT")) {
            found.push_back(Header(request, "Content-Range") + " " +
                            Header(request, "Content-Length"));
        }
        return found;
    }

    // The seconds of every retry wait the driver logged ("Waitting <message> <seconds>").
    static std::vector<int> Waits(const std::string& log) {
        std::vector<int> found;
        size_t at = 0;
        while ((at = log.find("\tWaitting ", at)) != std::string::npos) {
            const size_t end = log.find('\n', at);
            // The message may hold spaces itself, so the number is taken from after the line's
            // last space: "Waitting Backend Error 4" gives 4. On a last line without a newline,
            // end is npos; the number is still cut out and the next search ends the loop.
            const size_t space = log.rfind(' ', end);
            found.push_back(std::stoi(log.substr(space + 1, end - space - 1)));
            at = end;
        }
        return found;
    }

    // Hex digests of the same content may differ in letter case.
    static bool SameMd5(const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) == 0;
    }

    TempDir local;
};

TEST_F(UploadTest, SendsChunksOf64MiBAndTheServiceHoldsTheFile) {
    struct Case {
        int64_t size;
        std::vector<std::string> chunks;
    };
    // Range ends are inclusive: 0-67108863 is a full chunk of 67108864 bytes, and
    // 67108864-67108864 is the one byte after it. A file of exactly one chunk gets no empty second
    // request, while an empty file still needs one request, written with "*" because it has no
    // first or last byte.
    const Case cases[] = {
        {0, {"bytes */0 0"}},
        {kChunk, {"bytes 0-67108863/67108864 67108864"}},
        {kChunk + 1, {"bytes 0-67108863/67108865 67108864", "bytes 67108864-67108864/67108865 1"}},
    };
    for (const Case& c : cases) {
        for (bool bNew : {true, false}) {
            SCOPED_TRACE(std::to_string(c.size) + (bNew ? " new" : " new content"));
            const std::string name = "f" + std::to_string(c.size) + (bNew ? "n" : "u");
            const std::string path = WriteLocal(name, c.size);
            const std::string existing = bNew ? "" : FileId(name);
            // Cleared after FileId, so that creating the old file cannot count as part of the
            // upload.
            fake->ClearRequests();
            File_Media media(path, File_Media::Read);
            std::unique_ptr<FileInfo> entry =
                bNew ? upDrive->PutFile(media, name, "root") : upDrive->UpdateFile(media, existing);
            EXPECT_EQ(ChunkHeaders(), c.chunks);
            // Only the method of the opening request tells a new file from new content; the chunks
            // are the same for both.
            const std::vector<Json> opened = RequestsOf(bNew ? "POST" : "PATCH");
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(Header(opened[0], "X-Upload-Content-Length"), std::to_string(c.size));
            EXPECT_EQ(entry->GetSize(), c.size);
            EXPECT_EQ(entry->GetName(), name);
            if (!bNew) {
                EXPECT_EQ(entry->GetID(), existing);
            }
            // The entry takes the local file's time, not the time of the upload.
            EXPECT_EQ(entry->GetModifiedTime(), media.GetModifiedTime());
            Json held = Content(entry->GetID());
            EXPECT_EQ(held["size"].ToInt64(), c.size);
            EXPECT_TRUE(SameMd5(held["md5"].ToString(), Get_File_MD5_Hash(path)));
            EXPECT_TRUE(SameMd5(entry->GetHashValue("MD5"), Get_File_MD5_Hash(path)));

            // The written entry is what later reads see, without asking.
            fake->ClearRequests();
            EXPECT_EQ(upDrive->GetFileInfo(entry->GetID())->GetSize(), c.size);
            EXPECT_TRUE(DriveRequests().empty());
        }
    }
}

TEST_F(UploadTest, SendsTheNewFileMetadata) {
    const std::string path = WriteLocal("meta", 10);
    const std::string folder = CreateFolder("dest");
    fake->ClearRequests();
    File_Media media(path, File_Media::Read);
    upDrive->PutFile(media, "it's.txt", folder);
    const std::vector<Json> opened = RequestsOf("POST");
    ASSERT_EQ(opened.size(), 1u);
    Json metadata = Json::ParseString(opened[0]["body"].ToString());
    // Comparing the whole text also pins the order of the fields and fails on an extra one.
    // Parsing first evens out the spacing.
    EXPECT_EQ(metadata.ToJsonString(false), R"({ "name": "it's.txt", "modifiedTime": ")" +
                                                TimeToString(media.GetModifiedTime()) +
                                                R"(", "parents": [ ")" + folder + R"(" ] })");
    EXPECT_EQ(Header(opened[0], "Content-Type"), "application/json; charset=UTF-8");
}

// Two failures then progress give the next chunk its five retries again.
TEST_F(UploadTest, ProgressResetsTheRetryCount) {
    const std::string path = WriteLocal("retry", kChunk + 1);
    LogCapture log;
    // The entries apply in turn, and the one without a status lets two PUTs through. Chunk one and
    // a state query fail, a query and chunk one pass, then chunk two and four queries fail, and a
    // last query and chunk two finish the upload.
    fake->AddFault(R"([{"method": "PUT", "status": 503, "times": 2},
                       {"method": "PUT", "times": 2},
                       {"method": "PUT", "status": 503, "times": 5}])");
    File_Media media(path, File_Media::Read);
    std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "retry", "root");
    // The wait doubles with each failure in a row. It falls back to 1 after the first chunk is
    // accepted; without that reset the second run would begin at 4 and run out of retries.
    EXPECT_EQ(Waits(log.Text()), (std::vector<int>{1, 2, 1, 2, 4, 8, 16}));
    EXPECT_TRUE(SameMd5(Content(entry->GetID())["md5"].ToString(), Get_File_MD5_Hash(path)));
    // After a failure the session is asked its state before anything is sent again.
    const std::vector<std::string> chunks = ChunkHeaders();
    // Seven refused PUTs, the two let through between them and the two that finish make 11. The
    // assertion stops the test before the indexes below could run past the end.
    ASSERT_EQ(chunks.size(), 11u);
    EXPECT_EQ(chunks[0], "bytes 0-67108863/67108865 67108864");
    EXPECT_EQ(chunks[1], "bytes */67108865 0");
    EXPECT_EQ(chunks[2], "bytes */67108865 0");
    EXPECT_EQ(chunks[3], "bytes 0-67108863/67108865 67108864");
    EXPECT_EQ(chunks[4], "bytes 67108864-67108864/67108865 1");
    EXPECT_EQ(chunks[9], "bytes */67108865 0");
    EXPECT_EQ(chunks[10], "bytes 67108864-67108864/67108865 1");
}

TEST_F(UploadTest, SixthFailureIsRaisedAfterWaitsOf1To16Seconds) {
    const std::string path = WriteLocal("fails", 10);
    LogCapture log;
    // A count of -1 keeps the fault in force for every PUT, state queries included, so no retry
    // can make progress.
    fake->Control("drive/fault", R"({"reason": "backendError", "method": "PUT", "times": -1})");
    File_Media media(path, File_Media::Read);
    try {
        upDrive->PutFile(media, "fails", "root");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Backend Error");
    }
    EXPECT_EQ(Waits(log.Text()), (std::vector<int>{1, 2, 4, 8, 16}));
    // The first try and five retries; the sixth failure is raised without a further wait.
    EXPECT_EQ(RequestsOf("PUT").size(), 6u);
}

TEST_F(UploadTest, AbortDuringAWaitEndsAtOnce) {
    const std::string path = WriteLocal("abort", 10);
    File_Media media(path, File_Media::Read);
    LogCapture log;
    // Set during the first wait after the refused chunk (the limiter sleeps before sends).
    clock.SetSleepHook([&media](std::chrono::nanoseconds) {
        if (fake->Requests().GetArraySize() >= 2) media.SetAbort();
    });
    fake->AddFault(R"({"method": "PUT", "status": 503, "times": -1})");
    try {
        upDrive->PutFile(media, "abort", "root");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "upload is aborted.");
    }
    // One wait and one PUT: the abort is noticed before the next request goes out, not after the
    // remaining retries.
    EXPECT_EQ(Waits(log.Text()), std::vector<int>{1});
    EXPECT_EQ(RequestsOf("PUT").size(), 1u);
}

// A 201 has to count as finished just like a 200. Taken for anything else, it could lead to
// another PUT or a second file of the same name.
TEST_F(UploadTest, FinishedWith201LeavesOneFile) {
    fake->Control("drive/upload", R"({"final_status": 201})");
    const std::string path = WriteLocal("created", 100);
    File_Media media(path, File_Media::Read);
    std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "created", "root");
    EXPECT_EQ(entry->GetSize(), 100);
    Json tree = fake->Control("drive/tree");
    int named = 0;
    for (int i = 0; i < tree.GetArraySize(); ++i) named += tree[i]["name"].ToString() == "created";
    EXPECT_EQ(named, 1);
    EXPECT_EQ(RequestsOf("PUT").size(), 1u);
}

// The service's own account of what it holds decides where the next chunk starts.
TEST_F(UploadTest, ResumesFromWhatTheServiceHolds) {
    // Far below one chunk, so without interference the whole file goes out in a single PUT.
    const std::string path = WriteLocal("partial", 5000);
    {
        // The service keeps 1000 of the 5000 bytes sent, so the next range starts at 1000 and
        // carries the other 4000, although the driver had sent them already.
        fake->Control("drive/upload", R"({"keep": 1000})");
        File_Media media(path, File_Media::Read);
        std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "kept", "root");
        EXPECT_EQ(ChunkHeaders(), (std::vector<std::string>{"bytes 0-4999/5000 5000",
                                                            "bytes 1000-4999/5000 4000"}));
        EXPECT_TRUE(SameMd5(Content(entry->GetID())["md5"].ToString(), Get_File_MD5_Hash(path)));
    }
    fake->ClearRequests();
    {
        // The refused chunk left nothing behind: the state query finds no bytes held, and the
        // upload starts again from 0.
        fake->AddFault(R"({"method": "PUT", "status": 503, "times": 1})");
        File_Media media(path, File_Media::Read);
        std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "unavailable", "root");
        EXPECT_EQ(ChunkHeaders(),
                  (std::vector<std::string>{"bytes 0-4999/5000 5000", "bytes */5000 0",
                                            "bytes 0-4999/5000 5000"}));
        EXPECT_TRUE(SameMd5(Content(entry->GetID())["md5"].ToString(), Get_File_MD5_Hash(path)));
    }
}

TEST_F(UploadTest, GoneSessionFailsTheUpload) {
    const std::string path = WriteLocal("gone", 10);
    RecordSleeps();
    // The first PUT passes but leaves 4 of the 10 bytes held, the second meets the 503, and the
    // state query after the wait finds the session gone. That 404 ends the upload at the third
    // PUT, although retries are left.
    fake->Control("drive/upload", R"({"keep": 4})");
    fake->AddFault(R"([{"method": "PUT", "times": 1}, {"method": "PUT", "status": 503}])");
    File_Media media(path, File_Media::Read);
    // The first chunk leaves 4 bytes held; the session then expires before the state query.
    clock.SetSleepHook(
        [](std::chrono::nanoseconds) { fake->Control("drive/upload", R"({"expire": true})"); });
    EXPECT_THROW(upDrive->PutFile(media, "gone", "root"), std::runtime_error);
    EXPECT_EQ(RequestsOf("PUT").size(), 3u);  // chunk, failed chunk, state query (404)
}

TEST_F(UploadTest, RefusedSessionRaisesTheServiceMessage) {
    const std::string path = WriteLocal("refused", 10);
    File_Media media(path, File_Media::Read);
    try {
        upDrive->PutFile(media, "refused", "missing-folder");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File not found: missing-folder.");
    }
    // Leaves 5 bytes free, too few for the 10-byte file, so opening the session is refused.
    SetAccount(R"({"limit": "1000", "usage": "995"})");
    try {
        upDrive->PutFile(media, "big", "root");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), kNoSpace);
        // std::system_error adds the error code's own text to what(), so only the beginning is
        // compared.
        EXPECT_EQ(std::string(error.what())
                      .rfind("not enough space: The user's Drive storage "
                             "quota has been exceeded.",
                             0),
                  0u);
    }
}

}  // namespace

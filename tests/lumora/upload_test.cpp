/*
 * Drives whole uploads against the fake device and checks from its request log how a file is cut
 * up, retried and finished. Upload reads a File_Media, sends its bytes as append_upload_session
 * requests of at most 64 MiB, then ends with a finish_upload_session that carries the total
 * offset. Appends that fail are tried again after growing waits, while an error of the finish ends
 * the upload. Faults go into the fake before Upload; waits are counted on a FakeClock, and Appends
 * and FinishOffset read the log afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/hashes.h"
#include "base/json.h"
#include "driver_fixture.h"
#include "net/file_media.h"
#include "support/fake_clock.h"
#include "support/marked_sparse_file.h"
#include "support/sleep_recorder.h"

namespace {

constexpr int64_t kChunk = 67108864;

class LumoraUploadTest : public LumoraDriverTest {
  protected:
    struct Append {
        std::string offset;
        std::string closed;
        size_t bytes;
    };

    // Lists the appends in the order sent, failed tries included, as the log holds requests
    // whatever their result. RequestBody takes the index in the whole log, so `i` cannot be
    // swapped for the position in `found`.
    std::vector<Append> Appends() {
        std::vector<Append> found;
        Json requests = fake->Requests();
        for (int i = 0; i < requests.GetArraySize(); ++i) {
            auto query = Query(requests[i]);
            if (query["act"] != "append_upload_session") continue;
            found.push_back({query["offset"], query["closed"], fake->RequestBody(i).size()});
        }
        return found;
    }

    // The offset of the last finish, which must equal the file's size; "" when none was sent,
    // which matches no size.
    std::string FinishOffset() {
        std::vector<Json> finishes = Sent("finish_upload_session");
        if (finishes.empty()) return "";
        Json values = Json::ParseString(Query(finishes.back())["request_values"]);
        return std::to_string(values.Get("cursor").Get("offset").ToInt64());
    }

    // A new file `name` in the top folder.
    static Json Commit(const std::string& name) {
        Json commit;
        commit.AddObject("type", Json("add"));
        commit.AddObject("parent", Json("1"));
        commit.AddObject("auto_rename", Json(false));
        commit.AddObject("name", Json(name));
        commit.AddObject("modifiedtime", Json(1700000000L));
        return commit;
    }

    // A transfer failure of the append at `offset`, `times` times: the device takes nothing.
    void FailAppendAt(int64_t offset, int times) {
        // A `times` of -1 fails each try without end.
        fake->AddFault(R"({"query": {"act": "append_upload_session", "offset": ")" +
                       std::to_string(offset) + R"("}, "times": )" + std::to_string(times) +
                       R"(, "status": 502, "body": "bad gateway"})");
    }
};

TEST_F(LumoraUploadTest, ChunksAtTheirBoundaries) {
    auto driver = MakeDriver();
    struct Case {
        int64_t size;
        std::vector<std::string> offsets;
        std::vector<std::string> closed;
    };
    // An empty file sends no append and goes straight to a finish at offset 0. Exactly one chunk
    // closes with its single append, with no empty one after it; one byte more makes a second
    // append at 67108864, and closed is 1 on that one alone.
    for (const Case& c : {Case{0, {}, {}}, Case{kChunk, {"0"}, {"1"}},
                          Case{kChunk + 1, {"0", "67108864"}, {"0", "1"}}}) {
        const std::string path = WriteMarkedSparseFile(dir / "big", c.size);
        fake->ClearRequests();
        File_Media media(path, File_Media::Read);
        std::unique_ptr<FileInfo> stored =
            driver->Upload(media, Commit("size" + std::to_string(c.size)));
        std::vector<std::string> offsets, closed;
        for (const Append& a : Appends()) {
            offsets.push_back(a.offset);
            closed.push_back(a.closed);
        }
        EXPECT_EQ(offsets, c.offsets) << c.size;
        EXPECT_EQ(closed, c.closed) << c.size;
        EXPECT_EQ(FinishOffset(), std::to_string(c.size));
        EXPECT_EQ(stored->GetSize(), c.size);
        EXPECT_EQ(stored->GetHashValue("MD5"), Get_File_MD5_Hash(path)) << c.size;
    }
}

TEST_F(LumoraUploadTest, AFailedChunkIsSentAgainFromItsFirstByte) {
    FakeClock clock;
    auto driver = MakeDriver();
    const std::string path = WriteMarkedSparseFile(dir / "big", 2 * kChunk + 1);
    FailAppendAt(kChunk, 2);
    FailAppendAt(2 * kChunk, 1);
    // A "success" false of an append is waited out like a transfer failure.
    fake->AddFault(R"({"query": {"act": "append_upload_session", "offset": "0"},
                       "status": 200, "body": {"success": false, "error_code": 5016}})");
    SleepRecorder waits;
    waits.Start(clock, *fake);
    File_Media media(path, File_Media::Read);
    std::unique_ptr<FileInfo> stored = driver->Upload(media, Commit("big"));
    EXPECT_EQ(stored->GetHashValue("MD5"), Get_File_MD5_Hash(path));
    // The count starts again after each chunk that went through.
    EXPECT_EQ(waits.Waits(), (std::vector<long>{1, 1, 2, 1}));
    std::vector<std::string> offsets;
    for (const Append& a : Appends()) {
        offsets.push_back(a.offset);
        const size_t expected = a.offset == std::to_string(2 * kChunk) ? 1 : kChunk;
        EXPECT_EQ(a.bytes, expected) << a.offset;
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "0", "67108864", "67108864", "67108864",
                                                 "134217728", "134217728"}));
}

TEST_F(LumoraUploadTest, SixTriesThenTheLastFailure) {
    FakeClock clock;
    auto driver = MakeDriver();
    WriteTextFile(dir / "small", "abc");
    FailAppendAt(0, -1);
    SleepRecorder waits;
    waits.Start(clock, *fake);
    File_Media media(dir / "small", File_Media::Read);
    EXPECT_THROW(driver->Upload(media, Commit("small")), std::runtime_error);
    // Five waits lie between six tries; the sixth failure is thrown without a further wait.
    EXPECT_EQ(waits.Waits(), (std::vector<long>{1, 2, 4, 8, 16}));
    EXPECT_EQ(Appends().size(), 6u);
    EXPECT_TRUE(Sent("finish_upload_session").empty());
}

TEST_F(LumoraUploadTest, AServiceErrorOfTheFinishIsNotRetried) {
    FakeClock clock;
    auto driver = MakeDriver();
    WriteTextFile(dir / "small", "abc");
    Answer("finish_upload_session",
           R"j({"success": false, "error_code": 5009, "error_msg": "add file fail! (-17)"})j");
    File_Media media(dir / "small", File_Media::Read);
    EXPECT_THROW(driver->Upload(media, Commit("small")), LumoraException);
    Answer("finish_upload_session", R"({"success": false, "error_code": 5008})");
    // The first upload read the media to its end, so the second has to go back to the first byte.
    media.Set_Pos(0);
    try {
        driver->Upload(media, Commit("small"));
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // The -17 in the first reply is mere text and ends as a LumoraException; this 17 comes
        // from code 5008 alone.
        EXPECT_EQ(e.code().value(), 17);
    }
    EXPECT_EQ(Sent("finish_upload_session").size(), 2u);
    EXPECT_EQ(clock.SleepCount(), 0);
}

TEST_F(LumoraUploadTest, AnAbortEndsTheWaitWithinAStep) {
    FakeClock clock;
    auto driver = MakeDriver();
    WriteTextFile(dir / "small", "abc");
    FailAppendAt(0, -1);
    File_Media media(dir / "small", File_Media::Read);
    // The second failure waits 2 s; the abort comes during its first second.
    int sleeps = 0;
    // A wait is slept in one-second steps: sleep 1 is the whole first wait, sleep 2 the first half
    // of the 2 s wait. The abort set there must prevent a third sleep and a third append.
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (++sleeps == 2) media.SetAbort();
    });
    try {
        driver->Upload(media, Commit("small"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "upload is aborted.");
    }
    EXPECT_EQ(clock.SleepCount(), 2);
    EXPECT_EQ(Appends().size(), 2u);
}

}  // namespace

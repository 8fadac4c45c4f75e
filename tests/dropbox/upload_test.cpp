#include <gtest/gtest.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/hashes.h"
#include "base/strprintf.h"
#include "driver_test.h"
#include "marked_sparse_file.h"
#include "net/file_media.h"
#include "sleep_recorder.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kPiece = 64 * kMiB;
constexpr const char* kContent = "/content/2/files/";

class UploadTest : public DropboxDriverTest {
  protected:
    void SetUp() override {
        DropboxDriverTest::SetUp();
        Connect();
    }
    void TearDown() override { clock.SetSleepHook(nullptr); }

    std::string WriteLocal(const std::string& name, int64_t size) {
        return WriteMarkedSparseFile(local / name, size);
    }

    // The upload requests as "<route> <offset> <body bytes>", the offset "-" where the
    // argument has none.
    std::vector<std::string> Sent() {
        std::vector<std::string> found;
        Json log = fake->Requests();
        for (int i = 0; i < log.GetArraySize(); ++i) {
            const std::string path = log[i]["path"].ToString();
            if (path.rfind(kContent, 0) != 0) continue;
            Json arg = Json::ParseString(Header(log[i], "Dropbox-API-Arg"));
            const Json offset = arg["cursor"]["offset"];
            found.push_back(path.substr(strlen(kContent)) + " " +
                            (offset ? std::to_string(offset.ToInt64()) : "-") + " " +
                            std::to_string(log[i]["body_size"].ToInt64()));
        }
        return found;
    }

    // The service holds exactly the local file at `path`.
    bool Holds(const std::string& path, const std::string& local) {
        Json held = fake->Control("dropbox/content", StrPrintf(R"({"path": "%s"})", path.c_str()));
        return held && strcasecmp(held.Get("content_hash").ToString().c_str(),
                                  Get_Dropbox_Hash(local).c_str()) == 0;
    }

    // The limiter spaces write calls a second apart: with that second passed, the sleeps
    // that follow are the upload's own.
    std::unique_ptr<FileInfo> Put(const std::string& local, const std::string& name,
                                  const std::string& parent = "/up") {
        Advance(std::chrono::seconds(2));
        fake->ClearRequests();
        File_Media media(local, File_Media::Read);
        return upDrive->PutFile(media, name, parent);
    }

    void FailRoute(const std::string& route, const std::string& effect, int times = 1) {
        fake->AddFault(StrPrintf(R"({"path": "%s%s", "times": %d, %s})", kContent, route.c_str(),
                                 times, effect.c_str()));
    }

    TempDir local;
};

std::string At(const char* route, int64_t offset, int64_t bytes) {
    return StrPrintf("%s %s %ld", route, offset < 0 ? "-" : std::to_string(offset).c_str(),
                     static_cast<long>(bytes));
}

TEST_F(UploadTest, RequestsCoverTheFileAndTheServiceHoldsIt) {
    struct Case {
        int64_t size;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {0, {At("upload", -1, 0)}},
        {kPiece, {At("upload", -1, kPiece)}},
        {kPiece + 1,
         {At("upload_session/start", -1, kPiece), At("upload_session/finish", kPiece, 1)}},
        {2 * kPiece,
         {At("upload_session/start", -1, kPiece), At("upload_session/finish", kPiece, kPiece)}},
        {200 * kMiB,
         {At("upload_session/start", -1, kPiece), At("upload_session/append_v2", kPiece, kPiece),
          At("upload_session/append_v2", 2 * kPiece, kPiece),
          At("upload_session/finish", 3 * kPiece, 8 * kMiB)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = StrPrintf("f%ld.bin", static_cast<long>(c.size));
        const std::string file = WriteLocal(name, c.size);
        std::unique_ptr<FileInfo> stored = Put(file, name);
        EXPECT_EQ(stored->GetID(), "/up/" + name);
        EXPECT_EQ(stored->GetSize(), c.size);
        EXPECT_EQ(stored->GetHashValue("DROPBOX"), Get_Dropbox_Hash(file));
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_TRUE(Holds("/up/" + name, file));
    }
}

TEST_F(UploadTest, HeadersAsSent) {
    const std::string file = WriteLocal("t.bin", kPiece + 1);
    // 2021-03-04T05:06:07Z
    const timeval times[2] = {{1614834367, 0}, {1614834367, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);
    std::unique_ptr<FileInfo> stored = Put(file, "T.bin", "/Up");
    EXPECT_EQ(stored->GetModifiedTime(), 1614834367);
    const Json log = fake->Requests();
    ASSERT_EQ(log.GetArraySize(), 2);
    EXPECT_EQ(Header(log[0], "Dropbox-API-Arg"), "{ }");
    EXPECT_EQ(Header(log[1], "Dropbox-API-Arg"),
              R"({ "cursor": { "session_id": ")" +
                  Json::ParseString(Header(log[1], "Dropbox-API-Arg"))
                      .Get("cursor")
                      .Get("session_id")
                      .ToString() +
                  R"(", "offset": 67108864 }, "commit": { "path": "\/Up\/T.bin", "mode": "add", )"
                  R"("autorename": false, "strict_conflict": true, )"
                  R"("client_modified": "2021-03-04T05:06:07Z" } })");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(log[i]["method"].ToString(), "POST");
        EXPECT_EQ(Header(log[i], "Content-Type"), "application/octet-stream");
        EXPECT_EQ(Header(log[i], "Content-Length"), i == 0 ? "67108864" : "1");
    }

    File_Media media(file, File_Media::Read);
    upDrive->UpdateFile(media, "/up/t.bin");
    const Json update = fake->Requests();
    EXPECT_NE(
        Header(update[update.GetArraySize() - 1], "Dropbox-API-Arg").find(R"("mode": "overwrite")"),
        std::string::npos);
}

TEST_F(UploadTest, ATakenNameIsCode17AndStaysAsItWas) {
    fake->Control("dropbox/create", R"({"path": "/up/small.txt", "content": "old"})");
    fake->Control("dropbox/create", R"({"path": "/up/large.bin", "content": "old"})");
    for (const auto& [name, size] :
         {std::pair<std::string, int64_t>{"SMALL.txt", 10}, {"large.bin", kPiece + 1}}) {
        SCOPED_TRACE(name);
        const std::string file = WriteLocal(name, size);
        EXPECT_EQ(
            ErrorOf([&] { Put(file, name); }).rfind("system_error 17: path/conflict/file/", 0), 0u);
        Json held =
            fake->Control("dropbox/content", StrPrintf(R"({"path": "/up/%s"})", name.c_str()));
        EXPECT_EQ(held.Get("size").ToInt(), 3);
    }
    // Overwriting is what UpdateFile asks for.
    const std::string file = WriteLocal("new.txt", 10);
    File_Media media(file, File_Media::Read);
    EXPECT_EQ(upDrive->UpdateFile(media, "/up/small.txt")->GetSize(), 10);
    EXPECT_TRUE(Holds("/up/small.txt", file));
}

TEST_F(UploadTest, AnAppendKeptWithoutItsReplyGoesOnWhereTheSessionStands) {
    const std::string file = WriteLocal("kept.bin", 2 * kPiece + 1);
    fake->Control("dropbox/drop_reply", R"({"route": "files/upload_session/append_v2"})");
    SleepRecorder waits;
    waits.Start(clock, *fake);
    Put(file, "kept.bin");
    EXPECT_EQ(Sent(), (std::vector<std::string>{At("upload_session/start", -1, kPiece),
                                                At("upload_session/append_v2", kPiece, kPiece),
                                                At("upload_session/append_v2", kPiece, kPiece),
                                                At("upload_session/finish", 2 * kPiece, 1)}));
    EXPECT_TRUE(Holds("/up/kept.bin", file));
    // The lost reply is a failure; the offset the service names is not.
    EXPECT_EQ(waits.Waits(), std::vector<long>{1});
}

TEST_F(UploadTest, AnOffsetOutsideTheFileIsAFailure) {
    const std::string file = WriteLocal("odd.bin", 2 * kPiece + 1);
    // The offset sent again, and one past the end of the file.
    for (int64_t offset : {kPiece, 2 * kPiece + 2}) {
        SCOPED_TRACE(offset);
        FailRoute("upload_session/append_v2",
                  StrPrintf(R"("status": 409, "body": {"error_summary": "incorrect_offset/..",
                               "error": {".tag": "incorrect_offset", "correct_offset": %ld}})",
                            static_cast<long>(offset)),
                  6);
        EXPECT_EQ(ErrorOf([&] { Put(file, "odd.bin"); }), "runtime_error: incorrect_offset/..");
        EXPECT_EQ(Sent().size(), 7u);
        fake->ClearFaults();
    }
}

TEST_F(UploadTest, FailingAppendsAreTriedSixTimes) {
    const std::string file = WriteLocal("failing.bin", 2 * kPiece + 1);
    FailRoute("upload_session/append_v2",
              R"("status": 500, "body": {"error_summary": "internal_error/..", "error": {}})", 6);
    SleepRecorder waits;
    waits.Start(clock, *fake);
    EXPECT_EQ(ErrorOf([&] { Put(file, "failing.bin"); }), "runtime_error: internal_error/..");
    EXPECT_EQ(waits.Waits(), (std::vector<long>{1, 2, 4, 8, 16}));
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 7u);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i], At("upload_session/append_v2", kPiece, kPiece));
    }
    EXPECT_FALSE(fake->Control("dropbox/entry", R"({"path": "/up/failing.bin"})"));
}

TEST_F(UploadTest, StopsDuringAWaitEndTheUpload) {
    const std::string file = WriteLocal("stopped.bin", 2 * kPiece + 1);
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    struct Case {
        const char* name;
        std::function<void(File_Media&)> stop;
        std::string error;
    };
    const Case cases[] = {
        {"abort", [](File_Media& media) { media.SetAbort(); }, "runtime_error: upload is aborted."},
        {"task stop", [&](File_Media&) { running = false; }, "runtime_error: Program is exiting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        running = true;
        FailRoute("upload_session/append_v2", R"("status": 503, "body": "")", -1);
        Advance(std::chrono::seconds(2));
        File_Media media(file, File_Media::Read);
        // In the wait of 2 seconds, after its first.
        const int before = clock.SleepCount();
        clock.SetSleepHook([&](std::chrono::nanoseconds) {
            if (clock.SleepCount() - before == 2) c.stop(media);
        });
        EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "stopped.bin", "/up"); }), c.error);
        EXPECT_EQ(clock.SleepCount() - before, 2);
        clock.SetSleepHook(nullptr);
        fake->ClearFaults();
    }
}

TEST_F(UploadTest, AFileThatShrankIsNotSentAgain) {
    const std::string file = WriteLocal("shrinking.bin", 2 * kPiece + 1);
    FailRoute("upload_session/append_v2", R"("status": 503, "body": "")");
    clock.SetSleepHook([&](std::chrono::nanoseconds) { truncate(file.c_str(), kPiece + 10); });
    EXPECT_EQ(ErrorOf([&] { Put(file, "shrinking.bin"); }), "runtime_error: changed during upload");
    EXPECT_EQ(clock.SleepCount(), 1);
}

// A request sent again after the token was renewed carries its whole piece again.
TEST_F(UploadTest, AnExpiredTokenIsRenewedAndThePieceSentAgain) {
    for (int64_t size : {int64_t{5000}, kPiece + 1}) {
        SCOPED_TRACE(size);
        const std::string name = StrPrintf("renewed%ld.bin", static_cast<long>(size));
        const std::string file = WriteLocal(name, size);
        const std::string route = size > kPiece ? "upload_session/finish" : "upload";
        FailRoute(route,
                  R"("status": 401, "body": {"error_summary": "expired_access_token/",
                "error": {".tag": "expired_access_token"}})");
        const int refreshes = Refreshes();
        Put(file, name);
        EXPECT_TRUE(Holds("/up/" + name, file));
        EXPECT_EQ(Refreshes(), refreshes + 1);
        const std::vector<std::string> sent = Sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 1], sent[sent.size() - 2]);
    }
}

TEST_F(UploadTest, ARefusedFinishIsNotSentAgain) {
    const std::string file = WriteLocal("refused.bin", kPiece + 1);
    FailRoute("upload_session/finish",
              R"("status": 409, "body": {"error_summary": "path/insufficient_space/..",
                  "error": {".tag": "path", "path": {".tag": "insufficient_space"}}})");
    EXPECT_EQ(ErrorOf([&] { Put(file, "refused.bin"); }), "system_error 28: not enough space");
    EXPECT_EQ(Sent().size(), 2u);
}

// The causes of a refused commit, read from the typed error of the single request and of a
// session's finish alike.
TEST_F(UploadTest, RefusedCommitsByTheirCause) {
    struct Case {
        bool session;
        const char* tag;
        std::string raised;
    };
    const Case cases[] = {
        {false, "disallowed_name", "system_error 84: name not allowed by the service"},
        {false, "malformed_path", "system_error 84: name not allowed by the service"},
        {false, "insufficient_space", "system_error 28: not enough space"},
        {false, "no_write_permission", "runtime_error: path/no_write_permission/.."},
        {true, "disallowed_name", "system_error 84: name not allowed by the service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.session ? "session " : "") + c.tag);
        const std::string file = WriteLocal("refused.bin", c.session ? kPiece + 1 : 10);
        // The single request's error holds the WriteError in "reason", the finish's under its
        // own tag.
        const std::string error =
            c.session ? StrPrintf(R"({".tag": "path", "path": {".tag": "%s"}})", c.tag)
                      : StrPrintf(R"({".tag": "path", "reason": {".tag": "%s"},
                                      "upload_session_id": "s"})",
                                  c.tag);
        FailRoute(c.session ? "upload_session/finish" : "upload",
                  StrPrintf(R"("status": 409, "body": {"error_summary": "path/%s/..",
                               "error": %s})",
                            c.tag, error.c_str()));
        EXPECT_EQ(ErrorOf([&] { Put(file, "refused.bin"); }), c.raised);
        EXPECT_FALSE(Entry("/up/refused.bin"));
        fake->ClearFaults();
    }
}

}  // namespace

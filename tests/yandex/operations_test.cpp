// Deletes and moves, at once or through an operation polled every 10 s until it ends, a stop
// or an hour.

#include <gtest/gtest.h>

#include <atomic>

#include "net/file_media.h"
#include "yandex_fixture.h"

namespace {

class YandexOperationsTest : public YandexTest {
  protected:
    std::vector<Json> Polls() { return RequestsUnder("/v1/disk/operations"); }
};

TEST_F(YandexOperationsTest, DeleteAtOnceAndOfWhatIsGone) {
    YandexFakeCreateFile(*fake, "/d/a.txt", "x");
    Connect();
    std::unique_ptr<FileInfo> gone = upDrive->Delete("/d/a.txt");
    EXPECT_TRUE(gone->IsDeleted());
    EXPECT_EQ(gone->GetID(), "/d/a.txt");
    EXPECT_EQ(gone->GetName(), "a.txt");
    EXPECT_FALSE(YandexFakeExists(*fake, "/d/a.txt"));
    // Into the Trash, not gone for good.
    EXPECT_EQ(YandexFakeTrash(*fake).GetArraySize(), 1);
    std::vector<Json> deletes = RequestsTo("DELETE", kResources);
    ASSERT_EQ(deletes.size(), 1u);
    bool permanently = true;
    Query(deletes[0], "permanently", &permanently);
    EXPECT_FALSE(permanently);

    EXPECT_TRUE(upDrive->Delete("/d/a.txt")->IsDeleted());
    Fault(R"({"method": "DELETE", "path": "/v1/disk/resources", "status": 423, "body": "locked"})");
    EXPECT_EQ(ErrorOf([&] { upDrive->Delete("/d"); }), "runtime_error: Delete failed 423 locked");
}

// The service answers the root's delete as that of a missing entry, which the engine would
// read as the whole disk gone; and it keeps a name that is no text under another one. Both
// are refused before any request.
TEST_F(YandexOperationsTest, TheRootAndNamesThatAreNoTextAreRefusedUnsent) {
    YandexFakeCreateFile(*fake, "/a.txt", "x");
    Connect();
    for (const char* root : {"/", ""}) {
        EXPECT_EQ(ErrorOf([&] { upDrive->Delete(root); }),
                  "system_error 1: The root of the disk cannot be deleted.");
    }
    const std::string bad = "bad\xFFname";
    const std::string refused =
        "system_error 84: name not allowed by the service (not UTF-8 text): bad\xEF\xBF\xBDname";
    EXPECT_EQ(ErrorOf([&] { upDrive->CreatFolder(bad, "/"); }), refused);
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/a.txt", bad, "/"); }), refused);
    WriteTextFile(dir / "source", "x");
    File_Media media(dir / "source", File_Media::Read);
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, bad, "/"); }), refused);
    EXPECT_EQ(fake->Requests().GetArraySize(), 0) << fake->Requests().ToJsonString(false);
    EXPECT_TRUE(YandexFakeExists(*fake, "/a.txt"));
}

TEST_F(YandexOperationsTest, PolledOperations) {
    struct Case {
        bool bMove;
        const char* outcome;
        const char* error;
    } cases[] = {
        {false, "success", "no error"},
        {false, "failed", "runtime_error: Delete failed 200 {\"status\": \"failed\"}"},
        {true, "success", "no error"},
        {true, "failed", "runtime_error: MoveFile failed 200 {\"status\": \"failed\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bMove ? "move " : "delete ") + c.outcome);
        fake->Control("yandex/reset", "{\"now\": " + std::to_string(kNow) + "}");
        YandexFakeCreateFile(*fake, "/d/a.txt", "x");
        Connect();
        YandexFakeOperations(*fake, !c.bMove, c.bMove, 2, c.outcome);
        const auto before = clock.TotalSlept();
        std::unique_ptr<FileInfo> result;
        EXPECT_EQ(ErrorOf([&] {
                      result = c.bMove ? upDrive->MoveFile("/d/a.txt", "b.txt", "/")
                                       : upDrive->Delete("/d/a.txt");
                  }),
                  c.error);
        EXPECT_EQ(Polls().size(), 3u);
        EXPECT_EQ(clock.TotalSlept() - before, std::chrono::seconds(20));
        const bool bSuccess = std::string(c.outcome) == "success";
        EXPECT_EQ(YandexFakeExists(*fake, "/d/a.txt"), !bSuccess);
        if (bSuccess && c.bMove) {
            EXPECT_EQ(result->GetID(), "/b.txt");
            EXPECT_FALSE(result->IsDeleted());
        }
        if (bSuccess && !c.bMove) {
            EXPECT_TRUE(result->IsDeleted());
        }
    }
}

TEST_F(YandexOperationsTest, StopDuringAPollEndsWithinASecond) {
    YandexFakeCreateFile(*fake, "/a", "x");
    Connect();
    YandexFakeOperations(*fake, true, true, 1000);
    std::atomic<bool> running{true};
    upDrive->SetRunningFlag(&running);
    clock.SetSleepHook([&](std::chrono::nanoseconds) {
        if (clock.SleepCount() == 14) running = false;
    });
    EXPECT_EQ(ErrorOf([&] { upDrive->Delete("/a"); }), "runtime_error: Program is exiting.");
    EXPECT_EQ(clock.SleepCount(), 14);
    EXPECT_EQ(Polls().size(), 2u);
}

TEST_F(YandexOperationsTest, GivesUpAfterAnHour) {
    YandexFakeCreateFile(*fake, "/a", "x");
    Connect();
    YandexFakeOperations(*fake, false, true, 100000);
    const std::string error = ErrorOf([&] { upDrive->MoveFile("/a", "b", "/"); });
    EXPECT_EQ(error.rfind("runtime_error: MoveFile failed the operation ", 0), 0u) << error;
    EXPECT_NE(error.find("did not end within 3600 s."), std::string::npos);
    EXPECT_EQ(clock.TotalSlept(), std::chrono::seconds(3600));
    EXPECT_EQ(Polls().size(), 361u);
    EXPECT_TRUE(YandexFakeExists(*fake, "/a"));
}

TEST_F(YandexOperationsTest, MovesAndTheirRefusals) {
    YandexFakeCreateFile(*fake, "/d/a.txt", "a");
    YandexFakeCreateFile(*fake, "/d/b.txt", "b");
    Connect();
    std::unique_ptr<FileInfo> moved = upDrive->MoveFile("/d/a.txt", "c.txt", "/");
    EXPECT_EQ(moved->GetID(), "/c.txt");
    std::vector<Json> moves = RequestsTo("POST", kMove);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(Query(moves[0], "from"), "/d/a.txt");
    EXPECT_EQ(Query(moves[0], "path"), "/c.txt");
    bool overwrite = true;
    Query(moves[0], "overwrite", &overwrite);
    EXPECT_FALSE(overwrite);

    // A taken name stays as it is, and so does the source.
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile("/c.txt", "b.txt", "/d"); }),
              "system_error 17: Move target exists.");
    EXPECT_EQ(YandexFakeContent(*fake, "/d/b.txt"), "b");
    EXPECT_EQ(YandexFakeContent(*fake, "/c.txt"), "a");

    const std::string gone = ErrorOf([&] { upDrive->MoveFile("/gone", "x", "/"); });
    EXPECT_EQ(gone.rfind("system_error 2: MoveFile failed 404 ", 0), 0u) << gone;
    const std::string missing = ErrorOf([&] { upDrive->MoveFile("/c.txt", "x", "/nope"); });
    EXPECT_EQ(missing.rfind("system_error 2: MoveFile failed 409 ", 0), 0u) << missing;

    // A rename in place keeps the folder.
    EXPECT_EQ(upDrive->MoveFile("/d/b.txt", "e.txt", "")->GetID(), "/d/e.txt");
}

TEST_F(YandexOperationsTest, OperationOnAnotherHostIsNotFollowed) {
    YandexFakeCreateFile(*fake, "/a", "x");
    Connect();
    Fault(R"({"method": "DELETE", "path": "/v1/disk/resources", "status": 202,
              "body": "{\"href\": \"http://elsewhere.invalid/v1/disk/operations/1\", \"method\": \"GET\"}"})");
    EXPECT_EQ(ErrorOf([&] { upDrive->Delete("/a"); }),
              "runtime_error: Delete failed the operation's address is not on the API's host.");
    EXPECT_TRUE(Polls().empty());
}

}  // namespace

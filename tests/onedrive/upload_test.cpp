#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/hashes.h"
#include "base/timetext.h"
#include "driver_test.h"
#include "log_capture.h"
#include "marked_sparse_file.h"
#include "net/file_media.h"

namespace {

constexpr int64_t kChunk = 62586880;
constexpr const char* kSessionPrefix = "/_upload/";

class OneDriveUploadTest : public OneDriveDriverTest {
  protected:
    void SetUp() override {
        OneDriveDriverTest::SetUp();
        Connect();
        fake->ClearRequests();
    }

    std::string WriteLocal(const std::string& name, int64_t size) {
        return WriteMarkedSparseFile(local / name, size);
    }

    // Every request to an upload session as "METHOD Content-Range Content-Length", oldest
    // first; none of them may carry a token.
    std::vector<std::string> SessionRequests() {
        std::vector<std::string> found;
        Json log = fake->Requests();
        for (int i = 0; i < log.GetArraySize(); ++i) {
            if (log[i]["path"].ToString().rfind(kSessionPrefix, 0) != 0) continue;
            EXPECT_EQ(Header(log[i], "Authorization"), "");
            std::string line = log[i]["method"].ToString();
            if (line == "PUT") {
                line +=
                    " " + Header(log[i], "Content-Range") + " " + Header(log[i], "Content-Length");
            }
            found.push_back(line);
        }
        return found;
    }

    size_t Count(const std::string& method, const std::string& pathPart) {
        const std::vector<Json> requests = RequestsOf(method);
        return std::count_if(requests.begin(), requests.end(), [&](const Json& request) {
            return request["path"].ToString().find(pathPart) != std::string::npos;
        });
    }

    void FailFragments(int status, int times, int skip = 0) {
        fake->AddFault(R"({"method": "PUT", "path_prefix": "/_upload/", "status": )" +
                       std::to_string(status) + R"(, "times": )" + std::to_string(times) +
                       R"(, "skip": )" + std::to_string(skip) + "}");
    }

    // The API limiter lets one Graph call a second through: with that second passed, every
    // sleep that follows is the upload's own.
    void PassLimiterSpacing() { clock.Advance(std::chrono::seconds(1)); }

    std::unique_ptr<FileInfo> Put(const std::string& path, const std::string& name) {
        PassLimiterSpacing();
        File_Media media(path, File_Media::Read);
        return upDrive->PutFile(media, name, "root");
    }

    TempDir local;
};

TEST_F(OneDriveUploadTest, FragmentsCoverTheFileAndTheServiceHoldsIt) {
    struct Case {
        int64_t size;
        std::vector<std::string> fragments;
    };
    const Case cases[] = {
        {1, {"PUT bytes 0-0/1 1"}},
        {kChunk, {"PUT bytes 0-62586879/62586880 62586880"}},
        {kChunk + 1,
         {"PUT bytes 0-62586879/62586881 62586880", "PUT bytes 62586880-62586880/62586881 1"}},
    };
    for (const Case& c : cases) {
        for (bool bNew : {true, false}) {
            SCOPED_TRACE(std::to_string(c.size) + (bNew ? " new" : " new content"));
            const std::string name = "f" + std::to_string(c.size) + (bNew ? "n" : "u");
            const std::string path = WriteLocal(name, c.size);
            const std::string existing = bNew ? "" : CreateFile(name, "old");
            fake->ClearRequests();
            File_Media media(path, File_Media::Read);
            std::unique_ptr<FileInfo> entry =
                bNew ? upDrive->PutFile(media, name, "root") : upDrive->UpdateFile(media, existing);
            std::vector<std::string> expected = c.fragments;
            // Content for an existing item ends with 200, after which the session is closed.
            if (!bNew) expected.push_back("DELETE");
            EXPECT_EQ(SessionRequests(), expected);
            const std::string target =
                bNew ? ItemTarget("root") + ":/" + name + ":" : ItemTarget(existing);
            EXPECT_EQ(Count("POST", "/createUploadSession"), 1u);
            EXPECT_EQ(GraphRequests().front(), "POST " + target + "/createUploadSession");
            EXPECT_EQ(fake->RequestBody(0),
                      R"({ "item": { "@microsoft.graph.conflictBehavior": ")" +
                          std::string(bNew ? "fail" : "replace") +
                          R"(", "fileSystemInfo": { "createdDateTime": ")" +
                          TimeToString(media.GetCreatedTime()) + R"(", "lastModifiedDateTime": ")" +
                          TimeToString(media.GetModifiedTime()) + R"(" } } })");
            EXPECT_EQ(entry->GetSize(), c.size);
            EXPECT_EQ(entry->GetName(), name);
            if (!bNew) {
                EXPECT_EQ(entry->GetID(), existing);
            }
            // The service kept the local times: nothing further is sent.
            EXPECT_EQ(entry->GetModifiedTime(), media.GetModifiedTime());
            EXPECT_EQ(RequestsOf("PATCH").size(), 0u);
            Json held = Content(entry->GetID());
            EXPECT_EQ(held["size"].ToInt64(), c.size);
            EXPECT_EQ(strcasecmp(held["sha1"].ToString().c_str(), Get_File_Sha1_Hash(path).c_str()),
                      0);

            // The written entry is what later reads see, without asking.
            fake->ClearRequests();
            EXPECT_EQ(upDrive->GetFileInfo(entry->GetID())->GetSize(), c.size);
            EXPECT_TRUE(GraphRequests().empty());
        }
    }
}

TEST_F(OneDriveUploadTest, AnEmptyFileGoesInOneRequestAndGetsItsTimes) {
    const std::string path = WriteLocal("empty", 0);
    File_Media media(path, File_Media::Read);
    std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "empty", "root");
    EXPECT_TRUE(SessionRequests().empty());
    const std::vector<Json> puts = RequestsOf("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["path"].ToString(), ItemTarget("root") + ":/empty:/content");
    EXPECT_EQ(Header(puts[0], "Content-Length"), "0");
    EXPECT_EQ(puts[0]["query"].ToString(), "%40microsoft.graph.conflictBehavior=fail");
    // The service stamped its own time, so the local one follows in a PATCH, whose reply is
    // the entry returned and cached.
    const std::vector<Json> patches = RequestsOf("PATCH");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(Json::ParseString(patches[0]["body"].ToString()).ToJsonString(false),
              R"({ "fileSystemInfo": { "createdDateTime": ")" +
                  TimeToString(media.GetCreatedTime()) + R"(", "lastModifiedDateTime": ")" +
                  TimeToString(media.GetModifiedTime()) + R"(" } })");
    EXPECT_EQ(entry->GetModifiedTime(), media.GetModifiedTime());
    EXPECT_EQ(entry->GetSize(), 0);
    fake->ClearRequests();
    EXPECT_EQ(upDrive->GetFileInfo(entry->GetID())->GetModifiedTime(), media.GetModifiedTime());
    EXPECT_TRUE(GraphRequests().empty());
}

// The rule of the single request holds for an upload session's opening as well, and the
// refusal is final at once.
TEST_F(OneDriveUploadTest, ATakenNameOrAMissingPlaceIsToldApart) {
    for (int64_t size : {0, 5}) {
        SCOPED_TRACE(size);
        const std::string path = WriteLocal("l" + std::to_string(size), size);
        const std::string taken = CreateFile("taken" + std::to_string(size), "x");
        const std::string gone = CreateFile("gone" + std::to_string(size), "x");
        fake->Control("onedrive/delete", R"({"id": ")" + gone + R"("})");
        fake->ClearRequests();
        File_Media media(path, File_Media::Read);
        EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "taken" + std::to_string(size), "root"); }),
                  "system_error 17: Name already exists");
        EXPECT_EQ(ErrorOf([&] { upDrive->UpdateFile(media, gone); }),
                  "system_error 2: itemNotFound");
        EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "x", gone); }),
                  "system_error 2: itemNotFound");
        EXPECT_EQ(GraphRequests().size(), 3u);
        EXPECT_TRUE(SessionRequests().empty());
    }
}

TEST_F(OneDriveUploadTest, TheServicesStartOffsetAfter416IsTakenAtOnce) {
    const int64_t size = 26214401;
    const std::string path = WriteLocal("resume", size);
    FailFragments(416, 1);
    fake->AddFault(R"({"method": "GET", "path_prefix": "/_upload/", "status": 200,)"
                   R"( "body": "{\"nextExpectedRanges\": [\"26214400-\"]}"})");
    RecordSleeps();
    LogCapture log;
    std::unique_ptr<FileInfo> entry = Put(path, "resume");
    // The second window starts where the service said; the session, which stands at 0,
    // refuses it in turn and is asked again.
    EXPECT_EQ(SessionRequests(),
              (std::vector<std::string>{"PUT bytes 0-26214400/26214401 26214401", "GET",
                                        "PUT bytes 26214400-26214400/26214401 1", "GET",
                                        "PUT bytes 0-26214400/26214401 26214401"}));
    EXPECT_TRUE(Sleeps().empty());
    EXPECT_EQ(entry->GetSize(), size);
    EXPECT_NE(log.Text().find("strUrl (upload session)"), std::string::npos);
    EXPECT_EQ(log.Text().find(kSessionPrefix), std::string::npos);
}

TEST_F(OneDriveUploadTest, FailingPassesWaitThenTheSessionIsCancelled) {
    const std::string path = WriteLocal("fails", 10);
    const std::string fragment = "PUT bytes 0-9/10 10";
    FailFragments(500, -1);
    RecordSleeps();
    LogCapture log;
    EXPECT_EQ(ErrorOf([&] { Put(path, "fails"); }), "runtime_error: Upload file failed. 500");
    EXPECT_EQ(Sleeps(), (std::vector<long>{1, 2, 4, 8, 16}));
    EXPECT_EQ(SessionRequests(), (std::vector<std::string>{fragment, fragment, fragment, fragment,
                                                           fragment, fragment, "DELETE"}));
    EXPECT_EQ(log.Text().find(kSessionPrefix), std::string::npos);
}

TEST_F(OneDriveUploadTest, AnAnswerOfProgressStartsTheCountAgain) {
    const std::string path = WriteLocal("twice", kChunk + 1);
    FailFragments(503, 2);
    FailFragments(503, 5, 1);
    RecordSleeps();
    std::unique_ptr<FileInfo> entry = Put(path, "twice");
    EXPECT_EQ(Sleeps(), (std::vector<long>{1, 2, 1, 2, 4, 8, 16}));
    EXPECT_EQ(entry->GetSize(), kChunk + 1);
    EXPECT_EQ(SessionRequests().size(), 9u);
}

TEST_F(OneDriveUploadTest, AGoneSessionOrARefusedOneEndsAtOnce) {
    for (int status : {410, 401}) {
        SCOPED_TRACE(status);
        fake->ClearRequests();
        const std::string path = WriteLocal("gone", 10);
        FailFragments(status, 1);
        RecordSleeps();
        EXPECT_EQ(ErrorOf([&] { Put(path, "gone" + std::to_string(status)); }),
                  "runtime_error: Upload file failed. " + std::to_string(status));
        EXPECT_TRUE(Sleeps().empty());
        EXPECT_EQ(SessionRequests(), (std::vector<std::string>{"PUT bytes 0-9/10 10", "DELETE"}));
    }
}

TEST_F(OneDriveUploadTest, AStopDuringAWaitCancelsTheSession) {
    const std::string path = WriteLocal("stop", 10);
    FailFragments(500, -1);
    File_Media media(path, File_Media::Read);
    PassLimiterSpacing();
    clock.SetSleepHook([&media](std::chrono::nanoseconds) { media.SetAbort(); });
    EXPECT_EQ(ErrorOf([&] { upDrive->PutFile(media, "stop", "root"); }),
              "runtime_error: Program is exiting.");
    EXPECT_EQ(SessionRequests(), (std::vector<std::string>{"PUT bytes 0-9/10 10", "DELETE"}));
}

TEST_F(OneDriveUploadTest, AFinal200IsFollowedByACancel) {
    for (int status : {200, 201}) {
        SCOPED_TRACE(status);
        fake->ClearRequests();
        UploadControl(R"({"final_status": )" + std::to_string(status) + "}");
        const std::string path = WriteLocal("final", 3);
        Put(path, "final" + std::to_string(status));
        std::vector<std::string> expected{"PUT bytes 0-2/3 3"};
        if (status == 200) expected.push_back("DELETE");
        EXPECT_EQ(SessionRequests(), expected);
    }
}

// Another client takes the name while the upload waits to send its last fragment again.
TEST_F(OneDriveUploadTest, ANameTakenBeforeTheLastFragmentGives17AfterOneTry) {
    for (const char* code : {"nameAlreadyExists", "upload_name_conflict"}) {
        SCOPED_TRACE(code);
        UploadControl(R"({"conflict_code": ")" + std::string(code) + R"("})");
        const std::string name = std::string("late_") + code;
        const std::string path = WriteLocal(name, 10);
        FailFragments(500, 1);
        fake->ClearRequests();
        bool bTaken = false;
        clock.SetSleepHook([&](std::chrono::nanoseconds) {
            if (!bTaken) CreateFile(name, "theirs");
            bTaken = true;
        });
        EXPECT_EQ(ErrorOf([&] { Put(path, name); }), "system_error 17: nameAlreadyExists");
        clock.SetSleepHook(nullptr);
        EXPECT_EQ(SessionRequests(), (std::vector<std::string>{"PUT bytes 0-9/10 10",
                                                               "PUT bytes 0-9/10 10", "DELETE"}));
    }
}

}  // namespace

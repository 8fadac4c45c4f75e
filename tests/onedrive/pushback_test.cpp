// The service pushing back on the driver: throttling replies on the content addresses waited
// out as asked without leaving the connection slowed for good, an upload session the service
// forgot started over, and refusals of writes told apart by their cause.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/strprintf.h"
#include "driver_test.h"
#include "marked_sparse_file.h"
#include "net/file_media.h"

namespace {

using std::chrono::seconds;

constexpr const char* kContentPrefix = "/_download/";
constexpr const char* kSessionPrefix = "/_upload/";

class OneDrivePushbackTest : public OneDriveDriverTest {
  protected:
    void SetUp() override {
        OneDriveDriverTest::SetUp();
        Connect();
        // The fake's clock moves with every wait of the driver, so that its request log
        // shows when each try came and a date it writes is read against the same time.
        SetFakeNow(ClockTime());
        clock.SetSleepHook([this](std::chrono::nanoseconds slept) { Advance(slept); });
    }
    void TearDown() override {
        clock.SetSleepHook(nullptr);
        OneDriveDriverTest::TearDown();
    }

    void Advance(std::chrono::nanoseconds slept) {
        fake->Control(
            "onedrive/clock",
            "{\"advance\": " + std::to_string(std::chrono::duration<double>(slept).count()) + "}");
    }

    std::string NewFile(const std::string& name, const std::string& content) {
        const std::string id = CreateFile(name, content);
        upDrive->GetFileInfo(id);
        fake->ClearRequests();
        return id;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir local;
};

TEST_F(OneDrivePushbackTest, ADownloadWaitsWhatTheServiceAsksAndThePaceComesBack) {
    struct Case {
        const char* name;
        std::string throttle;
        // How many of the tries waited, and how long at least: a date is one moment, which
        // the later replies name again once it has passed, and it counts whole seconds.
        size_t waited;
        double least;
    };
    const Case cases[] = {
        {"429, seconds", R"("retry_after": 20)", 3, 20.0},
        {"429, a date", R"("retry_after": 20, "retry_after_form": "date")", 1, 19.0},
        {"503 with Retry-After", R"("status": 503, "retry_after": 20)", 3, 20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = NewFile(std::string("t") + c.name[0] + ".bin", "throttled bytes");
        Throttle(StrPrintf(R"({"path_prefix": "%s", "times": 3, %s})", kContentPrefix,
                           c.throttle.c_str()));
        File_Media media;
        upDrive->GetFile(media, id);
        EXPECT_EQ(Read(media.GetFilePath()), "throttled bytes");
        const std::vector<Json> tries = fake->RequestsUnder(kContentPrefix);
        ASSERT_EQ(tries.size(), 4u);
        for (size_t i = 1; i <= c.waited; ++i) {
            EXPECT_GE(tries[i]["at"].ToDouble() - tries[i - 1]["at"].ToDouble(), c.least - 1e-3)
                << i;
        }

        // Once the service has been quiet for the limiter's window, calls are paced as
        // configured again, not one every tens of seconds.
        clock.Advance(seconds(200));
        Advance(seconds(200));
        const auto before = clock.TotalSlept();
        for (int i = 0; i < 5; ++i) upDrive->GetFileInfoUncached(id);
        EXPECT_LE(clock.TotalSlept() - before, seconds(6));
    }
}

// Three throttling replies slowed the connection's pacing; an abort during the wait for the
// next call ends it at once.
TEST_F(OneDrivePushbackTest, AnAbortEndsAThrottledDownloadWithinASecond) {
    const std::string id = NewFile("abort.bin", "bytes");
    Throttle(StrPrintf(R"({"path_prefix": "%s", "times": -1, "retry_after": 1})", kContentPrefix));
    File_Media media;
    auto abortedAfter = std::make_shared<std::chrono::nanoseconds>(-1);
    auto sinceThird = std::make_shared<std::chrono::nanoseconds>(0);
    clock.SetSleepHook([this, &media, abortedAfter, sinceThird](std::chrono::nanoseconds slept) {
        Advance(slept);
        if (abortedAfter->count() >= 0) {
            *abortedAfter += slept;
            return;
        }
        if (fake->RequestsUnder(kContentPrefix).size() < 3) return;
        // Past the wait that the third reply asked for.
        *sinceThird += slept;
        if (*sinceThird > seconds(5)) {
            media.SetAbort();
            *abortedAfter = std::chrono::nanoseconds(0);
        }
    });
    EXPECT_EQ(ErrorOf([&] { upDrive->GetFile(media, id); }), "runtime_error: Program is exiting.");
    EXPECT_LE(*abortedAfter, seconds(1));
}

TEST_F(OneDrivePushbackTest, AnUploadSessionTheServiceForgotStartsOver) {
    const std::string path = WriteMarkedSparseFile(local / "forgotten", 10);
    fake->AddFault(StrPrintf(R"({"method": "PUT", "path_prefix": "%s", "status": 404,
                                "body": {"error": {"code": "itemNotFound",
                                                   "message": "The upload session was not found"}}})",
                             kSessionPrefix));
    File_Media media(path, File_Media::Read);
    std::unique_ptr<FileInfo> entry = upDrive->PutFile(media, "forgotten", "root");
    EXPECT_EQ(entry->GetSize(), 10);
    size_t opened = 0;
    for (const Json& post : RequestsOf("POST")) {
        if (post["path"].ToString().find("createUploadSession") != std::string::npos) ++opened;
    }
    EXPECT_EQ(opened, 2u);
    const std::vector<Json> fragments = fake->RequestsUnder(kSessionPrefix);
    ASSERT_EQ(fragments.size(), 2u);
    // The second fragment went to the new session, and no time was spent on the dead one.
    EXPECT_NE(fragments[0]["path"].ToString(), fragments[1]["path"].ToString());
    EXPECT_LT(fragments[1]["at"].ToDouble() - fragments[0]["at"].ToDouble(), 2.0);
}

TEST_F(OneDrivePushbackTest, RefusedWritesAreToldApartByTheirCause) {
    const std::string folder = CreateFolder("F");
    const std::string child = CreateFolder("C", folder);
    const std::string file = CreateFile("f.txt", "x");
    const std::string version = upDrive->GetFileInfoUncached(file)->GetVersion();
    const std::string localFile = WriteMarkedSparseFile(local / "up", 5);
    struct Operation {
        const char* name;
        const char* method;
        std::function<void()> call;
    };
    const Operation operations[] = {
        {"create", "POST", [&] { upDrive->CreatFolder("n", folder); }},
        {"upload session", "POST",
         [&] {
             File_Media media(localFile, File_Media::Read);
             upDrive->PutFile(media, "n", folder);
         }},
        {"move", "PATCH", [&] { upDrive->MoveFile(file, "n", folder); }},
        {"rename", "PATCH", [&] { upDrive->MoveFile(file, "n", ""); }},
        {"delete", "DELETE", [&] { upDrive->Delete(file, version); }},
    };
    struct Reply {
        const char* name;
        std::string fault;
        std::string error;  // the start of the error's text
    };
    const Reply replies[] = {
        {"a taken name",
         R"("status": 409, "body": {"error": {"code": "nameAlreadyExists", "message": "Taken"}})",
         "system_error 17: Taken"},
        {"a refused name",
         R"("status": 400, "body": {"error": {"code": "invalidRequest", "message": "Bad name",
                                              "innerError": {"code": "invalidPath"}}})",
         "system_error 84: name not allowed by the service"},
        {"no space",
         R"("status": 507, "body": {"error": {"code": "quotaLimitReached", "message": "Full"}})",
         "system_error 28: not enough space"},
        {"no space, a gateway's page",
         R"("status": 507, "body": "<html>Insufficient Storage</html>")",
         "system_error 28: not enough space"},
        {"another refusal",
         R"("status": 403, "body": {"error": {"code": "accessDenied", "message": "No"}})",
         "runtime_error: No"},
        {"a body that is not JSON", R"("status": 500, "body": "<html>oops</html>")",
         "runtime_error: "},
    };
    for (const Operation& operation : operations) {
        for (const Reply& reply : replies) {
            SCOPED_TRACE(std::string(operation.name) + ": " + reply.name);
            fake->ClearFaults();
            fake->AddFault(std::string(R"({"method": ")") + operation.method + R"(", )" +
                           reply.fault + "}");
            const std::string error = ErrorOf(operation.call);
            EXPECT_EQ(error.rfind(reply.error, 0), 0u) << error;
            if (std::string(reply.name) == "a body that is not JSON") {
                EXPECT_NE(error.find(" failed. 500"), std::string::npos) << error;
            }
        }
    }
    fake->ClearFaults();

    // A write given a version that meets a newer one.
    for (int status : {412, 409}) {
        SCOPED_TRACE(status);
        fake->AddFault(StrPrintf(R"({"method": "DELETE", "status": %d, "body": {"error":
                                    {"code": "resourceModified", "message": "Changed"}}})",
                                 status));
        EXPECT_EQ(ErrorOf([&] { upDrive->Delete(file, version); }), "system_error 116: Changed");
        fake->ClearFaults();
    }

    // The fake's own answers: a name the drive does not allow, a folder moved below itself.
    EXPECT_EQ(ErrorOf([&] {
                  upDrive->CreatFolder("a:b", folder);
              }).rfind("system_error 84: name not allowed by the service", 0),
              0u);
    {
        File_Media media(localFile, File_Media::Read);
        EXPECT_EQ(ErrorOf([&] {
                      upDrive->PutFile(media, "con", folder);
                  }).rfind("system_error 84: name not allowed by the service", 0),
                  0u);
    }
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile(folder, "F", child); }),
              "system_error 22: the folder cannot be moved into itself");
    EXPECT_EQ(ErrorOf([&] { upDrive->MoveFile(folder, "F", folder); }),
              "system_error 22: the folder cannot be moved into itself");
}

}  // namespace

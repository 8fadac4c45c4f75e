#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/timetext.h"
#include "driver_test.h"
#include "log_capture.h"
#include "net/file_media.h"

namespace {

// The local file's times, far from the fake's own clock (kNow).
constexpr long kLocal = 1700000000;

class OneDriveVersionsTest : public OneDriveDriverTest {
  protected:
    void SetUp() override {
        OneDriveDriverTest::SetUp();
        SetDriveType("business");
        Connect();
        // Uploads take the fake's time, so the local one follows in a PATCH.
        UploadControl(R"({"keep_file_system_info": false})");
        fake->ClearRequests();
    }

    std::string WriteLocal(const std::string& name, const std::string& content) {
        const std::string path = local / name;
        AutoFD fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        EXPECT_EQ(write(fd.fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        const timespec times[2] = {{kLocal, 0}, {kLocal, 0}};
        EXPECT_EQ(futimens(fd.fd, times), 0);
        return path;
    }

    std::unique_ptr<FileInfo> Put(const std::string& name) {
        File_Media media(WriteLocal(name, "content"), File_Media::Read);
        return upDrive->PutFile(media, name, "root");
    }

    // The targets of the logged requests of `method` whose path ends in or holds `part`.
    std::vector<std::string> Targets(const std::string& method, const std::string& part) {
        std::vector<std::string> found;
        for (const Json& request : RequestsOf(method)) {
            const std::string target = request["target"].ToString();
            if (target.find(part) != std::string::npos) found.push_back(target);
        }
        return found;
    }

    // The service's version list, answered in place of the fake's.
    void ListVersions(const std::string& valueJson) {
        Json body;
        body.AddObject("value", Json::ParseString(valueJson));
        Json fault;
        fault.AddObject("method", Json("GET"));
        fault.AddObject("path_regex", Json("/versions$"));
        fault.AddObject("status", Json(200));
        fault.AddObject("body", Json(body.ToJsonString(false)));
        fault.AddObject("times", Json(-1));
        fake->AddFault(fault.ToJsonString(false));
    }

    // The seconds of every clean-up wait the driver logged. The API limiter's own sleeps
    // (one Graph call a second) run on the same clock, so the clock cannot tell them apart.
    static std::vector<long> CleanUpWaits(const std::string& log) {
        std::vector<long> found;
        const std::string mark = ", waiting ";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            found.push_back(std::stol(log.substr(at + mark.size())));
        }
        return found;
    }

    TempDir local;
};

TEST_F(OneDriveVersionsTest, TheTimeFixRemovesTheUploadsVersion) {
    std::unique_ptr<FileInfo> entry = Put("a.txt");
    EXPECT_EQ(entry->GetModifiedTime(), kLocal);
    const std::string id = entry->GetID();
    EXPECT_EQ(RequestsOf("PATCH").size(), 1u);
    Json versions = VersionsControl(R"({"id": ")" + id + R"("})")["value"];
    // What is left is the version the time fix made.
    ASSERT_EQ(versions.GetArraySize(), 1);
    EXPECT_EQ(StringtoTime(versions[0]["lastModifiedDateTime"].ToString()), kLocal);
    EXPECT_EQ(Targets("DELETE", "/versions/").size(), 1u);

    // Times the service kept need neither.
    UploadControl(R"({"keep_file_system_info": true})");
    fake->ClearRequests();
    Put("b.txt");
    EXPECT_TRUE(RequestsOf("PATCH").empty());
    EXPECT_TRUE(Targets("GET", "/versions").empty());
}

TEST_F(OneDriveVersionsTest, ARefusedTimeFixIsTriedSixTimesAndTheUploadStands) {
    fake->AddFault(R"({"method": "PATCH", "status": 500, "times": -1})");
    std::unique_ptr<FileInfo> entry = Put("a.txt");
    EXPECT_EQ(entry->GetModifiedTime(), kNow);
    EXPECT_EQ(RequestsOf("PATCH").size(), 6u);
}

// The content is stored: a clean-up that fails never makes the upload fail.
TEST_F(OneDriveVersionsTest, AFailedCleanUpReturnsTheEntry) {
    struct Case {
        const char* fault;
        size_t lists;
        std::vector<long> waits;
    };
    const Case cases[] = {
        {R"({"method": "GET", "path_regex": "/versions$", "status": 403, "times": -1})", 1, {}},
        // A reply without "value" is tried again after a wait.
        {R"({"method": "GET", "path_regex": "/versions$", "status": 200, "body": "{}",)"
         R"( "times": -1})",
         3,
         {1, 2, 4}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fake->ClearFaults();
        fake->AddFault(c.fault);
        fake->ClearRequests();
        const auto before = clock.TotalSlept();
        LogCapture log;
        std::unique_ptr<FileInfo> entry = Put("f" + std::to_string(i++));
        EXPECT_EQ(entry->GetModifiedTime(), kLocal);
        EXPECT_EQ(Targets("GET", "/versions").size(), c.lists);
        EXPECT_EQ(CleanUpWaits(log.Text()), c.waits);
        long total = 0;
        for (long wait : c.waits) total += wait;
        EXPECT_GE(clock.TotalSlept() - before, std::chrono::seconds(total));
    }
}

TEST_F(OneDriveVersionsTest, TheDuplicateIsTheVersionAfterTheLocalTime) {
    const long U = kNow;
    auto version = [](const std::string& id, const std::string& time) {
        return R"({"id": ")" + id + R"(", "lastModifiedDateTime": ")" + time + R"("})";
    };
    auto at = [](long t) { return TimeToString(t); };
    struct Case {
        std::string list;
        int deleteStatus;
        std::vector<std::string> deleted;
        std::string error;
    };
    const Case cases[] = {
        {"[" + version("a", at(kLocal)) + "]", 204, {}, "no error"},
        {"[" + version("a", at(kLocal)) + "," + version("b", at(U + 1)) + "," +
             version("c", at(U - 5)) + "]",
         204,
         {"b"},
         "no error"},
        {"[" + version("a", at(U + 7)) + "," + version("b", at(kLocal)) + "," +
             version("c", at(U)) + "]",
         204,
         {"c"},
         "no error"},
        {"[" + version("a", at(kLocal + 1)) + "," + version("b", at(U)) + "]", 204, {}, "no error"},
        {"[" + version("a", at(kLocal)) + "," + version("b", at(U + 2)) + "]", 204, {}, "no error"},
        // Fractions of a second do not count.
        {"[" + version("a", "2023-11-14T22:13:20.9Z") + "," + version("b", at(U)) + "]",
         204,
         {"b"},
         "no error"},
        {"[" + version("a", at(kLocal)) + "," + version("b", at(U)) + "," +
             version("c", at(kLocal)) + "," + version("d", at(U)) + "]",
         204,
         {"b"},
         "no error"},
        {"[" + version("a", at(kLocal)) + "," + version("b", at(U)) + "]",
         200,
         {"b"},
         "runtime_error: delete_versions code 200"},
    };
    ASSERT_EQ(TimeToString(kLocal), "2023-11-14T22:13:20Z");
    const std::string id = CreateFile("v.txt", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        fake->ClearFaults();
        ListVersions(c.list);
        fake->AddFault(R"({"method": "DELETE", "path_regex": "/versions/", "status": )" +
                       std::to_string(c.deleteStatus) + R"(, "times": -1})");
        fake->ClearRequests();
        EXPECT_EQ(ErrorOf([&] { upDrive->DeleteDupVersion(id, kLocal, U); }), c.error);
        std::vector<std::string> expected;
        for (const std::string& v : c.deleted)
            expected.push_back(ItemTarget(id) + "/versions/" + v);
        EXPECT_EQ(Targets("DELETE", "/versions/"), expected);
    }
}

}  // namespace

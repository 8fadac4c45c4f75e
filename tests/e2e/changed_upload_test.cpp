// A file rewritten shorter while the daemon sends it: the request that declared the old length
// ends at once, and the next pass sends the new content.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

bool SessionOpened(SyncWorld& world) {
    Json log = world.Fake().Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["method"].ToString() == "POST" &&
            log[i]["path"].ToString() == "/upload/drive/v3/files" &&
            log[i]["query"].ToString().find("uploadType=resumable") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Truncates and writes the file in place, as a program that saves over its own file does:
// the daemon's open descriptor sees the new, shorter content.
void RewriteInPlace(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(close(fd), 0);
}

TEST(ChangedUpload, AFileRewrittenShorterDuringItsUploadReachesTheServiceWithItsNewContent) {
    SyncWorld world;
    ExpectedTree expected;
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    // The service takes none of the content for a while: the daemon has read only part of
    // the file when it is rewritten.
    world.Fake().AddFault(R"({"method": "PUT", "path_prefix": "/upload/drive/v3/files",
                              "read_stall_after": 0, "read_stall": 5})");
    world.WriteLocal("video.bin", std::string(16 * 1024 * 1024, 'v'));
    ASSERT_TRUE(SyncWorld::WaitFor([&] { return SessionOpened(world); }, seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string shorter(1000, 's');
    RewriteInPlace(world.LocalRoot() + "/video.bin", shorter);
    expected.File("video.bin", shorter);

    // Without the early end the request waits for the missing bytes for minutes.
    ASSERT_TRUE(Converges(world, expected, seconds(60)));
    Sqlite events(world.ConnectionDir() + "/log.sqlite");
    EXPECT_EQ(events
                  .Query("SELECT LID FROM log WHERE STATUS = 'failed' AND "
                         "MSG = 'changed during upload';")
                  .size(),
              1u);
    EXPECT_EQ(world.Status()["failed_list"].GetArraySize(), 0)
        << "the change counted as a failure of the file";
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

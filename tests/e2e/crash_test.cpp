// A daemon killed in the middle of a transfer leaves no half file under a real name on either
// side; the next daemon finishes the work, loses nothing and clears the killed run's
// temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e_fixture.h"

namespace {

using std::chrono::seconds;

constexpr const char* kTempPrefix = ".@tarnwell_temp_";

// The temporary folders in the task's folder that belong to the run of `pid`.
std::vector<std::string> TempFoldersOf(const SyncWorld& world, pid_t pid) {
    const std::string name = kTempPrefix + std::to_string(pid);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(world.LocalRoot())) {
        const std::string seen = entry.path().filename();
        if (seen == name || seen.rfind(name + "_", 0) == 0) found.push_back(seen);
    }
    return found;
}

// How many requests of the log have `method` and a path that starts with `prefix` (and, when
// given, `query` in their query string).
int CountRequests(SyncWorld& world, const std::string& method, const std::string& prefix,
                  const std::string& query = "") {
    Json log = world.Fake().Requests();
    int count = 0;
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["method"].ToString() == method &&
            log[i]["path"].ToString().rfind(prefix, 0) == 0 &&
            log[i]["query"].ToString().find(query) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::string Sample(size_t size, char seed) {
    std::string content(size, ' ');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return content;
}

int RemoteCopies(SyncWorld& world, const std::string& name) {
    Json items = world.Fake().Control("drive/tree");
    int copies = 0;
    for (int i = 0; i < items.GetArraySize(); ++i) {
        if (items[i]["name"].ToString() == name && !items[i]["trashed"].ToBoolean()) ++copies;
    }
    return copies;
}

TEST(Crash, KilledDuringAnUploadTheNextDaemonUploadsTheFileOnce) {
    SyncWorld world;
    ExpectedTree expected;
    world.WriteLocal("settled.txt", "in step before the crash");
    expected.File("settled.txt", "in step before the crash");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));

    // The fake holds the upload's content request until long after the test.
    world.Fake().AddFault(
        R"({"method": "PUT", "path_prefix": "/upload/drive/v3/files", "delay": 600})");
    const int settledPuts = CountRequests(world, "PUT", "/upload/drive/v3/files");
    const std::string content = Sample(256 * 1024, 1);
    world.WriteLocal("report.bin", content);
    expected.File("report.bin", content);
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] { return CountRequests(world, "PUT", "/upload/drive/v3/files") > settledPuts; },
        std::chrono::seconds(60)));
    const pid_t killed = world.DaemonPid();
    world.KillDaemon();

    EXPECT_EQ(RemoteCopies(world, "report.bin"), 0) << "a partial upload shows remotely";
    EXPECT_EQ(world.LocalTree(), expected.Content());
    EXPECT_FALSE(TempFoldersOf(world, killed).empty()) << "the killed run had no temp folder";

    world.Fake().ClearFaults();
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_EQ(RemoteCopies(world, "report.bin"), 1);
    EXPECT_TRUE(TempFoldersOf(world, killed).empty());
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

TEST(Crash, KilledDuringADownloadNoPartialFileIsLeftAndTheNextDaemonFinishes) {
    SyncWorld world;
    ExpectedTree expected;
    const std::string content = Sample(1024 * 1024, 2);
    const std::string id = world.CreateRemote("movie.bin", content);
    world.CreateRemote("small.txt", "small");
    expected.File("movie.bin", content).File("small.txt", "small");
    // The media reply stops a quarter of the way through.
    world.Fake().AddFault(R"({"method": "GET", "path": "/drive/v3/files/)" + id +
                          R"(", "query": {"alt": "media"}, "stall_after": 262144,
                              "stall": 600, "times": -1})");
    world.StartDaemon(ScaledDaemon());
    const pid_t killed = world.DaemonPid();

    // A partial download exists once the stalled bytes reached a file of the daemon.
    auto partialOnDisk = [&] {
        for (const std::string& folder : TempFoldersOf(world, killed)) {
            for (const auto& entry :
                 std::filesystem::recursive_directory_iterator(world.LocalRoot() + "/" + folder)) {
                if (entry.is_regular_file() && entry.file_size() > 0) return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(SyncWorld::WaitFor(partialOnDisk, std::chrono::seconds(60)));
    world.KillDaemon();

    TreeContent local = world.LocalTree();
    EXPECT_FALSE(local.count("movie.bin")) << "a partial download sits under the file's name";
    EXPECT_EQ(RemoteCopies(world, "movie.bin"), 1);

    world.Fake().ClearFaults();
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90)));
    EXPECT_TRUE(TempFoldersOf(world, killed).empty());
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

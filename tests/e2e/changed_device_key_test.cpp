// The other device of a running connection answers with another key than the one its sign-in
// recorded: a man in the middle on the device's port, or the device set up anew. Only the user
// can tell which, by signing in again. The connection asks for that sign-in, its task holds
// instead of trying the device again and again as after a network fault, the stranger gets no
// request, and nothing of the local folder or of the task's index changes, before or after a
// restart of the daemon.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/sqlite.h"
#include "config/task_conf.h"
#include "e2e_fixture.h"
#include "support/fake_service.h"
#include "support/lumora_credential.h"
#include "support/lumora_sync_service.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

using std::chrono::seconds;

// Every row of the task's index, column by column.
std::string IndexRows(SyncWorld& world) {
    const TaskConf task = TaskConf::GetTaskList(world.User(), world.ConnectionId()).front();
    Sqlite index(Path_Join(TaskConf::GetTaskDir(world.User(), world.ConnectionId()),
                           std::to_string(task.iTaskID) + ".sqlite"));
    std::string text;
    for (auto& row : index.Query("SELECT * FROM file_table ORDER BY PATH_KEY;")) {
        for (const auto& [column, value] : row) text += column + "=" + value + ";";
        text += "\n";
    }
    return text;
}

// How often the connection's log holds `text`.
int InLog(SyncWorld& world, const std::string& text) {
    const std::string log = ReadTextFile(world.ConnectionDir() + "/log.txt");
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

bool ShowsStatus(SyncWorld& world, const std::string& status) {
    return SyncWorld::WaitFor([&] { return world.StatusText() == status; }, seconds(60));
}

TEST(ChangedDeviceKey, TheConnectionAsksForASignInAndItsTaskHoldsWithNothingLost) {
    int httpsPort = 0;
    SyncWorld::Options options;
    options.startService = [&httpsPort] {
        std::unique_ptr<SyncService> service = StartLumoraSyncService();
        httpsPort = LumoraFakeHttpsPort(service->Fake());
        return service;
    };
    SyncWorld world(options);
    ExpectedTree expected;
    world.WriteLocal("notes.txt", "local notes");
    world.CreateRemote("from-device.txt", "the device's file");
    expected.File("notes.txt", "local notes").File("from-device.txt", "the device's file");
    world.StartDaemon(ScaledDaemon());
    ASSERT_TRUE(Converges(world, expected, seconds(90))) << world.DaemonOutput();
    const std::string rows = IndexRows(world);

    // The device's port now answers with a key of its own, over an empty store: a daemon that
    // took its answers would find the synced files gone there.
    TestPki stranger;
    world.Fake().Stop();
    FakeService impostor(
        "lumora_device_fake.py",
        std::vector<std::string>{
            "--account", std::string(kLumoraFakeAccount) + ":" + kLumoraFakePassword,
            "--https-cert", stranger.SelfSigned().strCertFile, "--https-key",
            stranger.SelfSigned().strKeyFile, "--https-port", std::to_string(httpsPort)});
    ASSERT_EQ(LumoraFakeHttpsPort(impostor), httpsPort);

    ASSERT_TRUE(ShowsStatus(world, "auth_failed")) << world.StatusText() << "\n"
                                                   << world.DaemonOutput();
    const int launches = InLog(world, "fRemoteIndex async");
    // The hold's second try is refused 48 s of the daemon's time on, past the 30 s after
    // which a network fault has the remote indexer tried again.
    ASSERT_TRUE(
        SyncWorld::WaitFor([&] { return InLog(world, "next try in 64 s") > 0; }, seconds(60)))
        << world.DaemonOutput();
    EXPECT_EQ(InLog(world, "fRemoteIndex async"), launches);
    const Json status = world.Status();
    EXPECT_EQ(status["status"].ToString(), "auth_failed");
    EXPECT_EQ(status["failed_list"].GetArraySize(), 0);
    EXPECT_EQ(world.LocalTree(), expected.Content());
    EXPECT_EQ(IndexRows(world), rows);

    // A restart signs in to the same stranger: refused as well, before any task starts.
    ASSERT_EQ(world.StopDaemon(seconds(60)), 0);
    world.StartDaemon(ScaledDaemon());
    EXPECT_TRUE(ShowsStatus(world, "auth_failed")) << world.StatusText();
    ASSERT_TRUE(SyncWorld::WaitFor(
        [&] { return InLog(world, "GetRemoteFileSystem failed waiting 32") > 0; }, seconds(60)));
    EXPECT_EQ(world.StatusText(), "auth_failed");
    EXPECT_EQ(world.LocalTree(), expected.Content());
    EXPECT_EQ(IndexRows(world), rows);
    // Neither the client id nor anything else of a request went to the stranger.
    EXPECT_EQ(impostor.Requests().GetArraySize(), 0);
    EXPECT_EQ(world.StopDaemon(seconds(60)), 0);
}

}  // namespace

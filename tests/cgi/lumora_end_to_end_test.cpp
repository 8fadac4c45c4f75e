// A connection to another device through the web server with the real daemon: the sign-in
// with the device's account becomes a connection whose daemon syncs with the device's fake,
// and a new target moves the connection to a second device, with which the restarted daemon
// then syncs.

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "config/connection_conf.h"
#include "control/daemon_control.h"
#include "served_control.h"
#include "support/fake_service.h"
#include "support/test_pki.h"

namespace {

constexpr const char* kPassword = "pw-alice-5";

// Requests go through Ask to the web server, while the device side is set up and inspected
// directly through the fake's control routes, so a result is checked at the device and not by the
// daemon's own word.
class LumoraEndToEnd : public ServedControl {
  protected:
    void SetUp() override {
        ServedControl::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
        // tested here before its state is used.
        if (IsSkipped() || HasFatalFailure()) return;
        first = std::make_unique<FakeService>(
            "lumora_device_fake.py",
            std::vector<std::string>{"--account", std::string("alice:") + kPassword});
        // Replaces whatever already sits at the daemon path with the real binary, so this must
        // come before any request that starts a daemon.
        std::filesystem::copy_file(REAL_DAEMON_PATH, Get_Daemon_Path(),
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(Get_Daemon_Path().c_str(), 0755), 0);
        MakeOwnedDir(strHome + "/Sync");
    }

    // A folder "Sync" in the device's root; its uid.
    static std::string MakeSyncFolder(FakeService& device) {
        return device
            .Control("lumora/create", R"({"parent": "1", "name": "Sync", "type": "folder"})")
            .Get("uid")
            .ToString();
    }

    // Whether the device holds a live file `name` with `content` in the folder `parent`.
    static bool DeviceHas(FakeService& device, const std::string& parent, const std::string& name,
                          const std::string& content) {
        Json entries = Json::ParseString(device.Call("GET", "/_control/entries").strBody);
        json_object* node = entries.GetJsonC();
        bool found = false;
        // The macro declares `uid` as the entry's key, which hides the fixture's numeric member of
        // that name inside the loop.
        json_object_object_foreach(node, uid, value) {
            Json entry(json_object_get(value));
            if (entry["name"].ToString() != name || entry["parent"].ToString() != parent ||
                entry["deleted"].ToBoolean()) {
                continue;
            }
            // Entries carry no content here, so it is fetched by uid. The reply's type and key are
            // checked first, and a reply without content counts as no match.
            const Json stored =
                device.Control("lumora/content", R"({"uid": ")" + std::string(uid) + "\"}");
            if (stored && stored.GetType() == Json::Object && stored.Has("content") &&
                stored["content"].ToString() == content) {
                found = true;
            }
        }
        // The loop sets a flag instead of returning on a match, so that this release is reached
        // either way.
        json_object_put(node);
        return found;
    }

    // Polls every half second and returns at the first match. The 120 seconds are an upper bound
    // for a slow sync, checked before each probe.
    bool WaitForFile(FakeService& device, const std::string& parent, const std::string& name,
                     const std::string& content) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (DeviceHas(device, parent, name, content)) return true;
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }

    // Returns void because ASSERT_EQ needs it; a failed chown ends this helper but not the calling
    // test.
    void WriteLocal(const std::string& name, const std::string& content) const {
        const std::string path = strHome + "/Sync/" + name;
        WriteTextFile(path, content);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }

    // `remoteId` is pasted in unescaped, so it must be plain text. The remote root is given twice:
    // by uid in `remote_root` and by path in `remote_root_path`.
    std::string TaskText(const std::string& remoteId) const {
        return R"({"task_id": 0, "local_root": "/Home/Sync", "remote_root": ")" + remoteId +
               R"(", "local_root_path": "/Home/Sync", "remote_root_path": "/Sync", )"
               R"("delete_remote": false, "delete_local": false, "sync_abuse": false, )"
               R"("trans_gdoc": false, "size_limit": 0, "sync_type": "two_way"})";
    }
    std::string DaemonLog() const { return ReadTextFile(ConnDir(1) + "/log.txt"); }

    // Lives until the fixture is destroyed, so the first device still answers after the move and
    // during TearDown.
    std::unique_ptr<FakeService> first;
};

TEST_F(LumoraEndToEnd, ASignInBecomesASyncingConnectionThatMovesToAnotherDevice) {
    // Written before the connection exists, so the daemon has to find it in its first sync.
    WriteLocal("a.txt", "hello");
    const std::string remoteId = MakeSyncFolder(*first);

    ASSERT_EQ(Ask({{"act", "lumora_login"},
                   {"address", "127.0.0.1"},
                   {"port", std::to_string(first->Port())},
                   {"is_https", "false"},
                   {"is_navix", "false"},
                   {"account", "alice"},
                   {"password", kPassword}}),
              kSuccess)
        << server->ProgramLog();
    // Recorded before the request, so the id is listed even if the assertion below ends the test.
    vecConnections.push_back(1);
    const Json added = Json::ParseString(
        Ask({{"act", "add_new_connection"},
             {"connection_setting", ConnectionConf().GetJson().ToJsonString(false)},
             {"task_setting", TaskText(remoteId)}}));
    ASSERT_TRUE(added["success"].ToBoolean()) << added.ToJsonString(false) << server->ProgramLog();
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_TRUE(WaitForFile(*first, remoteId, "a.txt", "hello")) << DaemonLog();

    // The second device serves the same folder, over https with a certificate of its own.
    TestPki pki;
    FakeService::Listener tls;
    tls.strCertFile = pki.SelfSigned().strCertFile;
    tls.strKeyFile = pki.SelfSigned().strKeyFile;
    FakeService second("lumora_device_fake.py", tls);
    const std::string secondId = MakeSyncFolder(second);
    // The move request carries no account or password, so the identity from the stored token is
    // registered with the second device beforehand.
    const Json token = Json::ParseFromFile(ConnDir(1) + "/login.oauth");
    Json registration;
    registration.AddObject("account", token["account"]);
    registration.AddObject("client_id", token["client_id"]);
    registration.AddObject("task_id", token["task_id"]);
    second.Control("registrations", registration.ToJsonString(false));
    // The task keeps the first device's uid as its remote root and the move passes no new one, so
    // the folder must have the same uid on both.
    ASSERT_EQ(secondId, remoteId) << "both stores number their entries alike";

    // Certificate checking is off because the second device's certificate is self-signed.
    ASSERT_EQ(Ask({{"act", "lumora_reset_connection_info"},
                   {"connection_id", "1"},
                   {"address", "127.0.0.1"},
                   {"port", std::to_string(second.Port())},
                   {"is_https", "true"},
                   {"is_navix", "false"},
                   {"verify_ssl", "false"}}),
              kSuccess)
        << server->ProgramLog();
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    // Created only after the move, so its arrival shows that the restarted daemon syncs with the
    // new target.
    WriteLocal("b.txt", "after the move");
    EXPECT_TRUE(WaitForFile(second, secondId, "b.txt", "after the move")) << DaemonLog();
    // Checked once, after the file has reached the second device.
    EXPECT_FALSE(DeviceHas(*first, remoteId, "b.txt", "after the move"));
}

}  // namespace

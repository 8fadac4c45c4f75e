#pragma once
// tarnwell.cgi behind the test web server with the Google Drive fake as the service, a run
// folder for the web login record and the sign-in states, and connections whose daemon is
// the control tests' stand-in. Needs root (the program acts as the test user).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "config/connection_conf.h"
#include "config/execute_by.h"
#include "control/daemon_control.h"
#include "served_program.h"
#include "support/baidu_sign_in.h"
#include "support/drive_sign_in.h"
#include "support/dropbox_sign_in.h"
#include "support/onedrive_sign_in.h"
#include "support/yandex_sign_in.h"

class SignInTest : public ServedProgram {
  protected:
    // A Google Drive token file of `account`.
    static std::string Token(const std::string& account, const std::string& access = "a") {
        return R"({"access_token": ")" + access +
               R"(", "refresh_token": "r", "expires_at": 0, "service_type": "googledrive", )"
               R"("account_id": ")" +
               account + "\"}";
    }

    void SetUp() override {
        ServedProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!AsRoot()) GTEST_SKIP() << "needs root to act as the test user";
        ASSERT_EQ(chmod(app.Path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(RunDir().c_str(), 0755), 0);
        app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + R"(", "home": {"users": {")" +
                              strUser + R"(": ")" + strHome + R"("}}})");
        fake = StartDriveFake();
        // The OneDrive, Dropbox, Baidu and Yandex records only give their sign-in addresses
        // here: their endpoints are never asked.
        Json services = Json::ParseString(DriveServicesJson(*fake));
        services.AddObject("onedrive", Json::ParseString(OneDriveServicesJson(*fake))["onedrive"]);
        services.AddObject("dropbox", Json::ParseString(DropboxServicesJson(*fake))["dropbox"]);
        services.AddObject("baidu", Json::ParseString(BaiduServicesJson(*fake))["baidu"]);
        services.AddObject("yandex", Json::ParseString(YandexServicesJson(*fake))["yandex"]);
        WriteTextFile(app.EtcPath() + "/services.json", services.ToJsonString(true));
        std::filesystem::copy_file(TEST_DAEMON_PATH, Get_Daemon_Path());
        ASSERT_EQ(chmod(Get_Daemon_Path().c_str(), 0755), 0);
        MakeOwnedDir(strHome + "/.tarnwell");
        MakeOwnedDir(ConnectionsDir());
    }
    void TearDown() override {
        for (int id : vecConnections) {
            const std::string pid = ConnDir(id) + "/pid";
            Execute_By(true, strUser.c_str(), "/sbin/start-stop-daemon", "start-stop-daemon", "-qK",
                       "-s", "KILL", "-x", Get_Daemon_Path().c_str(), "-p", pid.c_str(), nullptr);
        }
    }

    std::string RunDir() const { return dir / "run"; }
    std::string ConnDir(int id) const { return ConnectionsDir() + "/" + std::to_string(id); }
    std::string PendingPath() const { return ConnectionsDir() + "/new_login.oauth"; }

    void WriteOwned(const std::string& path, const std::string& text) const {
        WriteTextFile(path, text);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
    // Connection `id` of the user with `token` as its "login.oauth".
    void MakeConnection(int id, const std::string& token) {
        MakeOwnedDir(ConnDir(id));
        vecConnections.push_back(id);
        ConnectionConf conf;
        conf.iConnectionID = id;
        conf.strConnectionName = "connection " + std::to_string(id);
        ConnectionConf::SetUserConnection(conf, strUser);
        WriteOwned(ConnDir(id) + "/login.oauth", token);
    }
    // The device's record of live web sessions.
    void WriteLoginLog(const std::string& text) const {
        WriteTextFile(RunDir() + "/login.log", text);
    }

    Json AskLoginInfo(const std::string& sid) {
        return Json::ParseString(Ask({{"act", "get_login_info"}, {"sid", sid}}));
    }
    // The state id that a sign-in address carries.
    static std::string StateOf(const std::string& url) {
        const std::string marker = "%26id%3D";
        const auto at = url.rfind(marker);
        return at == std::string::npos ? "" : url.substr(at + marker.size());
    }
    std::string DriveState(const std::string& sid) {
        return StateOf(AskLoginInfo(sid)["login_info"]["googledrive"]["login_url"].ToString());
    }

    std::unique_ptr<FakeService> fake;
    std::vector<int> vecConnections;
};

// The first hour of an operator, run for real: `cmake --install` into an application folder,
// the README's example settings (only ports and folders filled in), lighttpd with the example
// configuration, a Google Drive sign-in through the web API against the Drive fake, a
// connection, and the installed daemon that `tarnwell_control startall` starts syncing a file.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "config/connection_conf.h"
#include "control/daemon_control.h"
#include "support/fake_service.h"
#include "support/program_processes.h"
#include "support/temp_dir.h"
#include "support/web_server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "install-test-session";

struct Output {
    int iStatus = -1;
    std::string strText;    // standard output
    std::string strErrors;  // standard error
};

// Runs a command line (of paths without blanks) through the shell, bounded, and returns what
// it wrote and its exit status.
Output RunCommand(const std::string& command, int boundSeconds = 120) {
    Output output;
    TempDir errors;
    const std::string line = "timeout -k 5 " + std::to_string(boundSeconds) + " " + command +
                             " 2>" + (errors / "stderr");
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.strText.append(buffer, count);
    const int status = pclose(pipe);
    output.iStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    output.strErrors = ReadTextFile(errors / "stderr");
    return output;
}

std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " is not in the example";
    text.replace(at, from.size(), to);
}

std::string Example(const std::string& name) {
    return ReadTextFile(SOURCE_DIR "/examples/" + name);
}

// Every file beneath `root`, as a path relative to it.
std::set<std::string> FilesBeneath(const std::string& root) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.insert(std::filesystem::relative(entry.path(), root).string());
        }
    }
    return files;
}

class Install : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the web API and the daemons' start need root";
        passwd* record = getpwnam("nobody");
        if (!record) GTEST_SKIP() << "no user nobody";
        strUser = record->pw_name;
        uid = record->pw_uid;
        gid = record->pw_gid;
        // The daemons run as the user and reach the programs and the settings.
        ASSERT_EQ(chmod(app.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(RunDir().c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "Public").c_str(), 0755), 0);
        MakeOwnedDir(Home());
        MakeOwnedDir(Home() + "/Sync");
    }

    void TearDown() override {
        if (!bDaemonsMayRun) return;
        // Whatever happened, no daemon of the test outlives it.
        RunCommand(Control("stopall"), 300);
        KillProcessesOf(app.Path() + "/bin/tarnwell", uid);
    }

    std::string Home() const { return dir / "home"; }
    std::string RunDir() const { return dir / "run"; }
    std::string Control(const std::string& arguments) const {
        return app.Path() + "/bin/tarnwell_control " + arguments;
    }
    void MakeOwnedDir(const std::string& path) const {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
    void WriteOwned(const std::string& path, const std::string& text) const {
        WriteTextFile(path, text);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
    // Writes etc/<name> with the README's owner (root) and mode.
    void WriteSetting(const std::string& name, const std::string& text, mode_t mode) const {
        const std::string path = app.EtcPath() + "/" + name;
        WriteTextFile(path, text);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // Whether the fake holds a file `name` with `content` in the folder `parent`.
    bool RemoteHas(const std::string& parent, const std::string& name, const std::string& content) {
        Json items = fake->Control("drive/tree");
        for (int i = 0; i < items.GetArraySize(); ++i) {
            Json item = items[i];
            if (!item.Has("name") || item["name"].ToString() != name || !item.Has("parents") ||
                item["parents"].GetArraySize() != 1 || item["parents"][0].ToString() != parent) {
                continue;
            }
            return item.Has("md5Checksum") && item["md5Checksum"].ToString() == Md5Hex(content);
        }
        return false;
    }
    bool WaitForRemote(const std::string& parent, const std::string& name,
                       const std::string& content) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (RemoteHas(parent, name, content)) return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }
    std::string DaemonLog() const {
        const std::string path = Home() + "/.tarnwell/connections/1/log.txt";
        return access(path.c_str(), R_OK) == 0 ? ReadTextFile(path) : "(no log.txt)";
    }

    TempDir dir;
    TestAppDir app;
    std::string strUser;
    uid_t uid = 0;
    gid_t gid = 0;
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<WebServer> server;
    bool bDaemonsMayRun = false;
};

TEST_F(Install, SignInThroughTheWebServerAndSyncWithTheStartedDaemons) {
    // The install puts the six programs into bin/ and nothing else anywhere.
    const Output install = RunCommand(std::string(CMAKE_COMMAND_PATH) + " --install " + BUILD_DIR +
                                      " --prefix " + app.Path());
    ASSERT_EQ(install.iStatus, 0) << install.strText << install.strErrors;
    EXPECT_EQ(
        FilesBeneath(app.Path()),
        (std::set<std::string>{"bin/navix_manager", "bin/recycled", "bin/tarnwell",
                               "bin/tarnwell.cgi", "bin/tarnwell_control", "bin/velmira_rtc"}))
        << install.strText << install.strErrors;

    // The example settings: the fake knows the example's client; the services' hosts are the
    // fake's, the redirect page is the web server's.
    const Json services = Json::ParseString(Example("services.json"));
    fake = std::make_unique<FakeService>(
        "drive_fake.py",
        std::vector<std::string>{"--client-id", services["googledrive"]["client_id"].ToString(),
                                 "--client-secret",
                                 services["googledrive"]["client_secret"].ToString()});
    server = std::make_unique<WebServer>(app.Path() + "/bin/tarnwell.cgi", app.Path(),
                                         std::map<std::string, std::string>{{strUser, "pw"}});
    std::string servicesText = Example("services.json");
    for (int i = 0; i < 3; ++i) Replace(servicesText, "https://accounts.google.com", fake->Url());
    for (int i = 0; i < 2; ++i) Replace(servicesText, "https://www.googleapis.com", fake->Url());
    Replace(servicesText, "https://nas1.example.org",
            "http://127.0.0.1:" + std::to_string(server->Port()));
    WriteSetting("services.json", servicesText, 0644);
    std::string platformText = Example("platform.json");
    Replace(platformText, "\"/var/run\"", "\"" + RunDir() + "\"");
    Replace(platformText, "\"alice\": \"/srv/homes/alice\"",
            "\"" + strUser + "\": \"" + Home() + "\"");
    Replace(platformText, "\"/srv/Public\"", "\"" + (dir / "Public") + "\"");
    WriteSetting("platform.json", platformText, 0644);
    // The device's record of the web session that the sign-in is made from.
    WriteTextFile(RunDir() + "/login.log", std::string(kSession) + " " + strUser + "\n");
    ASSERT_EQ(chmod((RunDir() + "/login.log").c_str(), 0600), 0);

    // The sign-in address of the web API, consent at the service, and its redirect through
    // the web server's landing page.
    const auto info = server->Get(
        server->AuthPath() + "?" + WebServer::Form({{"act", "get_login_info"}, {"sid", kSession}}),
        strUser);
    ASSERT_EQ(info.iStatus, 200) << server->ProgramLog();
    const std::string loginUrl =
        Json::ParseString(info.strBody)["login_info"]["googledrive"]["login_url"].ToString();
    ASSERT_EQ(loginUrl.rfind(fake->Url(), 0), 0u) << info.strBody;
    const auto consent = fake->Call("GET", loginUrl.substr(fake->Url().size()));
    ASSERT_EQ(consent.iStatus, 302) << consent.strBody;
    const std::string landing = consent.mapHeaders.at("location");
    const std::string serverUrl = "http://127.0.0.1:" + std::to_string(server->Port());
    ASSERT_EQ(landing.rfind(serverUrl + "/tarnwell/landing?", 0), 0u) << landing;
    const auto landed = server->Get(landing.substr(serverUrl.size()));
    EXPECT_EQ(landed.strBody,
              "<html><head><script language='javascript' type='text/javascript'> "
              "window.open('','_parent',''); window.close();</script></head></html>")
        << server->ProgramLog();
    const auto pending = server->Get(
        server->AuthPath() + "?" + WebServer::Form({{"act", "get_login_info"}, {"sid", kSession}}),
        strUser);
    ASSERT_TRUE(Json::ParseString(pending.strBody)["login"].ToBoolean()) << pending.strBody;

    // A connection with a two-way task; the web API starts its daemon.
    const std::string remoteId =
        fake->Control("drive/create", R"({"name": "Sync", "type": "folder"})").Get("id").ToString();
    WriteOwned(Home() + "/Sync/first.txt", "present before the connection");
    bDaemonsMayRun = true;
    const std::string task = R"({"task_id": 0, "local_root": "/Home/Sync", "remote_root": ")" +
                             remoteId +
                             R"(", "local_root_path": "/Home/Sync", "remote_root_path": "/Sync", )"
                             R"("delete_remote": true, "delete_local": true, "sync_abuse": false, )"
                             R"("trans_gdoc": false, "size_limit": 0, "sync_type": "two_way"})";
    const auto added = server->Post(
        server->AuthPath(),
        WebServer::Form({{"act", "add_new_connection"},
                         {"connection_setting", ConnectionConf().GetJson().ToJsonString(false)},
                         {"task_setting", task}}),
        strUser);
    ASSERT_TRUE(Json::ParseString(added.strBody)["success"].ToBoolean())
        << added.strBody << server->ProgramLog();

    // Stopped and started again as at boot: the started daemon is the installed program.
    const Output stopped = RunCommand(Control("stopall"), 300);
    ASSERT_EQ(stopped.iStatus, 0) << stopped.strText << stopped.strErrors;
    EXPECT_FALSE(IsConnectionDaemonRunning(strUser, 1));
    WriteOwned(Home() + "/Sync/second.txt", "written while the daemon was stopped");
    const Output started = RunCommand(Control("startall"));
    ASSERT_EQ(started.iStatus, 0) << started.strText << started.strErrors;
    EXPECT_TRUE(IsConnectionDaemonRunning(strUser, 1));
    EXPECT_EQ(ProcessesOf(app.Path() + "/bin/tarnwell", uid).size(), 1u);

    EXPECT_TRUE(WaitForRemote(remoteId, "first.txt", "present before the connection"))
        << DaemonLog();
    EXPECT_TRUE(WaitForRemote(remoteId, "second.txt", "written while the daemon was stopped"))
        << DaemonLog();

    // The connection's status from the shell, and its logs where the README says.
    const Output status = RunCommand(Control("get_connection_status " + strUser + " 1"));
    ASSERT_EQ(status.iStatus, 0) << status.strText << status.strErrors;
    EXPECT_EQ(Json::ParseString(status.strText)["service_type"].ToString(), "googledrive");
    const Output tasks = RunCommand(Control("list_task_status " + strUser + " 1"));
    ASSERT_EQ(tasks.iStatus, 0) << tasks.strText << tasks.strErrors;
    EXPECT_EQ(Json::ParseString(tasks.strText)["task_setting"]["remote_root_path"].ToString(),
              "/Sync");
    const std::string connection = Home() + "/.tarnwell/connections/1";
    EXPECT_TRUE(std::filesystem::exists(connection + "/log.txt"));
    EXPECT_TRUE(std::filesystem::exists(connection + "/log.sqlite"));

    const Output stoppedAgain = RunCommand(Control("stopall"), 300);
    EXPECT_EQ(stoppedAgain.iStatus, 0) << stoppedAgain.strText << stoppedAgain.strErrors;
    EXPECT_TRUE(ProcessesOf(app.Path() + "/bin/tarnwell", uid).empty());
}

}  // namespace

/*
 * Builds the surroundings in which the control tests run daemons as an unprivileged user: run
 * folder, platform and service settings, the daemon program and the user's settings folders. SetUp
 * must finish before MakeConnection, which puts its folders into that tree, and a script belongs
 * in a connection's folder before its daemon starts. MakeConnection records its ids so that
 * TearDown can kill their daemons. RunProgram stands apart and runs a program to its end,
 * collecting output and status.
 */
#include "control_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/connection_conf.h"
#include "config/execute_by.h"
#include "control/daemon_control.h"

void ControlTest::SetUp() {
    UserHome::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked before
    // going on.
    if (IsSkipped()) return;
    if (!AsRoot()) GTEST_SKIP() << "needs root to run daemons as another user";
    ASSERT_EQ(chmod(app.Path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(RunDir().c_str(), 0755), 0);
    app.WritePlatformJson(R"({"run_dir": ")" + RunDir() + R"(", "home": {"users": {")" + strUser +
                          R"(": ")" + strHome + R"(", ")" + kGhost + R"(": ")" + strHome +
                          R"("}}})");
    // Account refreshes that tests start in passing reach no real service.
    WriteTextFile(
        app.EtcPath() + "/services.json",
        R"({"googledrive": {"client_id": "c", "client_secret": "s", )"
        R"("redirect_url": "https://nas.example/landing", "endpoints": {)"
        R"("oauth": "http://127.0.0.1:9/auth", "token": "http://127.0.0.1:9/token", )"
        R"("revoke": "http://127.0.0.1:9/revoke", "api": "http://127.0.0.1:9/drive/v3/", )"
        R"("upload": "http://127.0.0.1:9/upload/drive/v3/files"}}})");
    // The program is copied to the path the control code starts, which is also the path KillDaemon
    // matches with -x.
    std::filesystem::copy_file(TEST_DAEMON_PATH, Get_Daemon_Path());
    ASSERT_EQ(chmod(Get_Daemon_Path().c_str(), 0755), 0);
    MakeOwnedDir(strHome + "/.tarnwell");
    MakeOwnedDir(ConnectionsDir());
}

void ControlTest::TearDown() {
    for (int id : vecConnections) KillDaemon(id);
}

std::string ControlTest::ConnDir(int id) const {
    return ConnectionsDir() + "/" + std::to_string(id);
}

void ControlTest::MakeConnection(int id, const std::string& name, bool bToken) {
    MakeOwnedDir(ConnDir(id));
    vecConnections.push_back(id);
    ConnectionConf conf;
    conf.iConnectionID = id;
    conf.strConnectionName = name.empty() ? "connection " + std::to_string(id) : name;
    ConnectionConf::SetUserConnection(conf, strUser);
    if (bToken) {
        WriteTextFile(ConnDir(id) + "/login.oauth", kToken);
    }
}

void ControlTest::WriteScript(int id, const std::string& json) const {
    WriteTextFile(ConnDir(id) + "/daemon_script.json", json);
}

void ControlTest::WaitForSocket(int id) const {
    const std::string sock = ConnDir(id) + "/sock";
    struct stat st;
    // At most 200 polls of 50 ms, about ten seconds; the check after the loop then fails with the
    // socket's path.
    for (int i = 0; i < 200 && stat(sock.c_str(), &st) != 0; ++i) usleep(50000);
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << sock;
}

std::vector<std::string> ControlTest::Requests(int id) const {
    std::vector<std::string> lines;
    std::ifstream in(ConnDir(id) + "/requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void ControlTest::KillDaemon(int id) const {
    const std::string pid = ConnDir(id) + "/pid";
    // Both the executable (-x) and the pid file (-p) must match, so a stale pid now used by
    // another program is not killed.
    Execute_By(true, strUser.c_str(), "/sbin/start-stop-daemon", "start-stop-daemon", "-qK", "-s",
               "KILL", "-x", Get_Daemon_Path().c_str(), "-p", pid.c_str(), nullptr);
}

ProgramRun RunProgram(const std::vector<std::string>& argv) {
    TempDir out;
    const std::string outPath = out / "out";
    const std::string errPath = out / "err";
    ProgramRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        int fdOut = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fdErr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdOut, STDOUT_FILENO);
        dup2(fdErr, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit keeps the child from running the test program's own
        // exit handlers.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives -1, which cannot be confused with an exit status of 0 to
    // 255.
    run.iStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.strOut = ReadTextFile(outPath);
    run.strErr = ReadTextFile(errPath);
    return run;
}

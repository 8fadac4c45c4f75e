/*
 * Sets up connections against a fake Drive service, runs real daemon processes on them and talks
 * to their control sockets. One fake serves the whole suite and is reset before each test, while
 * home folder, settings and processes belong to the single test. The usual order is
 * MakeConnection, AddTask, Start, WaitForSocket, Request and then Terminate or WaitExit. Start
 * records each pid so that TearDown can kill what a test leaves running. The waits poll against a
 * deadline, so a hung daemon fails a test instead of blocking it.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/autofd.h"
#include "base/local_socket.h"
#include "base/paths.h"
#include "config/connection_conf.h"
#include "config/task_conf.h"
#include "control/oauth_factory.h"
#include "support/drive_sign_in.h"

// Shared by the tests of a suite; it is null before SetUpTestSuite and after TearDownTestSuite.
std::unique_ptr<FakeService> DaemonProcess::fake;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

void DaemonProcess::SetUpTestSuite() {
    fake = StartDriveFake();
}

void DaemonProcess::TearDownTestSuite() {
    fake.reset();
}

void DaemonProcess::SetUp() {
    // The fake outlives the single test, so files and faults left by the previous one are cleared
    // here.
    fake->Control("drive/reset");
    fake->ClearFaults();
    strUser = Get_Current_User();
    strHome = dir / "home";
    ASSERT_EQ(mkdir(strHome.c_str(), 0755), 0);
    app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + strHome + R"("}}})");
    WriteTextFile(app.EtcPath() + "/services.json", DriveServicesJson(*fake));
}

void DaemonProcess::TearDown() {
    for (pid_t pid : vecPids) {
        // Signal 0 sends nothing and only asks whether the pid exists. That still holds for a
        // child that ended without being waited for, and waitpid then clears it.
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

std::string DaemonProcess::ConnDir(int id) const {
    return ConnectionConf::GetConnectionDir(strUser, id);
}

void DaemonProcess::MakeConnection(int id, const std::string& schedule) {
    std::filesystem::create_directories(ConnDir(id));
    ConnectionConf conf;
    conf.iConnectionID = id;
    conf.strConnectionName = "conn" + std::to_string(id);
    if (!schedule.empty()) {
        // The same hours go to every day; with an empty schedule the defaults of ConnectionConf
        // stay.
        for (auto& day : conf.schedule.day) day.FromJson(Json(schedule));
    }
    ConnectionConf::SetUserConnection(conf, strUser);
    // The sign-in's pending token becomes the connection's, as the web API binds it.
    const std::string code = fake->Control("oauth/code", std::string(R"({"redirect_uri": ")") +
                                                             DriveFakeClient::kRedirect + "\"}")
                                 .Get("code")
                                 .ToString();
    // The sign-in leaves its token at the user's pending path. Moving it, rather than copying,
    // leaves that path free for the next connection's sign-in.
    LoginOauth(strUser, "googledrive", code);
    std::filesystem::rename(OAuth::Get_New_OAuth_Path(strUser), ConnDir(id) + "/login.oauth");
}

int DaemonProcess::AddTask(int id, const std::string& local) {
    std::filesystem::create_directories(strHome + "/" + local);
    const std::string remote =
        fake->Control("drive/create", R"({"name": ")" + local + R"(", "type": "folder"})")
            .Get("id")
            .ToString();
    // For "Photos" the local root is "/Home/Photos" and the remote path "/Photos", but the remote
    // root is the id the fake gave the folder. AddNewTask fills in iTaskID, which is returned.
    TaskConf conf;
    conf.strLocalRoot = "/Home/" + local;
    conf.strRemoteRoot = remote;
    conf.strLocalRootPath = "/Home/" + local;
    conf.strRemoteRootPath = "/" + local;
    TaskConf::AddNewTask(conf, strUser, id);
    return conf.iTaskID;
}

std::string DaemonProcess::OutPath(pid_t pid) const {
    return dir / ("out." + std::to_string(pid));
}

std::string DaemonProcess::ErrPath(pid_t pid) const {
    return dir / ("err." + std::to_string(pid));
}

pid_t DaemonProcess::Start(const std::vector<std::string>& args, const std::string& program,
                           const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    // The pointers lead into the strings of argv, so argv must be complete before this loop and
    // stay unchanged until the spawn. The null pointer marks the end of the list.
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);
    std::vector<std::string> envText;
    // A variable given here replaces the test's own of that name.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Only the part before "=" is compared: "PATH=/bin" is dropped when env has "PATH".
        if (env.count(text.substr(0, text.find('='))) == 0) envText.push_back(text);
    }
    for (auto& [key, value] : env) envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The output files are named after the pid, known only once the child exists: the child
    // writes into files of the parent's choosing, renamed after the spawn.
    const std::string out = dir / "out.new";
    const std::string err = dir / "err.new";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. Callers must check for -1 before passing the
    // pid on, because kill with -1 signals every process it may reach.
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return -1;
    }
    vecPids.push_back(pid);
    // An open descriptor follows its file through a rename, so the child's later output lands
    // under the new name.
    std::filesystem::rename(out, OutPath(pid));
    std::filesystem::rename(err, ErrPath(pid));
    return pid;
}

bool DaemonProcess::WaitForSocket(int id, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // This also reaps the process, so its exit status is gone and a later WaitExit on the same
        // pid gives -1.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        try {
            // The probe connection closes at once without a request, so the daemon must cope with
            // a client that says nothing.
            AutoFD fd(ConnectLocalSocket(ConnDir(id) + "/sock"));
            return true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(kPoll);
        }
    }
    return false;
}

Json DaemonProcess::Request(int id, const std::string& requestJson) {
    AutoFD fd(ConnectLocalSocket(ConnDir(id) + "/sock"));
    SocketWriteJson(fd.fd, Json::ParseString(requestJson));
    try {
        return SocketReadJson(fd.fd, 30000);
    } catch (const std::runtime_error& e) {
        // The match is on the exact text SocketReadJson raises when the other end closes. Other
        // errors, such as a timeout, go on to the test.
        if (std::string(e.what()) == "end of fd") return Json(nullptr);
        throw;
    }
}

int DaemonProcess::WaitExit(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // A death by signal is reported as a shell would: SIGTERM, number 15, gives 143.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // There is no such child to wait for, for instance because it was already reaped.
        if (done < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(kPoll);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

int DaemonProcess::Terminate(pid_t pid, std::chrono::milliseconds bound) {
    // A program that leaves SIGTERM at its default action yields 143, so 0 means that it handled
    // the signal and ended normally.
    kill(pid, SIGTERM);
    return WaitExit(pid, bound);
}

bool DaemonProcess::WaitForText(const std::string& path, const std::string& text,
                                std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // A missing file counts as text not yet written. The whole file is read each time, so text
        // from before the call matches too.
        if (std::filesystem::exists(path) && ReadTextFile(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

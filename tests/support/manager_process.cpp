#include "manager_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/autofd.h"
#include "base/local_socket.h"

namespace {

// A search may take tens of seconds; the tests' searches take a few.
constexpr int kReplyWaitMs = 60000;

}  // namespace

ManagerHome::ManagerHome(const std::string& appDir, const std::string& pkiFolder) {
    struct passwd* record = geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid());
    if (!record) throw std::runtime_error("no test user");
    strUser = record->pw_name;
    uid = record->pw_uid;
    gid = record->pw_gid;
    strHome = dir / "home";
    if (chmod(dir.Path().c_str(), 0755) != 0 || mkdir(strHome.c_str(), 0755) != 0) {
        throw std::runtime_error("home not made");
    }
    if (geteuid() == 0) {
        if (chown(strHome.c_str(), uid, gid) != 0 || chmod(appDir.c_str(), 0755) != 0 ||
            chmod((appDir + "/bin").c_str(), 0777) != 0 || chmod(pkiFolder.c_str(), 0755) != 0) {
            throw std::runtime_error("test folders not opened to the test user");
        }
    }
}

void ManagerHome::WritePlatformJson(const std::string& appDir, const std::string& caFile) const {
    Json users;
    users.AddObject(strUser, Json(strHome));
    Json home;
    home.AddObject("users", users);
    Json platform;
    platform.AddObject("ca_file", Json(caFile));
    platform.AddObject("home", home);
    WriteTextFile(appDir + "/etc/platform.json", platform.ToJsonString(true));
}

ManagerProcess::ManagerProcess(const std::string& program, const ManagerHome& home, int scale)
    : strUser(home.strUser), strSocket(home.Settings("navix_socket")) {
    // A manager started again finds the folder of the one before.
    if ((mkdir((home.strHome + "/.tarnwell").c_str(), 0700) != 0 && errno != EEXIST) ||
        (geteuid() == 0 && chown((home.strHome + "/.tarnwell").c_str(), home.uid, home.gid) != 0)) {
        throw std::runtime_error("settings folder not made");
    }
    const std::string scaleText = std::to_string(scale);
    // Root's build tree may lie where the test user cannot reach it (a checkout under /root,
    // mode 0700): the user runs a copy in the test's own folder, which it may enter.
    std::string runnable = program;
    if (geteuid() == 0) {
        runnable = home.dir / std::filesystem::path(program).filename().string();
        std::filesystem::copy_file(program, runnable,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(runnable, std::filesystem::perms(0755));
    }
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        syscall(SYS_close_range, 3U, ~0U, 0U);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(home.gid) != 0 || setuid(home.uid) != 0)) {
            _exit(126);
        }
        setenv("TARNWELL_TEST_CLOCK_SCALE", scaleText.c_str(), 1);
        execl(runnable.c_str(), "navix_manager", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        try {
            AutoFD probe(ConnectLocalSocket(strSocket));
            return;
        } catch (const std::exception&) {
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error("navix_manager ended at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

ManagerProcess::~ManagerProcess() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

Json ManagerProcess::Ask(const Json& request) const {
    AutoFD fd(ConnectLocalSocketAsUser(strUser, strSocket));
    SocketWriteJson(fd.fd, request);
    return SocketReadJson(fd.fd, kReplyWaitMs);
}

Json ManagerProcess::Ask(const std::string& act, const std::string& navix) const {
    Json request;
    request.AddObject("act", Json(act));
    request.AddObject("navix", Json(navix));
    return Ask(request);
}

int ManagerProcess::Terminate() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    for (int i = 0; i < 400; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
}

bool ProcessExists(pid_t pid) {
    return ProcessState(pid) != 0;
}

char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    // The name in parentheses may hold spaces; the state follows the last ")".
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

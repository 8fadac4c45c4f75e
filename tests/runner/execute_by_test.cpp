#include "config/execute_by.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/autofd.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

struct RunCase {
    const char* name;
    const char* path;
    const char* argv0;
    const char* arg1;
    const char* arg2;
    int iExpected;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class ExecuteByResult : public testing::TestWithParam<RunCase> {};

TEST_P(ExecuteByResult, GivesTheRawStatus) {
    const RunCase& c = GetParam();
    EXPECT_EQ(Execute_By(true, nullptr, c.path, c.argv0, c.arg1, c.arg2, nullptr), c.iExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ExecuteByResult,
    testing::Values(RunCase{"True", "/bin/true", "true", nullptr, nullptr, 0},
                    RunCase{"False", "/bin/false", "false", nullptr, nullptr, 256},
                    RunCase{"ExitCode3", "/bin/sh", "sh", "-c", "exit 3", 3 * 256},
                    RunCase{"Missing", "/nonexistent/program", "program", nullptr, nullptr,
                            ENOENT * 256},
                    RunCase{"Killed", "/bin/sh", "sh", "-c", "kill -9 $$", 9}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(ExecuteBy, NotExecutableFileGivesItsErrno) {
    TempDir dir;
    WriteTextFile(dir / "plain", "#!/bin/sh\n");
    ASSERT_EQ(chmod((dir / "plain").c_str(), 0644), 0);
    EXPECT_EQ(Execute_By(true, nullptr, (dir / "plain").c_str(), "plain", nullptr), EACCES * 256);
}

TEST(ExecuteBy, FailureLogsTheStatusLinesAndTheFailedStep) {
    LogCapture capture;
    EXPECT_EQ(Execute_By(true, nullptr, "/bin/false", "false", nullptr), 256);
    EXPECT_EQ(Execute_By(true, nullptr, "/nonexistent/program", "program", nullptr), 512);
    std::string text = capture.Text();
    EXPECT_NE(text.find("Process WIFEXITED 1\n"), std::string::npos);
    EXPECT_NE(text.find("Process WEXITSTATUS 1\n"), std::string::npos);
    EXPECT_NE(text.find("Process WIFSIGNALED 0\n"), std::string::npos);
    EXPECT_NE(text.find("Process exited 256\n"), std::string::npos);
    EXPECT_NE(text.find("execl failed No such file or directory\n"), std::string::npos);
}

TEST(ExecuteBy, ArgumentsReachTheProgramUnparsed) {
    TempDir dir;
    std::string target = dir / "a b; touch injected";
    EXPECT_EQ(Execute_By(true, nullptr, "/bin/mkdir", "mkdir", "-p", target.c_str(), nullptr), 0);
    struct stat st;
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_NE(stat((dir / "injected").c_str(), &st), 0);
}

TEST(ExecuteBy, UnknownUserRunsNothing) {
    TempDir dir;
    std::string target = dir / "made";
    LogCapture capture;
    int rc = Execute_By(true, "no-such-user-tarnwell", "/bin/mkdir", "mkdir", "-p", target.c_str(),
                        nullptr);
    EXPECT_NE(rc, 0);
    EXPECT_NE(capture.Text().find("Get_Nas_User_Ids fail"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0);
}

TEST(ExecuteBy, StandardStreamsOpenOrClosed) {
    LogCapture capture;
    EXPECT_EQ(Execute_By(false, nullptr, "/bin/sh", "sh", "-c", "echo visible-line >&2", nullptr),
              0);
    EXPECT_NE(capture.Text().find("visible-line"), std::string::npos);
    // The shell's test of descriptors 0 to 2 opens nothing that could take their numbers.
    EXPECT_EQ(Execute_By(true, nullptr, "/bin/sh", "sh", "-c",
                         "[ ! -e /proc/$$/fd/0 ] && [ ! -e /proc/$$/fd/1 ] && "
                         "[ ! -e /proc/$$/fd/2 ]",
                         nullptr),
              0);
}

TEST(ExecuteBy, CurrentUserRunsWithoutSwitch) {
    struct passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(Execute_By(true, me->pw_name, "/bin/true", "true", nullptr), 0);
}

// A thread that holds the log lock while another forks must not freeze the child: the
// child's copy of the lock would stay held for ever.
TEST(ExecuteBy, ChildDoesNotNeedLocksHeldByOtherThreads) {
    std::promise<void> held;
    std::atomic<bool> bRelease{false};
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> guard(log_mutex);
        held.set_value();
        while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    held.get_future().wait();
    std::atomic<bool> bStop{false};
    std::thread busy([&] {
        while (!bStop) {
            std::ostringstream text;
            text << "allocating " << std::string(100, 'x');
            (void)text.str();
        }
    });
    auto run = std::async(std::launch::async, [] {
        int failed = Execute_By(true, nullptr, "/nonexistent/program", "program", nullptr);
        int good = Execute_By(true, nullptr, "/bin/true", "true", nullptr);
        return std::make_pair(failed, good);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bRelease = true;
    holder.join();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    bStop = true;
    busy.join();
    auto [failed, good] = run.get();
    EXPECT_EQ(failed, 512);
    EXPECT_EQ(good, 0);
}

void IgnoreSignal(int) {}

// A handler without SA_RESTART interrupts the wait; the program's result must still come
// back, and the child must not be left unreaped.
TEST(ExecuteBy, InterruptedWaitStillReapsTheChild) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    pthread_t caller = pthread_self();
    std::atomic<bool> bDone{false};
    std::thread interrupter([&] {
        for (int i = 0; i < 20 && !bDone; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!bDone) pthread_kill(caller, SIGUSR1);
        }
    });
    int rc = Execute_By(true, nullptr, "/bin/sh", "sh", "-c", "sleep 0.3; exit 4", nullptr);
    bDone = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(rc, 4 * 256);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class ExecuteByAsUser : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
        struct passwd* nobody = getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user nobody";
        uidNobody = nobody->pw_uid;
        gidNobody = nobody->pw_gid;
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        strOwned = dir / "owned";
        ASSERT_EQ(mkdir(strOwned.c_str(), 0755), 0);
        ASSERT_EQ(chown(strOwned.c_str(), uidNobody, gidNobody), 0);
    }

    TempDir dir;
    std::string strOwned;
    uid_t uidNobody = 0;
    gid_t gidNobody = 0;
};

TEST_F(ExecuteByAsUser, WhatTheProgramMakesBelongsToTheUser) {
    std::string made = strOwned + "/a/b";
    ASSERT_EQ(Execute_By(true, "nobody", "/bin/mkdir", "mkdir", "-p", made.c_str(), nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uidNobody);
    EXPECT_EQ(st.st_gid, gidNobody);
    // Root's own folder stays closed to the user.
    std::string denied = dir / "denied";
    EXPECT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    EXPECT_NE(Execute_By(true, "nobody", "/bin/mkdir", "mkdir", denied.c_str(), nullptr), 0);
}

TEST_F(ExecuteByAsUser, ProgramRunsWithoutTheCallersGroups) {
    std::string out = strOwned + "/ids";
    std::string script = "id -u > '" + out + "'; id -G >> '" + out + "'";
    ASSERT_EQ(Execute_By(true, "nobody", "/bin/sh", "sh", "-c", script.c_str(), nullptr), 0);
    std::istringstream ids(ReadTextFile(out));
    uid_t uid;
    ids >> uid;
    EXPECT_EQ(uid, uidNobody);
    gid_t group;
    while (ids >> group) EXPECT_NE(group, 0u) << "root's group leaked into the program";
}

// A variable set for the test's length, put back as it was afterwards.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : strName(name) {
        if (const char* previous = getenv(name)) optPrevious = previous;
        setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (optPrevious) {
            setenv(strName.c_str(), optPrevious->c_str(), 1);
        } else {
            unsetenv(strName.c_str());
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::string strName;
    std::optional<std::string> optPrevious;
};

// The web API runs programs (start-stop-daemon, and through it the daemons) with the request
// in its environment: what they get is built afresh, with the user's own HOME and USER.
TEST_F(ExecuteByAsUser, ProgramGetsAFixedEnvironmentNotTheCallers) {
    const ScopedVariable variables[] = {{"HTTP_AUTHORIZATION", "Basic dXNlcjpwdw=="},
                                        {"QUERY_STRING", "act=x&password=pw"},
                                        {"REMOTE_USER", "nobody"},
                                        {"HOME", "/root"},
                                        {"USER", "root"},
                                        {"PATH", "/tmp/planted:/usr/bin:/bin"},
                                        {"TARNWELL_APP_DIR", "/opt/app"},
                                        {"TARNWELL_TEST_CLOCK_SCALE", "4"},
                                        {"TARNWELL_TESTX", "no"}};
    const std::string out = strOwned + "/environ";
    const std::string script = "cat /proc/$$/environ > '" + out + "'";
    ASSERT_EQ(Execute_By(true, "nobody", "/bin/sh", "sh", "-c", script.c_str(), nullptr), 0);
    const std::string text = ReadTextFile(out);
    std::map<std::string, std::string> seen;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\0', at), text.size());
        const std::string entry = text.substr(at, end - at);
        const size_t equals = entry.find('=');
        seen[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
        at = end + 1;
    }
    for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = getenv(sanitizer);
        EXPECT_EQ(seen.count(sanitizer), value ? 1u : 0u) << sanitizer;
        seen.erase(sanitizer);
    }
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::map<std::string, std::string> expected = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", nobody->pw_dir},
        {"USER", "nobody"},
        {"LANG", "C.UTF-8"},
        {"TARNWELL_APP_DIR", "/opt/app"},
        {"TARNWELL_TEST_CLOCK_SCALE", "4"}};
    EXPECT_EQ(seen, expected);
}

// The group switch fails with EPERM first, and the child's exit code carries it.
TEST(ExecuteBy, CallerWithoutRightsCannotSwitch) {
    if (geteuid() != 0) {
        EXPECT_EQ(Execute_By(true, "root", "/bin/true", "true", nullptr), EPERM * 256);
        return;
    }
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    EXPECT_EXIT(
        {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
            _exit(Execute_By(true, "root", "/bin/true", "true", nullptr) == EPERM * 256 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Inside a user namespace whose group list is locked ("deny"), the switch of the child's
// supplementary groups fails while the gid and uid switches work: the program must not run
// with the caller's groups, so the child ends with the errno of that step.
TEST(ExecuteBy, DeniedGroupSwitchEndsTheChild) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to map ids into a user namespace";
    struct passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    int ready[2], go[2], result[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = unshare(CLONE_NEWUSER) == 0 ? 'U' : 'F';
        (void)!write(ready[1], &byte, 1);
        if (byte != 'U' || read(go[0], &byte, 1) != 1 || byte != 'G') _exit(2);
        int rc = Execute_By(true, "nobody", "/bin/true", "true", nullptr);
        (void)!write(result[1], &rc, sizeof(rc));
        _exit(0);
    }
    // Each of these files takes its whole content in one write.
    auto writeProc = [&](const char* name, const std::string& text) {
        const std::string path = "/proc/" + std::to_string(child) + "/" + name;
        AutoFD fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.fd < 0 ||
            write(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error(path);
        }
    };
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const bool bMade = byte == 'U';
    bool bMapped = false;
    if (bMade) {
        try {
            writeProc("setgroups", "deny");
            writeProc("uid_map",
                      "0 0 1\n" + std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
            writeProc("gid_map",
                      "0 0 1\n" + std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
            bMapped = true;
        } catch (const std::exception&) {
        }
    }
    byte = bMapped ? 'G' : 'S';
    (void)!write(go[1], &byte, 1);
    int rc = -1;
    const bool bRan = bMapped && read(result[0], &rc, sizeof(rc)) == sizeof(rc);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]}) close(fd);
    // The kernel makes no user namespace for a process in a chroot, nor where it is disabled.
    if (!bMade) GTEST_SKIP() << "no user namespace can be made here (a chroot cannot make one)";
    if (!bMapped) GTEST_SKIP() << "the ids of a user namespace cannot be mapped here";
    ASSERT_TRUE(bRan);
    EXPECT_EQ(rc, EPERM * 256);
}

}  // namespace

#pragma once
// Whole daemon processes against the Drive fake: connections of the user running the tests
// (home folder, settings, a token signed in at the fake, tasks), the daemon started on one,
// and its control socket.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

class DaemonProcess : public testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    std::string ConnDir(int id) const;
    // The connection's folder and settings (every hour allowed unless `schedule` says
    // otherwise: 24 characters of "0"/"1" for each day) with a token signed in at the fake.
    void MakeConnection(int id, const std::string& schedule = "");
    // A two-way task between "/Home/<local>" and a new folder of that name at the fake.
    int AddTask(int id, const std::string& local);

    // Starts `program` with `args` and the test's environment, in which `env` replaces or adds
    // variables; standard output and error go to files of the test.
    pid_t Start(const std::vector<std::string>& args, const std::string& program = DAEMON_PATH,
                const std::map<std::string, std::string>& env = {});
    // Waits (bounded) until the connection's socket answers; false when it never does or
    // the process ended.
    bool WaitForSocket(int id, pid_t pid);
    // One request on a connection of its own; the reply, or null when the daemon closed the
    // connection without one.
    Json Request(int id, const std::string& requestJson);
    // The exit status once `pid` ends within `bound`; -1 when it had to be killed.
    int WaitExit(pid_t pid, std::chrono::milliseconds bound);
    // SIGTERM, then WaitExit.
    int Terminate(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Waits (bounded) until `path` contains `text`.
    bool WaitForText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds bound);
    std::string OutPath(pid_t pid) const;
    std::string ErrPath(pid_t pid) const;

    static std::unique_ptr<FakeService> fake;
    TempDir dir;
    TestAppDir app;
    std::string strUser;
    std::string strHome;
    std::vector<pid_t> vecPids;
};

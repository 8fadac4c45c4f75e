// SIGTERM to a daemon that syncs, to one whose cloud refuses it and to an idle one: once the
// stop is asked, no wait of any thread goes on past the one-second step under way. The test
// build's clock writes down every sleep that ends after the exit flag is set; lengths are the
// daemon's own (virtual) seconds, so nothing here depends on how fast the machine is.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// One virtual second is 50 ms: long enough that the main thread's shutdown reaches the
// tasks within a step or two of theirs, short enough for back-offs of 16 s.
constexpr int kScale = 20;

struct Slept {
    int iThread = 0;
    std::chrono::nanoseconds length{0};
    bool bBegunAfter = false;
};

std::vector<Slept> ReadSleeps(const std::string& path) {
    std::vector<Slept> sleeps;
    std::ifstream in(path);
    int thread = 0;
    long long ns = 0;
    int after = 0;
    while (in >> thread >> ns >> after) {
        sleeps.push_back({thread, std::chrono::nanoseconds(ns), after != 0});
    }
    return sleeps;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void WriteFiles(const std::string& folder, const std::string& prefix, int count, size_t size) {
    const std::string content(size, 'x');
    for (int i = 0; i < count; ++i) {
        WriteTextFile(folder + "/" + prefix + std::to_string(i), content + std::to_string(i));
    }
}

class DaemonStop : public DaemonProcess {
  protected:
    pid_t StartRecorded(int id) {
        strRecord = dir / "sleeps";
        return Start({std::to_string(id)}, SCALED_DAEMON_PATH,
                     {{"TARNWELL_TEST_CLOCK_SCALE", std::to_string(kScale)},
                      {"TARNWELL_TEST_SLEEP_RECORD", strRecord}});
    }

    // Waits (bounded) until the connection's log holds `part` at least `times` times.
    bool WaitForCount(int id, const std::string& part, size_t times) {
        const std::string log = ConnDir(id) + "/log.txt";
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Count(ReadTextFile(log), part) >= times) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // SIGTERM, an exit of its own with 0, and no sleep after the stop that outlasts the
    // step under way. A thread may take one step per wait it was in and the steps until the
    // shutdown reaches its task; sub-second polls of the transfer queue are not waits for
    // time and are left out of its sum.
    void StopPromptly(pid_t pid, const std::string& what) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(Terminate(pid, 120s), 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        std::cout << "[ figure   ] " << what << ": the stop took " << took.count()
                  << " ms of real time on a clock " << kScale << " times fast\n";
        std::map<int, std::chrono::nanoseconds> steps;
        const std::vector<Slept> sleeps = ReadSleeps(strRecord);
        EXPECT_FALSE(sleeps.empty()) << "nothing slept after the stop: the record is not kept";
        for (const Slept& sleep : sleeps) {
            EXPECT_LE(sleep.length, 1s)
                << what << ": thread " << sleep.iThread
                << (sleep.bBegunAfter ? " began" : " was in") << " a sleep of "
                << sleep.length.count() << " ns after the stop";
            if (sleep.length >= 500ms) steps[sleep.iThread] += sleep.length;
        }
        for (const auto& [thread, total] : steps) {
            EXPECT_LE(total, 3s) << what << ": thread " << thread << " slept "
                                 << std::chrono::duration<double>(total).count()
                                 << " s in steps after the stop";
        }
    }

    std::string strRecord;
};

TEST_F(DaemonStop, ASyncingDaemonStopsWithinAStep) {
    MakeConnection(1);
    AddTask(1, "Busy");
    const std::string local = strHome + "/Busy";
    WriteFiles(local, "first", 60, 4096);
    // Uploads take a while, so that some are under way when the stop comes.
    fake->AddFault(R"({"path_prefix": "/upload/drive/v3/files", "delay": 0.3, "times": -1})");
    const pid_t pid = StartRecorded(1);
    ASSERT_TRUE(WaitForSocket(1, pid));
    ASSERT_TRUE(WaitForCount(1, "LocalTreeIndex END", 1));
    ASSERT_TRUE(WaitForCount(1, "upload", 1));
    // Changes the watcher holds until they settle, 10 s after they were made. The stop comes
    // about four seconds in, when the local indexer waits for them.
    WriteFiles(local, "later", 5, 100);
    ASSERT_TRUE(WaitForCount(1, "LocalChange /later", 5));
    std::this_thread::sleep_for(std::chrono::seconds(4) / kScale);
    StopPromptly(pid, "syncing");
}

TEST_F(DaemonStop, ADaemonInItsDriversBackOffStopsWithinAStep) {
    MakeConnection(1);
    AddTask(1, "Away");
    // Sign-in and the root pass; every listing is refused, so the remote indexer backs off
    // 1, 2, 4, 8 and 16 seconds.
    fake->AddFault(R"({"method": "GET", "path": "/drive/v3/files", "status": 503, "times": -1})");
    const pid_t pid = StartRecorded(1);
    ASSERT_TRUE(WaitForSocket(1, pid));
    // The fifth back-off is the 16-second one.
    ASSERT_TRUE(WaitForCount(1, "Waitting", 5));
    StopPromptly(pid, "cloud refusing");
}

TEST_F(DaemonStop, AnIdleDaemonStopsWithinAStep) {
    MakeConnection(1);
    AddTask(1, "Calm");
    WriteFiles(strHome + "/Calm", "file", 3, 100);
    const pid_t pid = StartRecorded(1);
    ASSERT_TRUE(WaitForSocket(1, pid));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::string status;
    while (status != "done" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        Json reply = Request(1, R"({"act": "list_task_status"})");
        if (reply["success"].ToBoolean() && reply["list"].GetArraySize() == 1) {
            status = reply["list"][0]["status"].ToString();
        }
    }
    ASSERT_EQ(status, "done");
    StopPromptly(pid, "idle");
}

}  // namespace

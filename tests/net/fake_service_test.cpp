#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/autofd.h"
#include "fake_service.h"
#include "temp_dir.h"

namespace {

bool Accepts(int port) {
    AutoFD sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A test that crashes never stops its fake: the fake must go by itself, or it keeps the
// test run's output open and the run waits for it.
TEST(FakeService, AFakeEndsWhenItsTestProcessDies) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    AutoFD readEnd(pipeFds[0]);
    AutoFD writeEnd(pipeFds[1]);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        readEnd.Close();
        auto* fake = new FakeService("http_fake.py");  // never stopped: the process "crashes"
        int port = fake->Port();
        ssize_t written = write(writeEnd.fd, &port, sizeof port);
        _exit(written == sizeof port ? 0 : 1);
    }
    writeEnd.Close();
    int port = 0;
    ASSERT_EQ(read(readEnd.fd, &port, sizeof port), static_cast<ssize_t>(sizeof port));
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Accepts(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(Accepts(port)) << "the fake outlived its test process";
}

// The plain peer's /blob/10 holds the bytes 0..9.
std::string Bytes(int from, int to) {
    std::string bytes;
    for (int i = from; i <= to; ++i) bytes += static_cast<char>(i);
    return bytes;
}

TEST(FakeService, RangesAreServedAsHttpSays) {
    struct Case {
        const char* range;
        int iStatus;
        std::string strBody;
        const char* contentRange;  // null: none expected
    };
    const std::vector<Case> cases = {
        {"bytes=2-4", 206, Bytes(2, 4), "bytes 2-4/10"},
        {"bytes=8-20", 206, Bytes(8, 9), "bytes 8-9/10"},
        {"bytes=7-", 206, Bytes(7, 9), "bytes 7-9/10"},
        {"bytes=-3", 206, Bytes(7, 9), "bytes 7-9/10"},
        {"bytes=-20", 206, Bytes(0, 9), "bytes 0-9/10"},
        {"bytes=9-9", 206, Bytes(9, 9), "bytes 9-9/10"},
        // A last byte before the first makes the header invalid: it is ignored.
        {"bytes=5-2", 200, Bytes(0, 9), nullptr},
        {"bytes=abc", 200, Bytes(0, 9), nullptr},
        {"items=0-1", 200, Bytes(0, 9), nullptr},
        {"bytes=0-1,4-5", 200, Bytes(0, 9), nullptr},
        // Only a first byte past the end (or an empty suffix) cannot be satisfied.
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=10-20", 416, "", "bytes */10"},
        {"bytes=-0", 416, "", "bytes */10"},
    };
    FakeService fake("http_fake.py");
    for (const auto& c : cases) {
        auto reply = fake.Call("GET", "/blob/10", "", {std::string("Range: ") + c.range});
        EXPECT_EQ(reply.iStatus, c.iStatus) << c.range;
        EXPECT_EQ(reply.strBody, c.strBody) << c.range;
        auto found = reply.mapHeaders.find("content-range");
        if (c.contentRange) {
            EXPECT_TRUE(found != reply.mapHeaders.end() && found->second == c.contentRange)
                << c.range;
        } else {
            EXPECT_TRUE(found == reply.mapHeaders.end()) << c.range;
        }
    }
    EXPECT_EQ(fake.Call("GET", "/blob/0", "", {"Range: bytes=0-"}).iStatus, 416);
}

TEST(FakeService, FaultsMatchQueryParametersAndHeaders) {
    FakeService fake("http_fake.py");
    fake.AddFault(R"({"path": "/status/200", "query": {"page": "2"}, "status": 503, "times": -1})");
    EXPECT_EQ(fake.Call("GET", "/status/200").iStatus, 200);
    EXPECT_EQ(fake.Call("GET", "/status/200?page=1").iStatus, 200);
    EXPECT_EQ(fake.Call("GET", "/status/200?page=2&x=1").iStatus, 503);
    EXPECT_EQ(fake.Call("GET", "/status/200?page=2").iStatus, 503);
    fake.ClearFaults();

    fake.AddFault(R"({"header": {"X-Fault": "on"}, "status": 500, "times": -1})");
    EXPECT_EQ(fake.Call("GET", "/status/200").iStatus, 200);
    EXPECT_EQ(fake.Call("GET", "/status/200", "", {"X-Fault: off"}).iStatus, 200);
    EXPECT_EQ(fake.Call("GET", "/status/200", "", {"x-fault: on"}).iStatus, 500);
}

TEST(FakeService, AFaultCanLetTheFirstMatchesPass) {
    FakeService fake("http_fake.py");
    fake.AddFault(R"({"path": "/status/200", "skip": 2, "status": 503})");
    std::vector<int> seen;
    // A request that does not match uses up nothing.
    fake.Call("GET", "/status/204");
    for (int i = 0; i < 4; ++i) seen.push_back(fake.Call("GET", "/status/200").iStatus);
    EXPECT_EQ(seen, (std::vector<int>{200, 200, 503, 200}));
}

// The fake's standard error lands in the test log, which must not show a token.
TEST(FakeService, RequestLinesOnStandardErrorAreRedacted) {
    TempDir dir;
    const std::string logPath = dir / "fake.err";
    {
        AutoFD log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(log.fd, 0);
        AutoFD saved(dup(STDERR_FILENO));
        ASSERT_GE(saved.fd, 0);
        fflush(stderr);
        dup2(log.fd, STDERR_FILENO);
        FakeService fake("http_fake.py");  // inherits the log as its standard error
        dup2(saved.fd, STDERR_FILENO);
        fake.Call("GET", "/status/200?access_token=tok-SECRET1&page=2");
        fake.Call("POST", "/status/400?refresh_token=rt-SECRET2#code=SECRET3");
        fake.Stop();
    }
    const std::string log = ReadTextFile(logPath);
    EXPECT_NE(log.find("access_token=***&page=2"), std::string::npos) << log;
    EXPECT_NE(log.find("refresh_token=***"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

}  // namespace

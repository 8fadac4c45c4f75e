#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/autofd.h"
#include "fake_service.h"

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

}  // namespace

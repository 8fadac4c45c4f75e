#include "tunnel_stand_in.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "net/http_client.h"
#include "temp_dir.h"

namespace {

int FreePort() {
    AutoFD sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
}

// Starts the program as the manager does: argv "velmira_rtc" alone, one environment entry,
// SIGUSR1 blocked so that the child's signal waits for the test.
class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &previous);
    }
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        const timespec none{0, 0};
        while (sigtimedwait(&usr1, nullptr, &none) == SIGUSR1) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void Start(int port) {
        std::string argument = "velmira_rtc";
        environment =
            "WEBRTC_INFO={ \"signaling_url\": \"wss://s\", \"stun_urls\": [ ], "
            "\"proxy_port_http\": 5000, \"local_port\": " +
            std::to_string(port) + " }";
        char* argv[] = {argument.data(), nullptr};
        char* envp[] = {environment.data(), nullptr};
        ASSERT_EQ(posix_spawn(&child, standIn.ProgramPath().c_str(), nullptr, nullptr, argv, envp),
                  0);
    }
    bool Signalled(int seconds) {
        const timespec bound{seconds, 0};
        siginfo_t info{};
        return sigtimedwait(&usr1, &info, &bound) == SIGUSR1 && info.si_pid == child;
    }
    int ExitStatus() {
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TestAppDir app;
    TunnelStandIn standIn{app.Path()};
    sigset_t usr1{};
    sigset_t previous{};
    pid_t child = -1;
    std::string environment;
};

TEST_F(StandInTest, RecordsItsStartServesTheProbeAndSignals) {
    standIn.SetOrders({"signal", "P-9"});
    const int port = FreePort();
    Start(port);
    ASSERT_TRUE(Signalled(20));

    HttpClient probe("http://127.0.0.1:" + std::to_string(port) +
                     "/portal/apis/login.cgi?act=identify&message=" + HttpClient::Encode("m+1"));
    probe.SetTimeOut(20);
    probe.Perform();
    EXPECT_EQ(probe.GetJsonResponse()["result"].ToString(), "P-9");

    std::vector<Json> starts = standIn.Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["pid"].ToInt(), child);
    EXPECT_EQ(starts[0]["ppid"].ToInt(), getpid());
    EXPECT_EQ(starts[0]["argv"].GetArraySize(), 1);
    EXPECT_EQ(starts[0]["argv"][0].ToString(), standIn.ProgramPath());
    ASSERT_EQ(starts[0]["environ"].GetArraySize(), 1);
    EXPECT_EQ(starts[0]["environ"][0].ToString(), environment);
    EXPECT_EQ(starts[0]["local_port"].ToInt(), port);
    std::vector<Json> requests = standIn.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["message"].ToString(), "m+1");
}

TEST_F(StandInTest, EndsOrStaysSilentAsOrdered) {
    standIn.SetOrders({"exit", "", 0, 5});
    Start(FreePort());
    EXPECT_EQ(ExitStatus(), 5);

    standIn.RemoveOrders();
    Start(FreePort());
    EXPECT_EQ(ExitStatus(), 3);

    // A silent one answers its probe and never signals; one that loses its peer ends.
    standIn.SetOrders({"silent", "P"});
    const int port = FreePort();
    Start(port);
    HttpClient probe("http://127.0.0.1:" + std::to_string(port) +
                     "/portal/apis/login.cgi?act=identify&message=m");
    probe.SetTimeOut(20);
    for (int attempt = 0;; ++attempt) {
        try {
            probe.Perform();
            break;
        } catch (const HttpException&) {
            ASSERT_LT(attempt, 200) << "the stand-in never listened";
            usleep(50000);
        }
    }
    EXPECT_EQ(probe.GetJsonResponse()["result"].ToString(), "P");
    EXPECT_FALSE(Signalled(0));
    kill(child, SIGKILL);
    ExitStatus();

    standIn.SetOrders({"signal", "P", 0, 0, 0.2});
    Start(FreePort());
    EXPECT_TRUE(Signalled(20));
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_EQ(standIn.Starts().size(), 4u);
}

}  // namespace

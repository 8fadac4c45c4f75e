// The tunnel program's start, run as its parent runs it (this process is the parent and counts
// the SIGUSR1s it gets): what it does without start information, with start information it
// cannot use, and when its local port is taken; the parent is signalled only for a listener
// that accepts. Its log on a file, as navix_manager gives it one, stays within the bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/autofd.h"
#include "base/log.h"
#include "net_namespaces.h"
#include "socket_io.h"
#include "temp_dir.h"
#include "tunnel_device_side.h"
#include "tunnel_program.h"

namespace {

using namespace std::chrono_literals;

constexpr char kAddressA[] = "198.18.53.1";
constexpr char kAddressB[] = "198.18.53.2";

bool ExitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool FailedByItself(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string ReadAt(int fd, off_t offset, size_t length) {
    std::string text(length, '\0');
    const ssize_t got = pread(fd, text.data(), length, offset);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

// The file's offset is shared with this test, which puts it at the bound: the first entry goes
// past it, the file is rewound, and the later entries start it again; each entry is written
// once.
TEST(TunnelProgramEntry, ItsLogOnAFileIsWrittenOnceAndRewoundPastTheBound) {
    TempDir dir;
    const std::string path = dir / "velmira_rtc_log.txt";
    AutoFD log(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(log.fd, 0);
    ASSERT_EQ(lseek(log.fd, kLogFileBound, SEEK_SET), kLogFileBound);
    // Not JSON: the start, the raise, the end of the start.
    {
        TunnelProgram program(VELMIRA_RTC_PATH, "{\"signaling_url\": ", -1, log.fd);
        EXPECT_TRUE(FailedByItself(program.WaitExit(30s)));
    }

    const off_t end = lseek(log.fd, 0, SEEK_END);
    const std::string past =
        ReadAt(log.fd, kLogFileBound, static_cast<size_t>(end - kLogFileBound));
    EXPECT_EQ(Count(past, "velmira_rtc start\n"), 1u) << past;
    const std::string head = ReadAt(log.fd, 0, 4096);
    EXPECT_NE(head.find("Throw "), std::string::npos) << head;
    EXPECT_EQ(Count(head, "velmira_rtc start failed\n"), 1u) << head;
    EXPECT_EQ(Count(head, "velmira_rtc start\n"), 0u) << head;
}

TEST(TunnelProgramEntry, WithoutStartInformationEndsAtOnceWithoutASignal) {
    TunnelProgram program(VELMIRA_RTC_PATH, std::nullopt);
    const auto status = program.WaitExit(30s);
    EXPECT_TRUE(ExitedWith(status, 0)) << program.Log();
    EXPECT_EQ(program.Signals(), 0);
    EXPECT_NE(program.Log().find("velmira_rtc start"), std::string::npos) << program.Log();
}

TEST(TunnelProgramEntry, UnusableStartInformationFailsWithoutASignal) {
    const std::string good = R"("signaling_url": "ws://127.0.0.1:9/s/", "stun_urls": [])";
    struct Case {
        const char* name;
        std::string info;
    };
    const Case cases[] = {
        {"not JSON", "{\"signaling_url\": "},
        {"JSON but not an object", "[1, 2]"},
        {"no signaling_url", R"({"stun_urls": [], "local_port": 1, "proxy_port_http": 80})"},
        {"no stun_urls", R"({"signaling_url": "ws://a/", "local_port": 1, "proxy_port_http": 80})"},
        {"no local_port", "{" + good + R"(, "proxy_port_http": 80})"},
        {"no proxy_port_http", "{" + good + R"(, "local_port": 1})"},
        {"signaling_url not a string", R"({"signaling_url": 5, "stun_urls": [], "local_port": 1,
                                           "proxy_port_http": 80})"},
        {"stun_urls not an array", R"({"signaling_url": "ws://a/", "stun_urls": "stun:a",
                                       "local_port": 1, "proxy_port_http": 80})"},
        {"a stun_urls element not a string",
         "{" + good.substr(0, good.size() - 2) + R"([7], "local_port": 1, "proxy_port_http": 80})"},
        {"a stun_urls element not an ICE address",
         "{" + good.substr(0, good.size() - 2) +
             R"(["http://stun.example"], "local_port": 1, "proxy_port_http": 80})"},
        {"local_port out of range",
         "{" + good + R"(, "local_port": 70000, "proxy_port_http": 80})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelProgram program(VELMIRA_RTC_PATH, c.info);
        const auto status = program.WaitExit(30s);
        const std::string log = program.Log();
        EXPECT_TRUE(FailedByItself(status)) << log;
        EXPECT_EQ(program.Signals(), 0);
        EXPECT_NE(log.find("Throw"), std::string::npos) << log;
    }
}

TEST(TunnelProgramEntry, ARelayThatCannotBeReachedFailsWithoutASignal) {
    TunnelProgram program(VELMIRA_RTC_PATH,
                          std::string(R"({"signaling_url": "ws://127.0.0.1:9/s/", "stun_urls": [],
                                          "local_port": 0, "proxy_port_http": 80})"));
    // ConnectWebSocket's own bound is 30 seconds.
    const auto status = program.WaitExit(60s);
    EXPECT_TRUE(FailedByItself(status)) << program.Log();
    EXPECT_EQ(program.Signals(), 0);
}

// The program in the first namespace, the relay, the aiortc peer and a web server in the
// second.
class LinkedEntryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ns = std::make_unique<NamespacePair>("tw-rtce", kAddressA, kAddressB);
    }
    static void TearDownTestSuite() { ns.reset(); }
    void SetUp() override {
        if (!ns->Ready()) GTEST_SKIP() << ns->Why();
        device = std::make_unique<DeviceSide>(*ns, DeviceSide::FarEnd::Aiortc, web.Path());
    }
    void TearDown() override { device.reset(); }

    static std::unique_ptr<NamespacePair> ns;
    TempDir web;
    std::unique_ptr<DeviceSide> device;
};
std::unique_ptr<NamespacePair> LinkedEntryTest::ns;

TEST_F(LinkedEntryTest, ABusyLocalPortFailsWithoutASignal) {
    int port = 0;
    AutoFD busy;
    {
        InNamespace in(ns->Fd(0));
        busy.fd = ListenLoopback(port);
    }
    TunnelProgram program(VELMIRA_RTC_PATH, device->StartInfo(std::to_string(port)), ns->Fd(0));
    const auto status = program.WaitExit(90s);
    const std::string log = program.Log();
    EXPECT_TRUE(FailedByItself(status)) << log;
    EXPECT_EQ(program.Signals(), 0);
    // It failed at the bind, after the link stood.
    EXPECT_NE(log.find("Create listener error"), std::string::npos) << log;
}

TEST_F(LinkedEntryTest, ALocalPortGivenAsAStringOfDigitsIsListenedOn) {
    constexpr int kPort = 18053;
    TunnelProgram program(VELMIRA_RTC_PATH, device->StartInfo("\"18053\""), ns->Fd(0));
    ASSERT_TRUE(program.WaitForSignal(90s)) << program.Log();
    InNamespace in(ns->Fd(0));
    AutoFD client(ConnectLoopback(kPort));
    const char request[] = "GET /ping HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(WriteAll(client.fd, request, sizeof request - 1));
    const std::string reply = ReadToEnd(client.fd);
    EXPECT_NE(reply.find("pong"), std::string::npos) << reply;
    EXPECT_EQ(program.Signals(), 1);
}

}  // namespace

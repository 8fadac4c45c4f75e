// The tunnel program as navix_manager runs it: started with its start information in one
// network namespace, it links through the relay to the device's peer in the other, listens on
// 127.0.0.1 only, tells its parent once (and only once its listener accepts), carries whole
// HTTP transfers byte-exact, several at once, and ends with status 0 soon after the peer goes
// away. The far end is the aiortc peer (an independent reading of the packet format) or the
// layer peer's forwarding tunnel end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <strings.h>
#include <chrono>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "base/hashes.h"
#include "base/json.h"
#include "net_namespaces.h"
#include "socket_io.h"
#include "temp_dir.h"
#include "tunnel_device_side.h"
#include "tunnel_program.h"

// The far end's name in the tests' names.
static void PrintTo(DeviceSide::FarEnd farEnd, std::ostream* out) {
    *out << (farEnd == DeviceSide::FarEnd::Aiortc ? "TheAiortcPeer" : "TheLayerPeer");
}

namespace {

using namespace std::chrono_literals;

constexpr char kAddressA[] = "198.18.54.1";
constexpr char kAddressB[] = "198.18.54.2";
constexpr int kLocalPort = 18054;
constexpr size_t kBig = 64u << 20;

// True when a TCP connection to `address`:`port` from the calling thread's namespace is
// refused.
bool ConnectionRefused(const char* address, int port) {
    AutoFD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    return connect(fd.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
           errno == ECONNREFUSED;
}

void WriteFile(const std::string& path, size_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<unsigned char> block(1 << 20);
    for (size_t offset = 0; offset < size; offset += block.size()) {
        const size_t length = std::min(block.size(), size - offset);
        FillPattern(seed, offset, block.data(), length);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(length));
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class VelmiraRtcTest : public ::testing::TestWithParam<DeviceSide::FarEnd> {
  protected:
    static void SetUpTestSuite() {
        ns = std::make_unique<NamespacePair>("tw-rtcv", kAddressA, kAddressB);
    }
    static void TearDownTestSuite() { ns.reset(); }
    void SetUp() override {
        if (!ns->Ready()) GTEST_SKIP() << ns->Why();
    }

    static std::unique_ptr<NamespacePair> ns;
    TempDir web;
    TempDir local;
};
std::unique_ptr<NamespacePair> VelmiraRtcTest::ns;

TEST_P(VelmiraRtcTest, CarriesWholeTransfersSeveralAtOnceOnLoopbackOnly) {
    WriteFile(web / "down", kBig, 1);
    WriteFile(local / "up", kBig, 2);
    DeviceSide device(*ns, GetParam(), web.Path(), LAYER_PEER_PATH);
    TunnelProgram program(VELMIRA_RTC_PATH, device.StartInfo(std::to_string(kLocalPort)),
                          ns->Fd(0));
    ASSERT_TRUE(program.WaitForSignal(90s)) << program.Log();
    {
        // Told: the listener accepts at once.
        InNamespace in(ns->Fd(0));
        AutoFD first(ConnectLoopback(kLocalPort));
        // Only on the loopback address: not from this namespace's own interface, nor from the
        // other side of the veth.
        EXPECT_TRUE(ConnectionRefused(kAddressA, kLocalPort));
    }
    {
        InNamespace in(ns->Fd(1));
        EXPECT_TRUE(ConnectionRefused(kAddressA, kLocalPort));
    }
    EXPECT_NE(program.Log().find("DataChannel cmd open"), std::string::npos);

    // Two whole downloads, a whole upload and small requests, all at once.
    const std::string base = "http://127.0.0.1:" + std::to_string(kLocalPort);
    const std::string curl = "curl -sS --fail --max-time 240 ";
    std::string script;
    for (const char* name : {"down1", "down2"}) {
        script += curl + "-o " + local / name + " " + base + "/files/down & ";
    }
    script += curl + "-T " + local / "up" + " -o " + local / "reply" + " " + base + "/upload & ";
    for (int i = 0; i < 4; ++i) {
        script += curl + "-o " + local / ("ping" + std::to_string(i)) + " " + base + "/ping & ";
    }
    script += "wait";
    ASSERT_EQ(std::system((ns->Exec(0) + "sh -c '" + script + "'").c_str()), 0);

    const std::string want = Get_File_MD5_Hash(web / "down");
    EXPECT_EQ(Get_File_MD5_Hash(local / "down1"), want);
    EXPECT_EQ(Get_File_MD5_Hash(local / "down2"), want);
    Json reply = Json::ParseString(ReadFile(local / "reply"));
    EXPECT_EQ(reply["size"].ToInt64(), int64_t(kBig));
    EXPECT_TRUE(
        strcasecmp(reply["md5"].ToString().c_str(), Get_File_MD5_Hash(local / "up").c_str()) == 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadFile(local / ("ping" + std::to_string(i))), "pong");

    EXPECT_EQ(program.Signals(), 1);
    // The descriptions went to the log with their ICE passwords hidden.
    const std::string log = program.Log();
    EXPECT_NE(log.find("a=ice-pwd:***"), std::string::npos);
    for (size_t at = log.find("ice-pwd:"); at != std::string::npos;
         at = log.find("ice-pwd:", at + 1)) {
        EXPECT_EQ(log.compare(at + 8, 3, "***"), 0) << log.substr(at, 60);
    }
}

// The aiortc peer closes its connection as a device that goes away does: the association ends
// at once, and the one-second watch sees it. The layer peer's process ends without a word to
// its peer, which only the unanswered keepalive checks show: the ICE agent gives a silent pair
// up 50 s after its last answer.
TEST_P(VelmiraRtcTest, EndsWithStatusZeroSoonAfterThePeerGoesAway) {
    DeviceSide device(*ns, GetParam(), web.Path(), LAYER_PEER_PATH);
    TunnelProgram program(VELMIRA_RTC_PATH, device.StartInfo(std::to_string(kLocalPort)),
                          ns->Fd(0));
    ASSERT_TRUE(program.WaitForSignal(90s)) << program.Log();
    const auto gone = std::chrono::steady_clock::now();
    device.StopFarEnd();
    const bool bSilent = GetParam() == DeviceSide::FarEnd::Layer;
    // A close the peer announces is seen well within the 50 s a silent pair takes to be given
    // up; how soon is recorded for the benchmarks' eyes, never judged on a loaded machine.
    const auto status = program.WaitExit(bSilent ? 90s : 30s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    ASSERT_TRUE(status) << program.Log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.Log();
    RecordProperty("seconds_to_end", std::to_string(took));
    EXPECT_EQ(program.Signals(), 1);
    {
        // Its listener went with it.
        InNamespace in(ns->Fd(0));
        EXPECT_TRUE(ConnectionRefused("127.0.0.1", kLocalPort));
    }
}

INSTANTIATE_TEST_SUITE_P(FarEnds, VelmiraRtcTest,
                         ::testing::Values(DeviceSide::FarEnd::Aiortc, DeviceSide::FarEnd::Layer));

}  // namespace

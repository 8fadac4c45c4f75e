// The tunnel client's signalling and peer connection against the relay and the aiortc device
// peer, the two in network namespaces of their own joined by a veth pair: the link proved on
// "cmd" and the WebSocket closed after it, the ways a device fails that proof, frames the
// client must ignore, a signalling service that never answers, and no ICE password or TURN
// credential in the log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/autofd.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "net_namespaces.h"
#include "peer_pair.h"
#include "python_peer.h"
#include "rtc_peer_connection.h"
#include "rtc_websocket.h"
#include "socket_io.h"
#include "velmira_rtc_client.h"

namespace {

using namespace std::chrono_literals;

constexpr char kAddressA[] = "198.18.53.1";
constexpr char kAddressB[] = "198.18.53.2";
constexpr char kTurnPassword[] = "TurnSecret-53";

// Shortens one of the client's bounds for a test and puts it back.
class ShortBound {
  public:
    ShortBound(std::chrono::milliseconds& bound, std::chrono::milliseconds value)
        : bound(bound), saved(bound) {
        bound = value;
    }
    ~ShortBound() { bound = saved; }

  private:
    std::chrono::milliseconds& bound;
    std::chrono::milliseconds saved;
};

size_t Count(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

class SignallingTest : public ::testing::Test {
  protected:
    // One pair for the whole program: threads that GStreamer and GLib keep stay in the
    // namespace they were made in.
    static void SetUpTestSuite() {
        ns = std::make_unique<NamespacePair>("tw-rtcs", kAddressA, kAddressB);
    }
    static void TearDownTestSuite() { ns.reset(); }
    void SetUp() override {
        if (!ns->Ready()) GTEST_SKIP() << ns->Why();
        relay = std::make_unique<PythonPeer>(
            "rtc_signalling_relay.py", std::vector<std::string>{"--bind", kAddressB, "--port", "0"},
            ns->Name(1));
        strRelay = "ws://" + std::string(kAddressB) + ":" + std::to_string(relay->WaitForPort());
    }
    void TearDown() override {
        client.reset();
        device.reset();
        relay.reset();
    }

    void StartDevice(const std::string& cmd) {
        device = std::make_unique<PythonPeer>(
            "rtc_device_peer.py",
            std::vector<std::string>{"--signalling", strRelay + "/device", "--cmd", cmd},
            ns->Name(1));
        device->WaitFor("signalling open", 30s);
    }
    // The client's loop thread, and so its peer connection, lives in the first namespace.
    void MakeClient() {
        InNamespace in(ns->Fd(0));
        client = std::make_unique<Velmira_RTC_Client>();
    }
    // ConnectNAS from inside the first namespace, where it makes the WebSocket.
    void ConnectNAS(const std::string& url) {
        InNamespace in(ns->Fd(0));
        client->ConnectNAS(url);
    }

    static std::unique_ptr<NamespacePair> ns;
    std::unique_ptr<PythonPeer> relay;
    std::unique_ptr<PythonPeer> device;
    std::unique_ptr<Velmira_RTC_Client> client;
    std::string strRelay;
};

std::unique_ptr<NamespacePair> SignallingTest::ns;

// The client id follows the address with nothing between, slash or none; the link is proved,
// the WebSocket closed, and the log holds neither ICE password nor TURN credential. The
// client then goes while the link is up and the device goes with it: no handler may reach it.
TEST_F(SignallingTest, ConnectNASLinksAndClosesTheSocketWithNoSecretInTheLog) {
    struct Case {
        std::string path;
        std::string seen;
    };
    const Case cases[] = {{"/signalling/", "/signalling/55667788"},
                          {"/signalling", "/signalling55667788"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        StartDevice("echo");
        LogCapture log;
        MakeClient();
        std::vector<std::string> urls{
            "stun:" + std::string(kAddressB) + ":3478",
            "turn:tunnel-user:" + std::string(kTurnPassword) + "@" + kAddressB + ":3478"};
        client->SetStunTurn(urls);
        ASSERT_NO_THROW(ConnectNAS(strRelay + c.path));
        EXPECT_EQ(relay->WaitFor("client path", 5s), "client path " + c.seen);
        device->WaitFor("text cmd Hello from 123", 10s);

        auto pc = client->GetPeerConnection();
        ASSERT_TRUE(pc);
        EXPECT_EQ(pc->state(), rtc::PeerConnection::State::Connected);
        std::shared_ptr<rtc::WebSocket> socket;
        {
            std::lock_guard<std::recursive_mutex> guard(client->mutexWebSocket);
            socket = client->pWebSocket;
        }
        ASSERT_TRUE(socket);
        EXPECT_FALSE(socket->isOpen());
        for (int i = 0; i < 50 && !socket->isClosed(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(socket->isClosed());
        socket.reset();
        pc.reset();

        device.reset();
        client.reset();
        const std::string text = log.Text();
        EXPECT_GE(Count(text, "a=ice-pwd:***"), 2u) << "both descriptions are logged, redacted";
        EXPECT_FALSE(std::regex_search(text, std::regex("ice-pwd:(?!\\*\\*\\*)")));
        EXPECT_EQ(Count(text, kTurnPassword), 0u);
        EXPECT_EQ(Count(text, "tunnel-user"), 0u);
        EXPECT_NE(text.find("RTC connected"), std::string::npos);
    }
}

// The client's bound runs on a clock that moves only when the test moves it: a closed channel
// ends the attempt by itself, and a silent device's attempt ends once the test, having seen
// the client speak on the open channel, runs the bound out.
TEST_F(SignallingTest, ADeviceThatFailsTheProofOnCmdEndsTheAttempt) {
    struct Case {
        std::string cmd;
        std::string error;
    };
    const Case cases[] = {{"silent", "rtc connection timeout"},
                          {"close", "DataChannel cmd closed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        StartDevice(c.cmd);
        MakeClient();
        {
            FakeClock clock;
            std::future<std::string> attempt = std::async(std::launch::async, [this] {
                try {
                    ConnectNAS(strRelay + "/signalling/");
                    return std::string("ConnectNAS returned");
                } catch (const std::runtime_error& error) {
                    return std::string(error.what());
                }
            });
            if (c.cmd == "silent") {
                // The channel opened and the client spoke: only the answer is missing.
                EXPECT_NO_THROW(device->WaitFor("text cmd Hello from 123", 120s));
                clock.Advance(g_msCommandChannelWait);
            }
            if (attempt.wait_for(120s) != std::future_status::ready) {
                ADD_FAILURE() << "the attempt did not end";
                clock.Advance(g_msCommandChannelWait);
            }
            EXPECT_EQ(attempt.get(), c.error);
        }
        client.reset();
        device.reset();
    }
}

// The tunnel maps no port on the LAN's router: with a multicast route on the client's side,
// no UPnP search (SSDP's M-SEARCH to 239.255.255.250:1900) reaches the other side while the
// link is made.
TEST_F(SignallingTest, NoUpnpSearchLeavesWhileTheLinkIsMade) {
    const std::string link = "tw" + std::to_string(getpid()) + "a";
    ASSERT_EQ(
        std::system(("ip -n " + ns->Name(0) + " route replace 224.0.0.0/4 dev " + link).c_str()),
        0);
    AutoFD listener;
    {
        InNamespace in(ns->Fd(1));
        listener.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    const int reuse = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1900);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ip_mreq group{};
    inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    inet_pton(AF_INET, kAddressB, &group.imr_interface);
    ASSERT_EQ(setsockopt(listener.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)), 0);

    StartDevice("echo");
    MakeClient();
    ASSERT_NO_THROW(ConnectNAS(strRelay + "/signalling/"));
    std::this_thread::sleep_for(2s);
    client.reset();
    std::string seen;
    char datagram[2048];
    for (;;) {
        const ssize_t got = recv(listener.fd, datagram, sizeof(datagram), MSG_DONTWAIT);
        if (got <= 0) break;
        seen.append(datagram, static_cast<size_t>(got));
    }
    std::system(("ip -n " + ns->Name(0) + " route del 224.0.0.0/4 dev " + link).c_str());
    EXPECT_EQ(seen.find("M-SEARCH"), std::string::npos) << seen;
}

// The device's side of the relay spoken byte by byte, so that a test sends the frames it
// likes, binary ones among them. Frames from the relay are left unread.
class RawDeviceSocket {
  public:
    RawDeviceSocket(int nsFd, const std::string& host, int port) {
        InNamespace in(nsFd);
        fd.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("cannot reach the relay");
        }
        SetTimeouts(fd.fd, 20000);
        const std::string upgrade = "GET /device HTTP/1.1\r\nHost: " + host + ":" +
                                    std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        WriteAll(fd.fd, upgrade.data(), upgrade.size());
        std::string reply;
        while (reply.find("\r\n\r\n") == std::string::npos) {
            const std::string more = ReadUpTo(fd.fd, 1);
            if (more.empty()) throw std::runtime_error("the relay did not upgrade: " + reply);
            reply += more;
        }
        if (reply.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("refused: " + reply);
    }

    // One unfragmented frame; opcode 1 is text, 2 binary. A client masks its frames; a zero
    // key leaves the payload as it is.
    void Send(unsigned char opcode, const std::string& payload) {
        std::string frame(1, static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        }
        frame.append(4, '\0');
        frame += payload;
        ASSERT_TRUE(WriteAll(fd.fd, frame.data(), frame.size()));
    }

  private:
    AutoFD fd;
};

// The test plays the device and sends, once the client's offer shows that its peer connection
// exists, frames the client must drop without a word, then one good candidate whose log lines
// show that everything before it has been handled.
TEST_F(SignallingTest, BadFramesAreIgnored) {
    ShortBound wait(g_msCommandChannelWait, 8s);
    const int port = std::stoi(strRelay.substr(strRelay.rfind(':') + 1));
    RawDeviceSocket fakeDevice(ns->Fd(0), kAddressB, port);
    LogCapture log;
    MakeClient();
    std::thread connecting(
        [&] { EXPECT_THROW(ConnectNAS(strRelay + "/signalling/"), std::runtime_error); });
    EXPECT_TRUE(log.WaitFor("onLocalDescription {", 20s));
    struct Frame {
        unsigned char opcode;
        std::string payload;
    };
    const Frame frames[] = {
        {1, "not json {"},
        {1, ""},
        {1, R"({"description":"v=0"})"},
        {1, R"(["type","answer"])"},
        {1, R"({"type":"candidate","candidate":"candidate:1 1 udp 1 198.18.53.9 9 typ host"})"},
        {1, R"({"type":"answer"})"},
        {1, R"({"type":"hello","description":"v=0"})"},
        {2,
         R"({"type":"candidate","candidate":"candidate:1 1 udp 1 198.18.53.8 9 typ host","mid":"0"})"},
        {1,
         R"({"type":"candidate","candidate":"candidate:1 1 udp 1 198.18.53.7 9 typ host","mid":"application0"})"},
    };
    for (const Frame& frame : frames) fakeDevice.Send(frame.opcode, frame.payload);
    EXPECT_TRUE(log.WaitFor("Candidate port 9", 10s));
    connecting.join();
    client.reset();

    const std::string text = log.Text();
    EXPECT_EQ(Count(text, "Candidate type"), 1u) << text;
    EXPECT_NE(text.find("Candidate address 198.18.53.7"), std::string::npos);
    EXPECT_EQ(Count(text, "198.18.53.8"), 0u) << "a binary frame is neither read nor logged";
    EXPECT_EQ(Count(text, "Parse error"), 0u);
    EXPECT_EQ(Count(text, "a task of the event loop"), 0u) << text;
    EXPECT_EQ(Count(text, "mid ''"), 0u) << text;
}

// The client goes while signalling frames pour in: the WebSocket's handler names the client,
// and none may run once its members start to go.
TEST_F(SignallingTest, TheClientGoesWhileFramesPourIn) {
    const int port = std::stoi(strRelay.substr(strRelay.rfind(':') + 1));
    RawDeviceSocket fakeDevice(ns->Fd(0), kAddressB, port);
    MakeClient();
    {
        InNamespace in(ns->Fd(0));
        client->ConnectWebSocket(strRelay + "/signalling/");
    }
    std::atomic<bool> bStop{false};
    std::thread pouring([&] {
        // Paced, so that the loop keeps up and the client goes in bounded time.
        while (!bStop) {
            fakeDevice.Send(1, R"({"type":"candidate"})");
            std::this_thread::sleep_for(200us);
        }
    });
    std::this_thread::sleep_for(300ms);
    client.reset();
    bStop = true;
    pouring.join();
}

// A listener that takes the connection but never answers the upgrade.
TEST(SignallingOpen, AWebSocketThatNeverOpensEndsAfterItsBound) {
    AutoFD listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);

    ShortBound bound(g_msWebSocketOpenWait, 1500ms);
    Velmira_RTC_Client client;
    const auto begin = std::chrono::steady_clock::now();
    try {
        client.ConnectWebSocket("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                "/s/");
        ADD_FAILURE() << "the WebSocket opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "WebSocket open timeout");
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
}

}  // namespace

// The port forward of the tunnel client: its listener, and connections carried through a real
// data channel to a layer peer process in the other namespace, which plays the device's end and
// forwards each session to a loopback server there.

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback_server.h"
#include "net_namespaces.h"
#include "peer_pair.h"
#include "rtc_peer_connection.h"
#include "run_on_loop.h"
#include "socket_io.h"
#include "velmira_rtc_client.h"

using namespace std::chrono_literals;

namespace {

constexpr char kAddressA[] = "198.18.58.1";
constexpr char kAddressB[] = "198.18.58.2";

// The errno of a connection to address:port, 0 when it was made.
int ConnectError(const std::string& address, int port) {
    AutoFD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    return connect(fd.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 ? 0 : errno;
}

std::string Bytes(size_t length, uint32_t seed) {
    std::vector<unsigned char> pattern = Pattern(seed, length);
    return std::string(pattern.begin(), pattern.end());
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ForwardTest : public ::testing::Test {
  protected:
    // One pair of namespaces for the suite: threads that GStreamer and GLib keep for the
    // process stay in the namespace they were made in.
    static void SetUpTestSuite() {
        ns = std::make_unique<NamespacePair>("tw-rtcf", kAddressA, kAddressB);
    }
    static void TearDownTestSuite() { ns.reset(); }

    void SetUp() override {
        if (!ns->Ready()) GTEST_SKIP() << ns->Why();
        // The loop's thread, and so the listener, live in the first namespace.
        InNamespace in(ns->Fd(0));
        client = std::make_unique<Velmira_RTC_Client>();
    }

    void TearDown() override {
        if (!client) return;
        TakeDown();
        {
            std::lock_guard<std::mutex> guard(client->mutexPeerConnection);
            client->pPeerConnection.reset();
        }
        pair.reset();
        peer.reset();
        client.reset();
        server.reset();
    }

    void SetPeer(std::shared_ptr<rtc::PeerConnection> made) {
        std::lock_guard<std::mutex> guard(client->mutexPeerConnection);
        client->pPeerConnection = std::move(made);
    }

    // A peer connection that never links: the forward's channel stays unopened.
    void LonePeer() {
        InNamespace in(ns->Fd(0));
        peer = std::make_shared<rtc::PeerConnection>(rtc::Configuration{});
        SetPeer(peer);
    }

    // A layer peer process in the second namespace as the device's end, forwarding to a
    // loopback server there. Linked first through the command channel, as the program does;
    // or not, and then the forward's channel is the first and opens only once the peers have
    // linked, long after the bind.
    void LinkedPeer(LoopbackServer::Mode mode, bool bLinkFirst = true) {
        {
            InNamespace in(ns->Fd(1));
            server = std::make_unique<LoopbackServer>(mode);
        }
        pair = std::make_unique<PeerPair>(
            *ns, LAYER_PEER_PATH, true, "cmd",
            std::vector<std::string>{"--tunnel", std::to_string(server->Port())});
        if (bLinkFirst) {
            ASSERT_TRUE(pair->Open(20s)) << "the command channel did not open";
        }
        SetPeer(pair->local);
    }

    int Bind(int localPort) {
        return GetOnLoop<int>(*client,
                              [&] { return client->Bind_Tunnel(localPort, DevicePort()); });
    }
    int DevicePort() const { return server ? server->Port() : 80; }

    bool ForwardDown() {
        return GetOnLoop<bool>(*client, [&] {
            return client->vecListener.empty() && client->mapDataChannel.empty() &&
                   client->mapPipedBE.empty();
        });
    }

    // The forward goes as it goes in the program: its channel closes.
    void TakeDown() {
        RunOnLoop(*client, [&] {
            for (auto& entry : client->mapDataChannel) entry.second->close();
        });
        if (pair && Eventually([&] { return ForwardDown(); }, 5s)) return;
        // A channel that never opened reports no close: do what its close task would.
        RunOnLoop(*client, [&] {
            for (auto& entry : client->mapPipedBE) {
                bufferevent_trigger_event(entry.second, BEV_EVENT_EOF, 0);
                bufferevent_flush(entry.second, EV_READ | EV_WRITE, BEV_FINISHED);
            }
            for (auto& entry : client->mapDataChannel) entry.second->detach();
            client->mapDataChannel.clear();
        });
        EXPECT_TRUE(Eventually([&] { return ForwardDown(); }, 10s));
    }

    static std::unique_ptr<NamespacePair> ns;
    std::unique_ptr<LoopbackServer> server;
    std::shared_ptr<rtc::PeerConnection> peer;
    std::unique_ptr<PeerPair> pair;
    std::unique_ptr<Velmira_RTC_Client> client;
};
std::unique_ptr<NamespacePair> ForwardTest::ns;

TEST_F(ForwardTest, BindsTheChosenPortOnTheLoopbackOnlyAndABusyPortLeavesNothing) {
    EXPECT_FALSE(client->IsPCConnected());
    LonePeer();
    const int port = Bind(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(1u, GetOnLoop<size_t>(*client, [&] { return client->vecListener.size(); }));
    {
        InNamespace in(ns->Fd(0));
        EXPECT_EQ(0, ConnectError("127.0.0.1", port));
        // Another host reaches this one at the interface's address: nothing answers there.
        EXPECT_EQ(ECONNREFUSED, ConnectError(kAddressA, port));
    }

    int busyPort = 0;
    AutoFD busy;
    {
        InNamespace in(ns->Fd(0));
        busy.fd = ListenLoopback(busyPort);
    }
    LogCapture log;
    EXPECT_EQ(-1, Bind(busyPort));
    EXPECT_NE(std::string::npos, log.Text().find("Create listener error"));
    EXPECT_EQ(1u, GetOnLoop<size_t>(*client, [&] { return client->vecListener.size(); }));
    EXPECT_EQ(1u, GetOnLoop<size_t>(*client, [&] { return client->mapDataChannel.size(); }));
    EXPECT_EQ(1, GetOnLoop<int>(*client, [&] { return client->iNextPid; }));
}

// The connections come right after the bind, before the channel is open: their first bytes
// are refused by the channel and must still arrive, in order, with all that follows.
TEST_F(ForwardTest, BytesCrossByteExactBothWaysAlsoWhenTheChannelOpensLate) {
    LinkedPeer(LoopbackServer::Mode::Echo, false);
    LogCapture log;
    const std::vector<std::string> payloads = {Bytes(1 << 20, 1), Bytes(300000, 2),
                                               Bytes(12345, 3)};
    std::vector<AutoFD> connections(payloads.size());
    int port = 0;
    RunOnLoop(*client, [&] {
        port = client->Bind_Tunnel(0, server->Port());
        ASSERT_GT(port, 0);
        // Connected and written before the loop can accept, so the session opens at once.
        connections[0].fd = ConnectLoopback(port);
        ASSERT_TRUE(WriteAll(connections[0].fd, payloads[0].data(), 4096));
    });
    {
        InNamespace in(ns->Fd(0));
        for (size_t i = 1; i < payloads.size(); ++i) connections[i].fd = ConnectLoopback(port);
    }
    std::vector<std::thread> writers;
    for (size_t i = 0; i < payloads.size(); ++i) {
        const size_t from = i == 0 ? 4096 : 0;
        writers.emplace_back([&, i, from] {
            WriteAll(connections[i].fd, payloads[i].data() + from, payloads[i].size() - from);
        });
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_TRUE(ReadUpTo(connections[i].fd, payloads[i].size()) == payloads[i])
            << "connection " << i;
    }
    for (std::thread& writer : writers) writer.join();
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("exception ")) << "no send was refused";
}

TEST_F(ForwardTest, SixtyFiveConnectionsAreCarriedAndTheNextIsClosedAtOnce) {
    LinkedPeer(LoopbackServer::Mode::Echo);
    const int port = Bind(0);
    ASSERT_GT(port, 0);
    InNamespace in(ns->Fd(0));
    std::vector<AutoFD> carried(65);
    for (size_t i = 0; i < carried.size(); ++i) {
        carried[i].fd = ConnectLoopback(port);
        const std::string hello = "hello " + std::to_string(i);
        ASSERT_TRUE(WriteAll(carried[i].fd, hello.data(), hello.size()));
        ASSERT_EQ(hello, ReadUpTo(carried[i].fd, hello.size()));
    }
    AutoFD refused(ConnectLoopback(port, 5000));
    bool timedOut = false;
    EXPECT_EQ("", ReadToEnd(refused.fd, &timedOut));
    EXPECT_FALSE(timedOut);
    // The carried ones go on.
    ASSERT_TRUE(WriteAll(carried[64].fd, "still", 5));
    EXPECT_EQ("still", ReadUpTo(carried[64].fd, 5));
}

TEST_F(ForwardTest, TheDeviceClosingTheChannelClosesTheListenerAndTheCarriedConnections) {
    LinkedPeer(LoopbackServer::Mode::Echo);
    const int port = Bind(0);
    ASSERT_GT(port, 0);
    AutoFD open;
    {
        InNamespace in(ns->Fd(0));
        open.fd = ConnectLoopback(port);
    }
    ASSERT_TRUE(WriteAll(open.fd, "ping", 4));
    ASSERT_EQ("ping", ReadUpTo(open.fd, 4));

    Json close;
    close.AddObject("command", Json("close tunnel"));
    pair->remote->Send(close);
    bool timedOut = false;
    EXPECT_EQ("", ReadToEnd(open.fd, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Eventually([&] { return ForwardDown(); }, 10s));
    InNamespace in(ns->Fd(0));
    EXPECT_EQ(ECONNREFUSED, ConnectError("127.0.0.1", port));
    // The peer connection itself stays up.
    EXPECT_TRUE(client->IsPCConnected());
}

}  // namespace

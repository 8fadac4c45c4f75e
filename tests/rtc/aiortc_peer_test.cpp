// The layer against an independent WebRTC peer (aiortc, tests/fakes/rtc_device_peer.py) that
// plays the device: signalling through the relay over the tunnel's JSON messages, the two
// sides in network namespaces of their own joined by a veth pair, no ICE servers. Either side
// offers; "cmd"-style text goes both ways; the peer's advertised largest message holds; a peer
// that closes its connection is seen to go; and a large transfer comes back byte-exact. Two layer
// peers meet through the same relay too, each with a WebSocket of the layer's own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.h"
#include "byte_pattern.h"
#include "peer_pair.h"
#include "peer_process.h"
#include "python_peer.h"
#include "rtc_websocket.h"

namespace {

using namespace std::chrono_literals;
using rtc::binary;
using rtc::message_variant;

constexpr char kAddressA[] = "198.18.52.1";
constexpr char kAddressB[] = "198.18.52.2";

// A layer peer connection whose descriptions and candidates travel over the signalling
// WebSocket in the tunnel's JSON messages, both made inside the first namespace.
class SignalledLayer {
  public:
    SignalledLayer(int nsFd, const std::string& url) {
        {
            InNamespace in(nsFd);
            socket = std::make_unique<rtc::WebSocket>();
            peer = std::make_shared<rtc::PeerConnection>(rtc::Configuration{});
        }
        socket->onOpen([this] { bSocketOpen.Change([](bool& open) { open = true; }); });
        socket->onMessage([this](message_variant data) {
            const auto* text = std::get_if<std::string>(&data);
            if (!text) return;
            Json message = Json::ParseString(*text);
            if (!message || !message.Has("type")) return;
            const std::string type = message["type"].ToString();
            if ((type == "offer" || type == "answer") && message.Has("description")) {
                peer->setRemoteDescription({message["description"].ToString(), type});
            } else if (type == "candidate" && message.Has("candidate") && message.Has("mid")) {
                peer->addRemoteCandidate(
                    {message["candidate"].ToString(), message["mid"].ToString()});
            }
        });
        peer->onLocalDescription([this](rtc::Description description) {
            Json message;
            message.AddObject("type", Json(description.typeString()));
            message.AddObject("description", Json(std::string(description)));
            socket->send(message.ToJsonString(false));
        });
        peer->onLocalCandidate([this](rtc::Candidate candidate) {
            Json message;
            message.AddObject("type", Json("candidate"));
            message.AddObject("candidate", Json(candidate.candidate()));
            message.AddObject("mid", Json(candidate.mid()));
            socket->send(message.ToJsonString(false));
        });
        peer->onDataChannel([this](std::shared_ptr<rtc::DataChannel> handed) { Watch(handed); });
        socket->open(url);
    }

    ~SignalledLayer() {
        // The handlers reach this object: none may run once it goes.
        socket->detach();
        peer->detach();
        if (auto made = channel.Get()) made->detach();
    }

    bool WaitSocketOpen() {
        return bSocketOpen.WaitFor([](bool open) { return open; }, 20s);
    }

    // Makes the channel (this side offers), or waits for the one the other side offers.
    std::shared_ptr<rtc::DataChannel> OpenChannel(const std::string& label, bool bOffer) {
        if (bOffer) Watch(peer->createDataChannel(label));
        if (!iOpened.WaitFor([](int opened) { return opened > 0; }, 30s)) return nullptr;
        return channel.Get();
    }

    std::unique_ptr<rtc::WebSocket> socket;
    std::shared_ptr<rtc::PeerConnection> peer;
    Watched<std::shared_ptr<rtc::DataChannel>> channel;
    Watched<bool> bSocketOpen{false};
    Watched<int> iOpened{0};

  private:
    void Watch(const std::shared_ptr<rtc::DataChannel>& made) {
        made->onOpen([this] { iOpened.Change([](int& opened) { ++opened; }); });
        channel.Change([&](std::shared_ptr<rtc::DataChannel>& held) { held = made; });
    }
};

class AiortcPeerTest : public ::testing::Test {
  protected:
    // One pair of namespaces for the whole program, as for the layer's own peer tests: threads
    // that GStreamer and GLib keep stay in the namespace they were made in.
    static void SetUpTestSuite() {
        ns = std::make_unique<NamespacePair>("tw-rtca", kAddressA, kAddressB);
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
        layer.reset();
        device.reset();
        relay.reset();
    }

    // Starts the aiortc device peer with `args`, then the layer's side, and opens the channel
    // "cmd" with `bLayerOffers` saying which side offers.
    std::shared_ptr<rtc::DataChannel> Connect(bool bLayerOffers, std::vector<std::string> args) {
        args.insert(args.begin(), {"--signalling", strRelay + "/device"});
        if (!bLayerOffers) args.insert(args.end(), {"--offer", "--channel", "cmd"});
        device = std::make_unique<PythonPeer>("rtc_device_peer.py", args, ns->Name(1));
        device->WaitFor("signalling open", 30s);
        layer = std::make_unique<SignalledLayer>(ns->Fd(0), strRelay + "/signalling/55667788");
        EXPECT_TRUE(layer->WaitSocketOpen());
        auto channel = layer->OpenChannel("cmd", bLayerOffers);
        EXPECT_TRUE(channel) << "the channel did not open, state " << layer->peer->state();
        if (channel) device->WaitFor("channel cmd open", 20s);
        return channel;
    }

    static std::unique_ptr<NamespacePair> ns;
    std::unique_ptr<PythonPeer> relay;
    std::string strRelay;
    std::unique_ptr<PythonPeer> device;
    std::unique_ptr<SignalledLayer> layer;
};
std::unique_ptr<NamespacePair> AiortcPeerTest::ns;

// Collects what arrives on a channel, in order.
struct Inbox {
    explicit Inbox(rtc::DataChannel& channel) {
        channel.onMessage([this](message_variant message) {
            messages.Change(
                [&](std::vector<message_variant>& all) { all.push_back(std::move(message)); });
        });
    }
    bool WaitFor(size_t count, std::chrono::milliseconds bound = 20s) {
        return messages.WaitFor([&](const auto& all) { return all.size() >= count; }, bound);
    }
    Watched<std::vector<message_variant>> messages;
};

TEST_F(AiortcPeerTest, EitherSideOffersAndCmdTextGoesBothWays) {
    for (bool bLayerOffers : {true, false}) {
        SCOPED_TRACE(bLayerOffers ? "the layer offers" : "the aiortc peer offers");
        auto channel = Connect(bLayerOffers, {"--mode", "echo"});
        ASSERT_TRUE(channel);
        EXPECT_EQ(layer->peer->state(), rtc::PeerConnection::State::Connected);
        Inbox inbox(*channel);
        channel->send(std::string("Hello from 123"));
        channel->send(std::string("second"));
        EXPECT_EQ(device->WaitFor("text cmd ", 20s), "text cmd Hello from 123");
        EXPECT_EQ(device->WaitFor("text cmd ", 20s), "text cmd second");
        ASSERT_TRUE(inbox.WaitFor(2));
        const auto got = inbox.messages.Get();
        EXPECT_TRUE(got[0] == message_variant(std::string("Hello from 123")));
        EXPECT_TRUE(got[1] == message_variant(std::string("second")));
        TearDown();
        SetUp();
    }
}

TEST_F(AiortcPeerTest, TwoLayerPeersMeetThroughTheRelayAndCarryMessagesInOrder) {
    // The device's end is a layer peer process in the second namespace.
    PeerProcess device(
        ns->Exec(1), {LAYER_PEER_PATH, "--signalling", strRelay + "/device", "--answer", "--echo"},
        {});
    ASSERT_TRUE(device.WaitForEvent("signalling open", 20s));
    layer = std::make_unique<SignalledLayer>(ns->Fd(0), strRelay + "/signalling/55667788");
    ASSERT_TRUE(layer->WaitSocketOpen());
    auto channel = layer->OpenChannel("tunnel-80", true);
    ASSERT_TRUE(channel) << "the channel did not open, state " << layer->peer->state();
    ASSERT_TRUE(device.WaitForEvent("open", 20s));
    rtc::Candidate local("", ""), remote("", "");
    ASSERT_TRUE(layer->peer->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address(), kAddressA);
    EXPECT_EQ(remote.address(), kAddressB);

    Inbox inbox(*channel);
    binary largest(channel->maxMessageSize());
    FillPattern(largest.data(), largest.size(), 5);
    const std::vector<message_variant> sent{std::string("Hello from 123"), binary(3, std::byte(7)),
                                            largest, std::string("last")};
    for (const message_variant& message : sent) {
        std::visit([&](const auto& content) { channel->send(content); }, message);
    }
    ASSERT_TRUE(inbox.WaitFor(sent.size()));
    EXPECT_TRUE(inbox.messages.Get() == sent);
    EXPECT_FALSE(device.WaitForEvent("error", 0s));
}

TEST_F(AiortcPeerTest, TheLargestMessageThePeerAdvertisesIsHonoured) {
    auto channel = Connect(true, {"--mode", "echo", "--max-message-size", "16384"});
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->maxMessageSize(), 16384u);
    EXPECT_THROW(channel->send(binary(16385)), std::runtime_error);
    Inbox inbox(*channel);
    binary largest(16384);
    FillPattern(largest.data(), largest.size(), 0);
    channel->send(largest);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_TRUE(inbox.messages.Get().front() == message_variant(largest));
}

// A peer that closes its connection is gone at once, though ICE and DTLS beneath stay up for a
// while: the layer reports the end once, within moments, and the channel's close follows.
TEST_F(AiortcPeerTest, APeerThatClosesItsConnectionIsSeenToGo) {
    using State = rtc::PeerConnection::State;
    auto channel = Connect(true, {"--mode", "echo"});
    ASSERT_TRUE(channel);
    Watched<std::vector<State>> reported;
    Watched<bool> bClosed(false);
    layer->peer->onStateChange([&](State state) {
        reported.Change([&](std::vector<State>& all) { all.push_back(state); });
    });
    channel->onClosed([&] { bClosed.Change([](bool& closed) { closed = true; }); });
    ASSERT_EQ(layer->peer->state(), State::Connected);
    device.reset();
    EXPECT_TRUE(bClosed.WaitFor([](bool closed) { return closed; }, 5s));
    // Anything later would come within the moment.
    std::this_thread::sleep_for(500ms);
    layer->peer->detach();
    channel->detach();
    const std::vector<State> all = reported.Get();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.front() == State::Failed || all.front() == State::Disconnected) << all.front();
    EXPECT_EQ(layer->peer->state(), all.front());
}

// Which side offers: the layer (the tunnel's client as it runs) or the aiortc peer. Printed
// by its name, which the test list and so the slow label carry.
enum class Offerer { Layer, Aiortc };
void PrintTo(Offerer offerer, std::ostream* out) {
    *out << (offerer == Offerer::Layer ? "TheLayerOffers" : "TheAiortcPeerOffers");
}

class AiortcTransferTest : public AiortcPeerTest, public ::testing::WithParamInterface<Offerer> {};

TEST_P(AiortcTransferTest, SixtyFourMiBGoOutAndComeBackByteExact) {
    constexpr uint64_t kTotal = 64ull << 20;
    // The tunnel's own pause: above 524,288 buffered bytes, until the low signal.
    constexpr size_t kPause = 524288;
    auto channel = Connect(GetParam() == Offerer::Layer, {"--mode", "echo"});
    ASSERT_TRUE(channel);

    struct Back {
        uint64_t received = 0;
        int64_t mismatchAt = -1;
    };
    Watched<Back> back;
    channel->onMessage([&](message_variant message) {
        const auto* data = std::get_if<binary>(&message);
        back.Change([&](Back& b) {
            if (!data) {
                if (b.mismatchAt < 0) b.mismatchAt = int64_t(b.received);
                return;
            }
            size_t first = FirstMismatch(data->data(), data->size(), b.received);
            if (first < data->size() && b.mismatchAt < 0)
                b.mismatchAt = int64_t(b.received + first);
            b.received += data->size();
        });
    });
    Watched<int> lowSignals(0);
    channel->onBufferedAmountLow([&] { lowSignals.Change([](int& n) { ++n; }); });

    binary message(channel->maxMessageSize());
    for (uint64_t sent = 0; sent < kTotal;) {
        const int before = lowSignals.Get();
        if (channel->bufferedAmount() > kPause) {
            ASSERT_TRUE(lowSignals.WaitFor([&](int n) { return n > before; }, 60s))
                << "no low signal at " << sent << " bytes sent";
            continue;
        }
        const size_t size = size_t(std::min<uint64_t>(message.size(), kTotal - sent));
        message.resize(size);
        FillPattern(message.data(), size, sent);
        channel->send(message);
        sent += size;
    }
    ASSERT_TRUE(back.WaitFor([](const Back& b) { return b.received >= kTotal; }, 180s))
        << back.Get().received << " bytes came back";
    EXPECT_EQ(back.Get().received, kTotal);
    EXPECT_EQ(back.Get().mismatchAt, -1);
}

INSTANTIATE_TEST_SUITE_P(Roles, AiortcTransferTest,
                         ::testing::Values(Offerer::Layer, Offerer::Aiortc));

}  // namespace

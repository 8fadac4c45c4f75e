// The layer's peer connection and data channel against a layer peer process over a veth pair
// between two network namespaces: negotiation with trickled candidates in either role,
// messages both ways in order, the size limit, buffering and its low signal, close, the
// guarantee that no handler runs after detach, also when torn down from inside one, and a peer
// that goes away without a word.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "byte_pattern.h"
#include "peer_pair.h"

namespace {

using namespace std::chrono_literals;
using rtc::binary;
using rtc::message_variant;

// Private addresses of the benchmark range, present only inside the two namespaces.
constexpr char kAddressA[] = "198.18.51.1";
constexpr char kAddressB[] = "198.18.51.2";

binary Numbered(uint32_t number, size_t size) {
    binary message(size);
    for (size_t i = 0; i < size; ++i) message[i] = std::byte((number * 131 + i * 7) & 0xff);
    if (size >= 4) std::memcpy(message.data(), &number, 4);
    return message;
}

// Collects what arrives on a channel, in order.
struct Inbox {
    explicit Inbox(rtc::DataChannel& channel) {
        channel.onMessage([this](message_variant message) {
            messages.Change(
                [&](std::vector<message_variant>& all) { all.push_back(std::move(message)); });
        });
    }
    bool WaitFor(size_t count, std::chrono::milliseconds bound) {
        return messages.WaitFor([&](const auto& all) { return all.size() >= count; }, bound);
    }
    Watched<std::vector<message_variant>> messages;
};

class LayerPeerTest : public ::testing::Test {
  protected:
    // One pair of namespaces for the whole program: threads that GStreamer and GLib keep for
    // the process stay in the namespace they were made in.
    static void SetUpTestSuite() {
        ns = std::make_unique<NamespacePair>("tw-rtc", kAddressA, kAddressB);
    }
    static void TearDownTestSuite() { ns.reset(); }
    void SetUp() override {
        if (!ns->Ready()) GTEST_SKIP() << ns->Why();
    }
    void TearDown() override { pair.reset(); }

    void Connect(bool bLocalOffers, std::vector<std::string> modeArgs) {
        pair =
            std::make_unique<PeerPair>(*ns, LAYER_PEER_PATH, bLocalOffers, "tunnel-80", modeArgs);
        if (pair->Open(20s)) return;
        PeerPair::Seen seen = pair->seen.Get();
        FAIL() << "the channel did not open: " << seen.candidatesSent << " candidates sent, "
               << seen.candidatesReceived << " received, state " << seen.state;
    }

    static std::unique_ptr<NamespacePair> ns;
    std::unique_ptr<PeerPair> pair;
};
std::unique_ptr<NamespacePair> LayerPeerTest::ns;

TEST_F(LayerPeerTest, TheLayerOffersWithTrickledCandidatesAndMessagesReturnInOrder) {
    Connect(true, {"--echo"});
    ASSERT_TRUE(pair->seen.WaitFor(
        [](const PeerPair::Seen& s) { return s.state == rtc::PeerConnection::State::Connected; },
        10s));
    PeerPair::Seen seen = pair->seen.Get();
    EXPECT_EQ(seen.sentTypes, std::vector<std::string>{"offer"});
    EXPECT_GT(seen.candidatesSent, 0);
    EXPECT_GT(seen.candidatesReceived, 0);
    EXPECT_EQ(seen.opened, 1);

    rtc::Candidate local("", ""), remote("", "");
    ASSERT_TRUE(pair->local->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address(), kAddressA);
    EXPECT_EQ(remote.address(), kAddressB);
    EXPECT_EQ(pair->local->remoteAddress(),
              std::string(kAddressB) + ":" + std::to_string(remote.port().value_or(0)));

    // Sizes up to the largest message, binary and text, back in the order sent.
    rtc::DataChannel& channel = *pair->channel;
    ASSERT_EQ(channel.maxMessageSize(), 65536u);
    Inbox inbox(channel);
    const size_t sizes[] = {1, 4, 1000, 16384, 65535, 65536, 7};
    std::vector<message_variant> sent;
    for (uint32_t i = 0; i < 140; ++i) sent.push_back(Numbered(i, sizes[i % 7]));
    sent.insert(sent.begin() + 70, std::string("Hello from 123"));
    for (const message_variant& message : sent) {
        std::visit([&](const auto& content) { channel.send(content); }, message);
    }
    ASSERT_TRUE(inbox.WaitFor(sent.size(), 20s));
    EXPECT_TRUE(inbox.messages.Get() == sent);
}

TEST_F(LayerPeerTest, AChannelHandedOverByTheAnsweringSideOpensOnceAndCarries) {
    Connect(false, {"--echo"});
    PeerPair::Seen seen = pair->seen.Get();
    EXPECT_EQ(seen.sentTypes, std::vector<std::string>{"answer"});
    EXPECT_GT(seen.candidatesSent, 0);
    Inbox inbox(*pair->channel);
    pair->channel->send(std::string("cmd"));
    ASSERT_TRUE(inbox.WaitFor(1, 10s));
    EXPECT_TRUE(inbox.messages.Get().front() == message_variant(std::string("cmd")));
    EXPECT_EQ(pair->seen.Get().opened, 1);
}

TEST_F(LayerPeerTest, SixtyFourMiBGoOutAndComeBackByteExact) {
    // Both peers are processes: the sender gates on the buffered amount (the tunnel's
    // 524,288-byte pause, resumed on the low signal) and checks what the echo returns.
    const std::string total = std::to_string(64ull << 20);
    PeerProcessPair peers(ns->Exec(0), {LAYER_PEER_PATH, "--offer", "tunnel-80", "--source", total},
                          ns->Exec(1), {LAYER_PEER_PATH, "--answer", "--echo"});
    ASSERT_TRUE(peers.offerer->WaitForEvent("open", 20s));
    Json sent = peers.offerer->WaitForEvent("sent", 120s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent["bytes"].ToInt64(), int64_t(64ull << 20));
    EXPECT_GT(sent["pauses"].ToInt(), 0);
    Json done = peers.offerer->WaitForEvent("done", 120s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done["bytes"].ToInt64(), int64_t(64ull << 20));
    EXPECT_EQ(done["mismatch_at"].ToInt64(), -1);
    EXPECT_FALSE(peers.answerer->WaitForEvent("error", 0s));
}

TEST_F(LayerPeerTest, BufferedAmountRisesAndTheLowSignalFiresAtZero) {
    constexpr uint64_t kTotal = 4ull << 20;
    Connect(true, {"--sink", std::to_string(kTotal)});
    rtc::DataChannel& channel = *pair->channel;
    Watched<int> lowSignals(0);
    channel.onBufferedAmountLow([&] { lowSignals.Change([](int& n) { ++n; }); });
    binary message(65536);
    size_t peak = 0;
    for (uint64_t sent = 0; sent < kTotal; sent += message.size()) {
        FillPattern(message.data(), message.size(), sent);
        channel.send(message);
        peak = std::max(peak, channel.bufferedAmount());
    }
    EXPECT_GT(peak, 65536u);
    Json done = pair->remote->WaitForEvent("done", 20s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done["bytes"].ToInt64(), int64_t(kTotal));
    EXPECT_EQ(done["mismatch_at"].ToInt64(), -1);
    // Everything left: the buffer is empty, and the signal came when it fell to zero.
    ASSERT_TRUE(lowSignals.WaitFor([](int n) { return n > 0; }, 10s));
    EXPECT_EQ(channel.bufferedAmount(), 0u);
}

TEST_F(LayerPeerTest, TheAdvertisedLargestMessageIsHonouredAndALargerSendRaises) {
    struct Case {
        const char* advertised;
        size_t expected;
    };
    for (const Case& c : {Case{"16384", 16384}, Case{"drop", 65536}, Case{"262144", 65536}}) {
        SCOPED_TRACE(c.advertised);
        Connect(true, {"--echo", "--max-message-size", c.advertised});
        rtc::DataChannel& channel = *pair->channel;
        EXPECT_EQ(channel.maxMessageSize(), c.expected);
        EXPECT_THROW(channel.send(binary(c.expected + 1)), std::runtime_error);
        EXPECT_THROW(channel.send(std::string(c.expected + 1, 'x')), std::runtime_error);
        Inbox inbox(channel);
        channel.send(Numbered(7, c.expected));
        ASSERT_TRUE(inbox.WaitFor(1, 10s));
        EXPECT_TRUE(inbox.messages.Get().front() == message_variant(Numbered(7, c.expected)));
        pair.reset();
    }
}

TEST_F(LayerPeerTest, ACloseIsSeenByTheOtherSideAndALaterSendRaises) {
    Connect(true, {"--echo"});
    pair->channel->close();
    EXPECT_TRUE(pair->remote->WaitForEvent("closed", 10s));
    EXPECT_TRUE(pair->seen.WaitFor([](const PeerPair::Seen& s) { return s.closed == 1; }, 10s));
    EXPECT_THROW(pair->channel->send(binary(10)), std::runtime_error);

    // And the other way: the process closes, the layer reports it.
    Connect(false, {"--echo"});
    Json close;
    close.AddObject("command", Json("close"));
    pair->remote->Send(close);
    EXPECT_TRUE(pair->seen.WaitFor([](const PeerPair::Seen& s) { return s.closed == 1; }, 10s));
}

TEST_F(LayerPeerTest, DetachWaitsForASlowHandlerAndNoneRunsAfterIt) {
    Connect(true, {"--echo"});
    rtc::DataChannel& channel = *pair->channel;
    Watched<int> entered(0);
    std::atomic<int> calls{0};
    std::atomic<bool> bInside{false};
    channel.onMessage([&](message_variant) {
        ++calls;
        bInside = true;
        entered.Change([](int& n) { ++n; });
        std::this_thread::sleep_for(500ms);
        bInside = false;
    });
    channel.send(Numbered(1, 100));
    ASSERT_TRUE(entered.WaitFor([](int n) { return n > 0; }, 10s));
    channel.detach();
    EXPECT_FALSE(bInside) << "detach returned while the handler still ran";
    const int before = calls;
    // The echoes still arrive and wait for receive(); no handler sees them.
    for (uint32_t i = 0; i < 5; ++i) channel.send(Numbered(i, 100));
    int waiting = 0;
    for (int round = 0; round < 100 && waiting < 5; ++round) {
        while (channel.receive()) ++waiting;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(waiting, 5);
    EXPECT_EQ(calls, before);
}

TEST_F(LayerPeerTest, ATeardownFromInsideAHandlerEndsCleanly) {
    Connect(true, {"--echo"});
    Watched<bool> tornDown(false);
    std::mutex mutex;
    std::shared_ptr<rtc::DataChannel> channel = pair->channel;
    std::shared_ptr<rtc::PeerConnection> peer = pair->local;
    channel->onMessage([&](message_variant) {
        // The handler holds the last references of the pair: the channel and the peer go
        // from inside it, on the layer's own thread.
        std::lock_guard<std::mutex> guard(mutex);
        channel->detach();
        channel.reset();
        peer->detach();
        peer.reset();
        tornDown.Change([](bool& b) { b = true; });
    });
    pair->local->detach();
    {
        std::lock_guard<std::mutex> guard(mutex);
        pair->channel.reset();
        pair->local.reset();
        channel->send(Numbered(1, 10));
    }
    EXPECT_TRUE(tornDown.WaitFor([](bool b) { return b; }, 10s));
}

// A peer that vanishes (killed, unplugged) sends nothing more: only the keepalive checks that
// go unanswered show it, 50 s after the last answer. The state that the handler reported is the one
// the connection then gives, and the channel reports its close.
TEST_F(LayerPeerTest, APeerKilledOutrightIsSeenToFail) {
    using State = rtc::PeerConnection::State;
    Connect(true, {"--echo"});
    ASSERT_TRUE(pair->seen.WaitFor(
        [](const PeerPair::Seen& s) { return s.state == State::Connected; }, 10s));
    ASSERT_EQ(kill(pair->remote->Pid(), SIGKILL), 0);
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(pair->seen.WaitFor(
        [](const PeerPair::Seen& s) {
            return s.state == State::Failed || s.state == State::Disconnected;
        },
        90s))
        << "still " << pair->seen.Get().state;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    RecordProperty("seconds_to_notice", std::to_string(took));
    EXPECT_EQ(pair->local->state(), pair->seen.Get().state);
    // The channel ends with the connection.
    EXPECT_TRUE(pair->seen.WaitFor([](const PeerPair::Seen& s) { return s.closed == 1; }, 5s));
}

}  // namespace

// What the layer reads from the signalling texts, and what it refuses, without a network.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "log_capture.h"
#include "peer_pair.h"

namespace {

using namespace std::chrono_literals;

TEST(RtcCandidate, TheFieldsComeFromTheCandidateText) {
    struct Case {
        const char* text;
        rtc::Candidate::Type type;
        std::optional<std::string> address;
        std::optional<uint16_t> port;
    };
    // The cases vary the "a=" prefix, the case of the transport, the address family and the type.
    // Port 99999 is above 65535 and so yields no port, while the type and address of that line
    // still count; the garbage line yields neither address nor port.
    const Case cases[] = {
        {"a=candidate:1 1 UDP 2015363327 198.18.51.1 44444 typ host\r\n",
         rtc::Candidate::Type::Host, "198.18.51.1", 44444},
        {"candidate:2 1 udp 1 203.0.113.9 3478 typ srflx raddr 0.0.0.0 rport 0",
         rtc::Candidate::Type::ServerReflexive, "203.0.113.9", 3478},
        {"candidate:3 1 udp 1 203.0.113.9 3478 typ prflx", rtc::Candidate::Type::PeerReflexive,
         "203.0.113.9", 3478},
        {"candidate:4 1 tcp 5 2001:db8::1 9 typ relay tcptype active",
         rtc::Candidate::Type::Relayed, "2001:db8::1", 9},
        {"candidate:5 1 UDP 1 10.0.0.1 99999 typ host", rtc::Candidate::Type::Host, "10.0.0.1",
         std::nullopt},
        {"candidate:garbage", rtc::Candidate::Type::Unknown, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rtc::Candidate candidate(c.text, "0");
        EXPECT_EQ(candidate.type(), c.type);
        EXPECT_EQ(candidate.address(), c.address);
        EXPECT_EQ(candidate.port(), c.port);
        // rfind with position 0 can match only at the start, so this checks the prefix: the first
        // case must have lost its "a=".
        EXPECT_EQ(candidate.candidate().rfind("candidate:", 0), 0u);
        EXPECT_EQ(candidate.mid(), "0");
    }
    EXPECT_EQ(rtc::Description("v=0", "answer").typeString(), "answer");
    EXPECT_EQ(rtc::Description("v=0", "bogus").type(), rtc::Description::Type::Unspec);
}

// An offer of a real peer connection, to give another one.
std::string MakeOffer(rtc::PeerConnection& offerer, std::shared_ptr<rtc::DataChannel>& channel) {
    // The handler may run on another thread, so Watched carries the text over to the waiting test.
    // The channel goes back through the reference, which lets the caller keep it beyond this
    // function.
    Watched<std::string> offer;
    offerer.onLocalDescription([&](rtc::Description description) {
        offer.Change([&](std::string& text) { text = std::string(description); });
    });
    channel = offerer.createDataChannel("cmd");
    EXPECT_TRUE(offer.WaitFor([](const std::string& text) { return !text.empty(); }, 10s));
    offerer.detach();
    return offer.Get();
}

TEST(RtcPeerConnection, ACandidateWhoseMidNamesNoMediaIsLoggedAndLeftOut) {
    rtc::PeerConnection offerer(rtc::Configuration{});
    std::shared_ptr<rtc::DataChannel> channel;
    const std::string offer = MakeOffer(offerer, channel);
    // The test rests on this name: one candidate below uses it and the other does not.
    ASSERT_NE(offer.find("a=mid:application0"), std::string::npos) << offer;
    rtc::PeerConnection answerer(rtc::Configuration{});
    answerer.setRemoteDescription({offer, "offer"});

    // Capturing starts after the offer is applied, so messages from the set-up stay out of the
    // text.
    LogCapture log;
    answerer.addRemoteCandidate({"candidate:1 1 UDP 1 198.18.0.1 5000 typ host", "7"});
    answerer.addRemoteCandidate({"candidate:1 1 UDP 1 198.18.0.1 5001 typ host", "application0"});
    const std::string text = log.Text();
    EXPECT_NE(text.find("Candidate with mid '7' matches no media, left out"), std::string::npos)
        << text;
    // The candidate with the matching mid must leave no such message, which shows that the
    // complaint concerns only the other one.
    EXPECT_EQ(text.find("mid 'application0'"), std::string::npos) << text;
}

TEST(RtcPeerConnection, ARemoteDescriptionThatIsNoSdpOrOfNoUsableTypeRaises) {
    rtc::PeerConnection offerer(rtc::Configuration{});
    std::shared_ptr<rtc::DataChannel> channel;
    const std::string offer = MakeOffer(offerer, channel);
    rtc::PeerConnection answerer(rtc::Configuration{});
    EXPECT_THROW(answerer.setRemoteDescription({"not a session description", "offer"}),
                 std::runtime_error);
    // The offer text is a valid one here, so the type alone must cause the refusal. "bogus" parses
    // to Unspec, as the first test shows.
    EXPECT_THROW(answerer.setRemoteDescription({offer, "pranswer"}), std::runtime_error);
    EXPECT_THROW(answerer.setRemoteDescription({offer, "bogus"}), std::runtime_error);
    // Before the channel is open a send raises.
    EXPECT_THROW(channel->send(std::string("early")), std::runtime_error);
    EXPECT_THROW(channel->send(rtc::binary(65537)), std::runtime_error);
}

}  // namespace

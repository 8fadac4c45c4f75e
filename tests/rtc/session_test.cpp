// Sessions of a tunnel end: ids, the listening end's limit, and packets for ids an end does
// not hold.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "loopback_server.h"
#include "socket_io.h"
#include "tunnel_harness.h"

namespace {

HarnessOptions RawFarSide() {
    HarnessOptions options;
    options.forwardingEnd = false;
    return options;
}

HarnessOptions RawNearSide(int destinationPort, bool fail = false) {
    HarnessOptions options;
    options.listeningEnd = false;
    options.destinationPort = destinationPort;
    options.failDestination = fail;
    return options;
}

// Connects a local client and returns the id of the opening packet it caused.
int OpenSession(TunnelHarness& harness, std::vector<std::unique_ptr<AutoFD>>& clients) {
    clients.push_back(std::make_unique<AutoFD>(ConnectLoopback(harness.LocalPort())));
    SessionHeader opening;
    if (!ReadRawPacket(harness.RawSide(), opening)) return -1;
    EXPECT_EQ(opening.iDataLen, 0);
    EXPECT_EQ(opening.iRecvBuff, 8388608);
    return opening.iSessionID;
}

TEST(TunnelSessions, IdsCountUpAndWrapPastIdsInUse) {
    TunnelHarness harness(RawFarSide());
    std::vector<std::unique_ptr<AutoFD>> clients;
    EXPECT_EQ(OpenSession(harness, clients), 0);
    EXPECT_EQ(OpenSession(harness, clients), 1);
    EXPECT_EQ(OpenSession(harness, clients), 2);
    RunOnLoop(harness.Client(), [&] { harness.Listening()->iNextSessionID = 65535; });
    EXPECT_EQ(OpenSession(harness, clients), 65535);
    EXPECT_EQ(OpenSession(harness, clients), 3);
}

TEST(TunnelSessions, TheSixtySixthLocalConnectionIsClosedAndNothingSent) {
    TunnelHarness harness(RawFarSide());
    std::vector<std::unique_ptr<AutoFD>> clients;
    for (int i = 0; i < 65; ++i) ASSERT_EQ(OpenSession(harness, clients), i);

    AutoFD refused(ConnectLoopback(harness.LocalPort()));
    bool timedOut = false;
    EXPECT_EQ(ReadToEnd(refused.fd, &timedOut), "");
    EXPECT_FALSE(timedOut) << "the refused connection must be closed, not left hanging";
    EXPECT_TRUE(StaysSilent(harness.RawSide(), 200));
    EXPECT_EQ(
        GetOnLoop<size_t>(harness.Client(), [&] { return harness.Listening()->mapSession.size(); }),
        65u);
}

TEST(TunnelSessions, AnOpeningPacketAtAListeningEndIsAnsweredWithAClose) {
    TunnelHarness harness(RawFarSide());
    WriteRawPacket(harness.RawSide(), 9, 8388608, "data for nobody");
    SessionHeader answer;
    ASSERT_TRUE(ReadRawPacket(harness.RawSide(), answer));
    EXPECT_EQ(answer.iSessionID, 9);
    EXPECT_EQ(answer.iDataLen, 0);
    EXPECT_EQ(answer.iRecvBuff, -1);
    EXPECT_TRUE(StaysSilent(harness.RawSide(), 100));
}

TEST(TunnelSessions, AFailingDestinationIsAnsweredWithAClose) {
    LogCapture log;
    TunnelHarness harness(RawNearSide(0, true));
    WriteRawPacket(harness.RawSide(), 3, 8388608);
    SessionHeader answer;
    ASSERT_TRUE(ReadRawPacket(harness.RawSide(), answer));
    EXPECT_EQ(answer.iSessionID, 3);
    EXPECT_EQ(answer.iRecvBuff, -1);
    EXPECT_EQ(harness.DestinationsMade(), 1);
    EXPECT_NE(log.Text().find("fDestBuffEvent failed\n"), std::string::npos);
}

// A close for an id the end does not hold is dropped, so two ends never trade closes; at a
// forwarding end no close (of any negative credit) makes a destination connection.
TEST(TunnelSessions, ACloseForAnUnknownIdIsNotAnswered) {
    for (bool forwarding : {false, true}) {
        SCOPED_TRACE(forwarding ? "forwarding end" : "listening end");
        TunnelHarness harness(forwarding ? RawNearSide(0, true) : RawFarSide());
        WriteRawPacket(harness.RawSide(), 4, -1);
        WriteRawPacket(harness.RawSide(), 6, -2, "late bytes");
        EXPECT_TRUE(StaysSilent(harness.RawSide(), 200));
        EXPECT_EQ(harness.DestinationsMade(), 0);
    }
}

// The far end opens a session at a forwarding end: a grant comes back, the opening packet's
// payload reaches the destination, and the answer carries the grant of the bytes it took.
TEST(TunnelSessions, AForwardingEndOpensTheDestinationForANewId) {
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    TunnelHarness harness(RawNearSide(echo.Port()));
    WriteRawPacket(harness.RawSide(), 7, 8388608, "ping");
    SessionHeader grant;
    ASSERT_TRUE(ReadRawPacket(harness.RawSide(), grant));
    EXPECT_EQ(grant.iSessionID, 7);
    EXPECT_EQ(grant.iDataLen, 0);
    EXPECT_EQ(grant.iRecvBuff, 8388608);
    SessionHeader echoed;
    std::string payload;
    ASSERT_TRUE(ReadRawPacket(harness.RawSide(), echoed, &payload));
    EXPECT_EQ(echoed.iSessionID, 7);
    EXPECT_EQ(payload, "ping");
    EXPECT_EQ(echoed.iRecvBuff, 4);

    // The far end closes; the destination ends and the forwarding end closes back.
    WriteRawPacket(harness.RawSide(), 7, -1);
    SessionHeader close;
    ASSERT_TRUE(ReadRawPacket(harness.RawSide(), close));
    EXPECT_EQ(close.iSessionID, 7);
    EXPECT_EQ(close.iRecvBuff, -1);
    EXPECT_EQ(GetOnLoop<size_t>(harness.Client(),
                                [&] { return harness.Forwarding()->mapSession.size(); }),
              0u);
}

TEST(TunnelSessions, CloseAndDestructionOfAnEndAreHarmlessTwice) {
    TunnelHarness harness(RawFarSide());
    std::vector<std::unique_ptr<AutoFD>> clients;
    OpenSession(harness, clients);
    RunOnLoop(harness.Client(), [&] {
        harness.Listening()->Close();
        harness.Listening()->Close();
        EXPECT_TRUE(harness.Listening()->mapSession.empty());
        EXPECT_EQ(harness.Listening()->pBuffEvent, nullptr);
    });
    bool timedOut = false;
    EXPECT_EQ(ReadToEnd(clients[0]->fd, &timedOut), "");
    EXPECT_FALSE(timedOut);
    // The tunnel stream went with the end: the far side reads its end, no packet.
    EXPECT_EQ(ReadToEnd(harness.RawSide()), "");
}

}  // namespace

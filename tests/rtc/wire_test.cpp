// The packet format on the wire: header bytes, packets that arrive in pieces.

#include <gtest/gtest.h>

#include <string>

#include "socket_io.h"
#include "tunnel_harness.h"

namespace {

std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A listening end whose far side the test speaks for.
HarnessOptions RawFarSide() {
    HarnessOptions options;
    options.forwardingEnd = false;
    return options;
}

TEST(TunnelWire, OpeningAndClosingPacketsAreTheDocumentedBytes) {
    TunnelHarness harness(RawFarSide());
    RunOnLoop(harness.Client(), [&] { harness.Listening()->iNextSessionID = 5; });
    AutoFD client(ConnectLoopback(harness.LocalPort()));
    EXPECT_EQ(ReadUpTo(harness.RawSide(), 8), Bytes({0, 5, 0, 0, 0, 0x80, 0, 0}));
    client.Close();
    EXPECT_EQ(ReadUpTo(harness.RawSide(), 8), Bytes({0, 5, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(TunnelWire, HeaderToWireAndBackKeepsEveryField) {
    SessionHeader header;
    header.iSessionID = 0xBEEF;
    header.iDataLen = 65535;
    header.iRecvBuff = -2;
    unsigned char wire[8];
    header.ToWire(wire);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire), 8),
              Bytes({0xBE, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    const SessionHeader back = SessionHeader::FromWire(wire);
    EXPECT_EQ(back.iSessionID, 0xBEEF);
    EXPECT_EQ(back.iDataLen, 65535);
    EXPECT_EQ(back.iRecvBuff, -2);
}

// The session's local connection sees a packet's payload only once the whole packet is in.
TEST(TunnelWire, PacketsInPiecesAreDeliveredWhenWhole) {
    TunnelHarness harness(RawFarSide());
    AutoFD client(ConnectLoopback(harness.LocalPort()));
    SessionHeader opening;
    ASSERT_TRUE(ReadRawPacket(harness.RawSide(), opening));
    ASSERT_EQ(opening.iSessionID, 0);

    // A header as 3 bytes, then 5, then its payload.
    SessionHeader header;
    header.iDataLen = 5;
    unsigned char wire[8];
    header.ToWire(wire);
    ASSERT_TRUE(WriteAll(harness.RawSide(), wire, 3));
    EXPECT_TRUE(StaysSilent(client.fd, 100));
    ASSERT_TRUE(WriteAll(harness.RawSide(), wire + 3, 5));
    EXPECT_TRUE(StaysSilent(client.fd, 100));
    ASSERT_TRUE(WriteAll(harness.RawSide(), "hello", 5));
    EXPECT_EQ(ReadUpTo(client.fd, 5), "hello");

    // The largest payload over several writes, the last byte held back.
    const std::vector<unsigned char> big = Pattern(7, 65535);
    header.iDataLen = 65535;
    header.ToWire(wire);
    ASSERT_TRUE(WriteAll(harness.RawSide(), wire, 8));
    for (size_t offset = 0; offset < 65534; offset += 16384) {
        ASSERT_TRUE(WriteAll(harness.RawSide(), big.data() + offset,
                             std::min<size_t>(16384, 65534 - offset)));
    }
    EXPECT_TRUE(StaysSilent(client.fd, 200));
    ASSERT_TRUE(WriteAll(harness.RawSide(), big.data() + 65534, 1));
    const std::string got = ReadUpTo(client.fd, 65535);
    EXPECT_TRUE(got == std::string(big.begin(), big.end()));
}

}  // namespace

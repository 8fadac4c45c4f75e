// Flow through a tunnel end: credit granted back as the local connection drains, reading
// stopped without credit or while the tunnel is backed up, closes from either side, and a far
// end that sends past its credit.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "socket_io.h"
#include "tunnel_harness.h"

namespace {

// A listening end with one session (id 0) whose far side the test speaks for.
class TunnelFlow : public ::testing::Test {
  protected:
    void Open(int receiveBuffer = 0) {
        HarnessOptions options;
        options.forwardingEnd = false;
        harness = std::make_unique<TunnelHarness>(options);
        client.fd = ConnectLoopback(harness->LocalPort(), 20000, receiveBuffer);
        SessionHeader opening;
        ASSERT_TRUE(ReadRawPacket(Raw(), opening));
        ASSERT_EQ(opening.iSessionID, 0);
    }
    int Raw() { return harness->RawSide(); }
    size_t Sessions() {
        return GetOnLoop<size_t>(harness->Client(),
                                 [&] { return harness->Listening()->mapSession.size(); });
    }
    // The far end's close sits behind megabytes of data on the tunnel: one pass of the loop
    // need not have read it yet.
    bool WaitUntilDraining() {
        for (int i = 0; i < 2000; ++i) {
            const bool draining = GetOnLoop<bool>(harness->Client(), [&] {
                Session* session = harness->Listening()->Get_Session(0);
                return session && session->IsPeerEof();
            });
            if (draining) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    SessionHeader NextPacket(std::string* payload = nullptr) {
        SessionHeader header;
        EXPECT_TRUE(ReadRawPacket(Raw(), header, payload));
        return header;
    }
    // Data packets of session 0 until `length` payload bytes are in; none may overshoot.
    std::string ReadData(size_t length) {
        std::string data;
        while (data.size() < length) {
            std::string payload;
            SessionHeader header = NextPacket(&payload);
            if (header.iDataLen == 0) {
                ADD_FAILURE() << "a packet without data, credit " << header.iRecvBuff;
                break;
            }
            data += payload;
        }
        EXPECT_EQ(data.size(), length);
        return data;
    }
    void SendData(const std::string& data, int32_t credit = 0) {
        for (size_t offset = 0; offset < data.size(); offset += 65535) {
            WriteRawPacket(Raw(), 0, credit, data.substr(offset, 65535));
        }
    }
    // Session 0's local connection takes nothing more, as a reader that has stopped, and no
    // grant goes back unless the test drains the output itself. From here on every byte the
    // session holds for that connection is recorded in `peakBuffered`.
    void StallLocalReader() {
        RunOnLoop(harness->Client(), [&] {
            bufferevent* local = harness->Listening()->Get_Session(0)->pBuffEvent;
            bufferevent_disable(local, EV_WRITE);
            evbuffer_add_cb(bufferevent_get_output(local), RecordPeak, &peakBuffered);
        });
    }
    static void RecordPeak(evbuffer* buffer, const evbuffer_cb_info*, void* peak) {
        auto* recorded = static_cast<size_t*>(peak);
        *recorded = std::max(*recorded, evbuffer_get_length(buffer));
    }
    size_t PeakBuffered() {
        return GetOnLoop<size_t>(harness->Client(), [&] { return peakBuffered; });
    }
    size_t Buffered() {
        return GetOnLoop<size_t>(harness->Client(), [&] {
            Session* session = harness->Listening()->Get_Session(0);
            return session && session->pBuffEvent
                       ? evbuffer_get_length(bufferevent_get_output(session->pBuffEvent))
                       : 0;
        });
    }
    // A packet for an id the end does not hold is answered with a close: once that close is
    // back, the end has acted on everything sent before it. Returns the packets that came
    // first.
    std::vector<SessionHeader> Settle() {
        WriteRawPacket(Raw(), 9, 0);
        std::vector<SessionHeader> before;
        for (;;) {
            SessionHeader header;
            if (!ReadRawPacket(Raw(), header)) {
                ADD_FAILURE() << "the tunnel did not answer";
                break;
            }
            if (header.iSessionID == 9 && header.iRecvBuff == -1) break;
            before.push_back(header);
        }
        return before;
    }

    // Outlives the harness: the session's output buffer may call into it until then.
    size_t peakBuffered = 0;
    std::unique_ptr<TunnelHarness> harness;
    AutoFD client;
};

TEST_F(TunnelFlow, CreditIsGrantedBackAndPacesTheSession) {
    Open();
    // 1,023 drained bytes are not worth a packet; the 1,024th is.
    SendData(std::string(1023, 'a'));
    EXPECT_EQ(ReadUpTo(client.fd, 1023), std::string(1023, 'a'));
    EXPECT_TRUE(StaysSilent(Raw(), 200));
    SendData("b");
    EXPECT_EQ(ReadUpTo(client.fd, 1), "b");
    SessionHeader grant = NextPacket();
    EXPECT_EQ(grant.iDataLen, 0);
    EXPECT_EQ(grant.iRecvBuff, 1024);

    // A smaller pending grant rides on the next data packet.
    SendData(std::string(100, 'c'));
    EXPECT_EQ(ReadUpTo(client.fd, 100).size(), 100u);
    WriteRawPacket(Raw(), 0, 50);
    ASSERT_TRUE(WriteAll(client.fd, "0123456789", 10));
    std::string payload;
    SessionHeader data = NextPacket(&payload);
    EXPECT_EQ(payload, "0123456789");
    EXPECT_EQ(data.iRecvBuff, 100);

    // 40 bytes of credit left: the rest waits in the input until more credit comes.
    const std::string waiting(60, 'w');
    ASSERT_TRUE(WriteAll(client.fd, waiting.data(), waiting.size()));
    EXPECT_EQ(ReadData(40).size(), 40u);
    EXPECT_TRUE(StaysSilent(Raw(), 200));
    // A packet without data or credit changes nothing.
    WriteRawPacket(Raw(), 0, 0);
    EXPECT_TRUE(StaysSilent(Raw(), 100));
    WriteRawPacket(Raw(), 0, 5);
    EXPECT_EQ(ReadData(5).size(), 5u);
    WriteRawPacket(Raw(), 0, 100);
    EXPECT_EQ(ReadData(15).size(), 15u);
    EXPECT_TRUE(StaysSilent(Raw(), 100));
}

// Data that waits in the local socket while the session has no credit leaves in one packet
// once credit comes, not in the 4 KiB pieces that one read of the event loop takes.
TEST_F(TunnelFlow, WaitingDataLeavesInWholePackets) {
    Open();
    const std::string waiting(60000, 'p');
    ASSERT_TRUE(WriteAll(client.fd, waiting.data(), waiting.size()));
    auto arrived = [&] {
        return GetOnLoop<size_t>(harness->Client(), [&] {
            bufferevent* local = harness->Listening()->Get_Session(0)->pBuffEvent;
            int queued = 0;
            ioctl(bufferevent_getfd(local), FIONREAD, &queued);
            return evbuffer_get_length(bufferevent_get_input(local)) + static_cast<size_t>(queued);
        });
    };
    for (int i = 0; i < 500 && arrived() < waiting.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(arrived(), waiting.size());
    WriteRawPacket(Raw(), 0, 1 << 20);
    std::string payload;
    NextPacket(&payload);
    EXPECT_EQ(payload.size(), waiting.size());
}

TEST_F(TunnelFlow, AnyNegativeCreditClosesTheSession) {
    for (int32_t credit : {-1, -2, INT32_MIN}) {
        SCOPED_TRACE(credit);
        Open();
        // A close may carry data: it reaches the local connection first.
        WriteRawPacket(Raw(), 0, credit, "last words");
        SessionHeader close = NextPacket();
        EXPECT_EQ(close.iSessionID, 0);
        EXPECT_EQ(close.iRecvBuff, -1);
        EXPECT_EQ(ReadToEnd(client.fd), "last words");
        EXPECT_EQ(Sessions(), 0u);
        EXPECT_TRUE(StaysSilent(Raw(), 100));
    }
}

// The far end closes while output is queued for a slow local reader: everything is
// delivered, then one close goes back.
TEST_F(TunnelFlow, AFarCloseWaitsUntilQueuedOutputIsWritten) {
    Open(4096);
    std::string sent(8000000, '\0');
    FillPattern(1, 0, reinterpret_cast<unsigned char*>(sent.data()), sent.size());
    SendData(sent);
    WriteRawPacket(Raw(), 0, -1);
    RunOnLoop(harness->Client(), [] {});
    EXPECT_EQ(Sessions(), 1u);

    std::thread reader([&] {
        bool timedOut = false;
        const std::string got = ReadToEnd(client.fd, &timedOut);
        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(got == sent) << got.size() << " bytes";
    });
    // Grants for what the connection took before the close; then the close, and no data.
    SessionHeader packet;
    do {
        packet = NextPacket();
        EXPECT_EQ(packet.iDataLen, 0);
    } while (packet.iRecvBuff >= 0 && !HasFailure());
    reader.join();
    EXPECT_EQ(packet.iRecvBuff, -1);
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_TRUE(StaysSilent(Raw(), 100));
}

// The local connection takes nothing: the session either times out while it drains or ends when
// the local side goes.
TEST_F(TunnelFlow, ADrainingSessionClosesOnItsWriteTimeOutOrLocalEnd) {
    struct ShortDrain {
        const timeval saved = g_tvDrainWriteTimeout;
        ~ShortDrain() { g_tvDrainWriteTimeout = saved; }
    } drain;
    for (bool localEnds : {false, true}) {
        SCOPED_TRACE(localEnds ? "local end" : "write time-out");
        LogCapture log;
        g_tvDrainWriteTimeout = localEnds ? drain.saved : timeval{0, 300000};
        Open(4096);
        SendData(std::string(8000000, 'q'));
        WriteRawPacket(Raw(), 0, -1);
        // The short time-out may end the session before a look finds it draining; the write
        // time-out is armed only while it drains, and the log tells that it ended on it.
        if (localEnds) {
            ASSERT_TRUE(WaitUntilDraining());
            client.Close();
        }
        SessionHeader packet;
        do {
            packet = NextPacket();
        } while (packet.iRecvBuff >= 0 && !HasFailure());
        EXPECT_EQ(packet.iRecvBuff, -1);
        EXPECT_EQ(Sessions(), 0u);
        EXPECT_TRUE(StaysSilent(Raw(), 200)) << "one close only";
        EXPECT_EQ(log.Text().find("BEV_EVENT_TIMEOUT") != std::string::npos, !localEnds);
        client.Close();
    }
}

TEST_F(TunnelFlow, CloseOrders) {
    // The far end closes with nothing queued: the close comes straight back.
    Open();
    WriteRawPacket(Raw(), 0, -1);
    EXPECT_EQ(NextPacket().iRecvBuff, -1);
    EXPECT_EQ(ReadToEnd(client.fd), "");
    EXPECT_EQ(Sessions(), 0u);

    // Both close: each side's close crosses the other's; no further packet.
    Open();
    client.Close();
    EXPECT_EQ(NextPacket().iRecvBuff, -1);
    EXPECT_EQ(Sessions(), 1u);
    WriteRawPacket(Raw(), 0, -1);
    RunOnLoop(harness->Client(), [] {});
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_TRUE(StaysSilent(Raw(), 200));
}

// While the tunnel's output holds more than 262,144 bytes no session reads; once it is down
// to half that, sessions with credit read again.
TEST_F(TunnelFlow, ABackedUpTunnelStopsLocalReading) {
    Open();
    WriteRawPacket(Raw(), 0, 8388608);
    const size_t total = 2 << 20;
    std::thread writer([&] {
        const std::string data(total, 'x');
        WriteAll(client.fd, data.data(), data.size());
    });
    auto readingEnabled = [&] {
        return GetOnLoop<bool>(harness->Client(), [&] {
            Session* session = harness->Listening()->Get_Session(0);
            return (bufferevent_get_enabled(session->pBuffEvent) & EV_READ) != 0;
        });
    };
    size_t backlog = 0;
    for (int i = 0; i < 500 && backlog <= 262144; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        backlog = GetOnLoop<size_t>(harness->Client(), [&] {
            return evbuffer_get_length(bufferevent_get_output(harness->Listening()->pBuffEvent));
        });
    }
    EXPECT_GT(backlog, 262144u);
    EXPECT_FALSE(readingEnabled());
    EXPECT_EQ(ReadData(total).size(), total);
    writer.join();
    RunOnLoop(harness->Client(), [] {});
    EXPECT_TRUE(readingEnabled());
}

// A far end that ignores its credit while the local reader has stopped: what it may send is
// the opening grant plus every later grant, counted from when the grant left, so data that
// crosses a grant in flight stays within it; the first byte past that closes the session, and
// the session never holds more than it granted.
TEST_F(TunnelFlow, AFarEndPastItsCreditIsClosedAndHoldsNoMoreThanItWasGranted) {
    LogCapture log;
    Open();
    StallLocalReader();
    const size_t firstPart = 4 << 20;
    SendData(std::string(firstPart, 'a'));
    EXPECT_TRUE(Settle().empty());
    // The local connection takes 100,000 bytes; their grant is on its way while the far end
    // spends the rest of its opening credit. (The front of a socket bufferevent's output is
    // frozen except while it writes.)
    RunOnLoop(harness->Client(), [&] {
        evbuffer* output = bufferevent_get_output(harness->Listening()->Get_Session(0)->pBuffEvent);
        evbuffer_unfreeze(output, 1);
        evbuffer_drain(output, 100000);
        evbuffer_freeze(output, 1);
    });
    SendData(std::string(kSessionInitialCredit - firstPart, 'b'));
    std::vector<SessionHeader> packets = Settle();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].iDataLen, 0);
    EXPECT_EQ(packets[0].iRecvBuff, 100000);
    // The grant spent to the last byte: still within the protocol.
    SendData(std::string(100000, 'c'));
    EXPECT_TRUE(Settle().empty());
    EXPECT_EQ(Sessions(), 1u);
    EXPECT_EQ(Buffered(), static_cast<size_t>(kSessionInitialCredit));

    SendData("x");
    packets = Settle();
    EXPECT_EQ(PeakBuffered(), static_cast<size_t>(kSessionInitialCredit));
    ASSERT_EQ(packets.size(), 1u) << "a close for the byte past the credit";
    EXPECT_EQ(packets[0].iSessionID, 0);
    EXPECT_EQ(packets[0].iRecvBuff, -1);
    EXPECT_NE(log.Text().find("Session ID 0 Data 1 beyond credit 0, protocol error, close\n"),
              std::string::npos);
    bool timedOut = false;
    EXPECT_EQ(ReadToEnd(client.fd, &timedOut), "");
    EXPECT_FALSE(timedOut) << "the local connection must be closed";

    // More from the far end is dropped without a second close, until its own close.
    SendData(std::string(1 << 20, 'd'));
    EXPECT_TRUE(Settle().empty());
    EXPECT_EQ(Sessions(), 1u);
    WriteRawPacket(Raw(), 0, -1);
    EXPECT_TRUE(Settle().empty());
    EXPECT_EQ(Sessions(), 0u);
}

// The byte past the credit carries the far end's close, or comes after it while output is
// still queued: one close goes back and the session is gone.
TEST_F(TunnelFlow, AnExcessWithOrAfterTheFarCloseEndsTheSession) {
    for (bool closedBefore : {false, true}) {
        SCOPED_TRACE(closedBefore ? "after the close" : "with the close");
        Open();
        StallLocalReader();
        SendData(std::string(kSessionInitialCredit, 'a'));
        if (closedBefore) {
            WriteRawPacket(Raw(), 0, -1);
            EXPECT_TRUE(Settle().empty());
            EXPECT_EQ(Sessions(), 1u);
        }
        WriteRawPacket(Raw(), 0, closedBefore ? 0 : -1, "x");
        const std::vector<SessionHeader> packets = Settle();
        EXPECT_EQ(packets.size(), 1u);
        for (const SessionHeader& packet : packets) {
            EXPECT_EQ(packet.iSessionID, 0);
            EXPECT_EQ(packet.iRecvBuff, -1);
        }
        EXPECT_EQ(Sessions(), 0u);
        EXPECT_EQ(PeakBuffered(), static_cast<size_t>(kSessionInitialCredit));
        bool timedOut = false;
        EXPECT_EQ(ReadToEnd(client.fd, &timedOut), "");
        EXPECT_FALSE(timedOut);
        client.Close();
        peakBuffered = 0;
    }
}

}  // namespace

// Whole transfers through two tunnel ends: many clients at once through a throttled tunnel,
// and an upload that ends with a half-close.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback_server.h"
#include "socket_io.h"
#include "tunnel_harness.h"

namespace {

// Sends `bytes` of the stream `seed` and reads them back at the same time; "" when every byte
// came back in order, else what went wrong.
std::string EchoThrough(int port, uint32_t seed, size_t bytes) {
    AutoFD fd(ConnectLoopback(port, 120000));
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::vector<unsigned char> chunk(65536);
        bool ok = true;
        for (size_t offset = 0; offset < bytes && ok; offset += chunk.size()) {
            const size_t length = std::min(chunk.size(), bytes - offset);
            FillPattern(seed, offset, chunk.data(), length);
            ok = WriteAll(fd.fd, chunk.data(), length);
        }
        written = ok;
    });
    std::vector<unsigned char> expected(65536);
    std::string problem;
    size_t received = 0;
    while (received < bytes) {
        const std::string got = ReadUpTo(fd.fd, std::min<size_t>(65536, bytes - received));
        if (got.empty()) break;
        FillPattern(seed, received, expected.data(), got.size());
        if (got.compare(0, got.size(), reinterpret_cast<const char*>(expected.data()),
                        got.size()) != 0) {
            problem =
                "stream " + std::to_string(seed) + " differs near " + std::to_string(received);
            break;
        }
        received += got.size();
    }
    if (problem.empty() && received != bytes) {
        problem = "stream " + std::to_string(seed) + " got " + std::to_string(received);
    }
    shutdown(fd.fd, SHUT_RDWR);
    writer.join();
    if (problem.empty() && !written) problem = "stream " + std::to_string(seed) + " not written";
    return problem;
}

TEST(TunnelEndToEnd, SixtyFourClientsEchoThroughAThrottledTunnel) {
    LogCapture log;
    LoopbackServer echo(LoopbackServer::Mode::Echo);
    HarnessOptions options;
    options.destinationPort = echo.Port();
    options.throttleBytesPerTick = 1 << 20;
    std::vector<std::string> problems(64);
    {
        TunnelHarness harness(options);
        std::vector<std::thread> clients;
        for (uint32_t i = 0; i < 64; ++i) {
            clients.emplace_back(
                [&, i] { problems[i] = EchoThrough(harness.LocalPort(), i + 1, 1 << 20); });
        }
        for (std::thread& client : clients) client.join();
    }
    for (const std::string& problem : problems) EXPECT_EQ(problem, "");
    EXPECT_EQ(echo.Accepted(), 64u);
    // The backlog pause engaged and lifted again.
    const std::string text = log.Text();
    EXPECT_NE(text.find("Disable_Session_Read "), std::string::npos);
    EXPECT_NE(text.find("Tunnel_Write_CallBack size "), std::string::npos);
    EXPECT_NE(text.find("Enable_Session_Read "), std::string::npos);
}

// More than the credit, then an end of file at once: the far end gets every byte before the
// end, whichever way the ends are joined.
TEST(TunnelEndToEnd, AnUploadClosedAtOnceArrivesWhole) {
    struct Case {
        const char* name;
        HarnessOptions::Link link;
        size_t throttle;
        bool sinkHeld;
    };
    const Case cases[] = {
        {"socket pair", HarnessOptions::Link::SocketPair, 0, false},
        {"bufferevent pair", HarnessOptions::Link::BuffereventPair, 0, false},
        {"throttled", HarnessOptions::Link::SocketPair, 256 << 10, false},
        // The far end takes nothing until the client's credit has run out with its input
        // still full; its end of file comes behind that input.
        {"credit runs out", HarnessOptions::Link::SocketPair, 0, true},
        {"credit runs out, bufferevent pair", HarnessOptions::Link::BuffereventPair, 0, true}};
    const size_t total = 20 << 20;
    std::string sent(total, '\0');
    FillPattern(99, 0, reinterpret_cast<unsigned char*>(sent.data()), total);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LogCapture log;
        LoopbackServer sink(LoopbackServer::Mode::Sink, test.sinkHeld);
        HarnessOptions options;
        options.link = test.link;
        options.throttleBytesPerTick = test.throttle;
        options.destinationPort = sink.Port();
        TunnelHarness harness(options);
        AutoFD client(ConnectLoopback(harness.LocalPort(), 120000));
        // From a thread of its own: while the far end is held, the upload does not fit in the
        // buffers on the way.
        bool written = false;
        std::thread writer([&] {
            written =
                WriteAll(client.fd, sent.data(), sent.size()) && shutdown(client.fd, SHUT_WR) == 0;
        });
        if (test.sinkHeld) {
            EXPECT_TRUE(
                log.WaitFor("iSendBuff<=0 bufferevent_disable EV_READ", std::chrono::seconds(120)));
            sink.Release();
        }
        writer.join();
        ASSERT_TRUE(written);
        const std::vector<std::string> ended = sink.WaitEnded(1, 120000);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].size(), total);
        EXPECT_TRUE(ended[0] == sent);
        EXPECT_EQ(ReadToEnd(client.fd), "");
    }
}

}  // namespace

// The signalling WebSocket against the relay on loopback: opening, text both ways, closing,
// the library's errors, TLS trust, and handlers ending for good on detach.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "python_peer.h"
#include "rtc_websocket.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;

// What one socket's handlers saw, in order; "open", "closed", "error <text>", "text <text>",
// "binary <size>". It detaches the socket when it goes, since the socket may outlive it and
// still report (a close that follows the error, say).
class Events {
  public:
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    ~Events() { socket.detach(); }

    explicit Events(rtc::WebSocket& socket) : socket(socket) {
        socket.onOpen([this] { Add("open"); });
        socket.onClosed([this] { Add("closed"); });
        socket.onError([this](std::string error) { Add("error " + error); });
        socket.onMessage([this](rtc::message_variant data) {
            if (auto* text = std::get_if<std::string>(&data)) {
                Add("text " + *text);
            } else {
                Add("binary " + std::to_string(std::get<rtc::binary>(data).size()));
            }
        });
    }

    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }

    // Waits until `count` events came; returns them all.
    std::vector<std::string> WaitCount(size_t count, std::chrono::milliseconds bound = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, bound, [&] { return events.size() >= count; });
        return events;
    }

    // Waits for an event that starts with `prefix`; returns it, or "" after the bound.
    std::string WaitFor(const std::string& prefix, std::chrono::milliseconds bound = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        std::string found;
        changed.wait_for(lock, bound, [&] {
            for (const std::string& event : events) {
                if (event.rfind(prefix, 0) == 0) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<std::string> All() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

  private:
    rtc::WebSocket& socket;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

std::vector<std::string> RelayArgs(const TestPki::KeyPair* tls = nullptr) {
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", "0"};
    if (tls)
        args.insert(args.end(), {"--tls-cert", tls->strCertFile, "--tls-key", tls->strKeyFile});
    return args;
}

class WebSocketRelay : public ::testing::Test {
  protected:
    std::string Url(const std::string& path) const {
        return "ws://127.0.0.1:" + std::to_string(iPort) + path;
    }

    PythonPeer relay{"rtc_signalling_relay.py", RelayArgs()};
    int iPort = relay.WaitForPort();
};

TEST_F(WebSocketRelay, TextGoesBothWaysInOrderAndCloseIsSeen) {
    rtc::WebSocket client;
    rtc::WebSocket device;
    Events clientEvents(client);
    Events deviceEvents(device);
    EXPECT_FALSE(client.send("too early"));

    device.open(Url("/device"));
    ASSERT_EQ(deviceEvents.WaitFor("open"), "open");
    client.open(Url("/signalling/55667788"));
    ASSERT_EQ(clientEvents.WaitFor("open"), "open");
    EXPECT_TRUE(client.isOpen());
    EXPECT_THROW(client.open(Url("/signalling/55667788")), std::logic_error);

    // Signalling texts: JSON with UTF-8 and an SDP's line breaks, several in a row.
    const std::string offer = R"({ "type": "offer", "description": "v=0\r\ns=ü\r\n" })";
    ASSERT_TRUE(client.send(offer));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send("candidate " + std::to_string(i)));
    auto seen = deviceEvents.WaitCount(22);
    ASSERT_EQ(seen.size(), 22u);
    EXPECT_EQ(seen[1], "text " + offer);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[2 + i], "text candidate " + std::to_string(i));

    ASSERT_TRUE(device.send(R"({ "type": "answer", "description": "v=0" })"));
    EXPECT_EQ(clientEvents.WaitFor("text "), R"(text { "type": "answer", "description": "v=0" })");

    client.close();
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(clientEvents.WaitFor("closed"), "closed");
    EXPECT_TRUE(client.isClosed());
    EXPECT_FALSE(client.send("after close"));
    EXPECT_EQ(clientEvents.All(),
              (std::vector<std::string>{
                  "open", R"(text { "type": "answer", "description": "v=0" })", "closed"}));
}

TEST_F(WebSocketRelay, TheServerClosingIsSeenAsClosed) {
    auto relayGone = std::make_unique<PythonPeer>("rtc_signalling_relay.py", RelayArgs());
    const int port = relayGone->WaitForPort();
    rtc::WebSocket client;
    Events events(client);
    client.open("ws://127.0.0.1:" + std::to_string(port) + "/55667788");
    ASSERT_EQ(events.WaitFor("open"), "open");
    relayGone.reset();
    EXPECT_EQ(events.WaitFor("closed"), "closed");
    EXPECT_FALSE(client.isOpen());
}

TEST_F(WebSocketRelay, FailuresToOpenComeAsTheLibrarysErrorThenClosed) {
    // Port 1 on loopback: nothing listens. A path the relay refuses: the handshake fails.
    for (const std::string& url : {std::string("ws://127.0.0.1:1/55667788"), Url("/elsewhere")}) {
        SCOPED_TRACE(url);
        rtc::WebSocket socket;
        Events events(socket);
        socket.open(url);
        auto seen = events.WaitCount(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_GT(seen[0].size(), std::string("error ").size());
        EXPECT_EQ(seen[0].rfind("error ", 0), 0u);
        EXPECT_EQ(seen[1], "closed");
        EXPECT_FALSE(socket.isOpen());
        EXPECT_TRUE(socket.isClosed());
    }
    rtc::WebSocket refused;
    Events events(refused);
    refused.open("ws://127.0.0.1:1/55667788");
    EXPECT_NE(events.WaitFor("error ").find("refused"), std::string::npos) << events.WaitFor("");
}

TEST(WebSocket, AnAddressThatIsNotAWebSocketsIsRefusedAtOnce) {
    for (const char* url :
         {"http://127.0.0.1/55667788", "127.0.0.1:80/55667788", "ws://", "wss:///55667788", ""}) {
        SCOPED_TRACE(url);
        rtc::WebSocket socket;
        EXPECT_THROW(socket.open(url), std::invalid_argument);
        EXPECT_FALSE(socket.isClosed());
    }
}

TEST(WebSocket, AMissingCaFileIsRefusedWhenTheSocketIsMade) {
    EXPECT_THROW(rtc::WebSocket(rtc::WebSocketConfiguration{"/nonexistent/ca.pem"}),
                 std::runtime_error);
}

TEST(WebSocketTls, TheCallersCaIsTrustedAndNoOtherIs) {
    TestPki pki;
    TestPki otherPki;
    PythonPeer relay("rtc_signalling_relay.py", RelayArgs(&pki.Server()));
    PythonPeer otherRelay("rtc_signalling_relay.py", RelayArgs(&otherPki.Server()));
    PythonPeer selfSignedRelay("rtc_signalling_relay.py", RelayArgs(&pki.SelfSigned()));
    const auto url = [](PythonPeer& peer) {
        return "wss://127.0.0.1:" + std::to_string(peer.WaitForPort()) + "/signalling/55667788";
    };
    const std::string trustedUrl = url(relay);
    const std::string otherUrl = url(otherRelay);
    const std::string selfSignedUrl = url(selfSignedRelay);

    struct Case {
        std::string strUrl;
        std::string strCaFile;
        bool bOpens;
    };
    const Case cases[] = {
        // The system's store alone does not know the test CA. First: GLib's TLS resumes a
        // session with a server it has verified before in this process, which would skip the
        // check this case is about.
        {trustedUrl, "", false},
        {trustedUrl, pki.CaCertFile(), true},
        {otherUrl, pki.CaCertFile(), false},
        {selfSignedUrl, pki.CaCertFile(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strUrl + " with CA file '" + c.strCaFile + "'");
        rtc::WebSocket socket(rtc::WebSocketConfiguration{c.strCaFile});
        Events events(socket);
        socket.open(c.strUrl);
        auto seen = events.WaitCount(1);
        ASSERT_FALSE(seen.empty());
        if (c.bOpens) {
            EXPECT_EQ(seen[0], "open");
            EXPECT_TRUE(socket.send("over TLS"));
        } else {
            EXPECT_EQ(seen[0].rfind("error ", 0), 0u) << seen[0];
            EXPECT_EQ(events.WaitFor("closed"), "closed");
        }
    }
}

TEST_F(WebSocketRelay, HandlersMayCallTheSocketAndDestroyIt) {
    rtc::WebSocket device;
    Events deviceEvents(device);
    device.open(Url("/device"));
    ASSERT_EQ(deviceEvents.WaitFor("open"), "open");

    // The client answers every message from inside its handler, then closes from inside the
    // next, and the last handle goes away inside its own closed handler.
    auto client = std::make_shared<rtc::WebSocket>();
    std::promise<void> gone;
    rtc::WebSocket* raw = client.get();
    client->onMessage([raw](rtc::message_variant data) {
        const std::string text = std::get<std::string>(data);
        if (text == "bye") {
            raw->close();
        } else {
            raw->send("echo " + text);
        }
    });
    client->onClosed([&client, &gone] {
        client.reset();
        gone.set_value();
    });
    client->open(Url("/55667788"));
    for (int i = 0; i < 50 && !raw->isOpen(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(device.send("one"));
    EXPECT_EQ(deviceEvents.WaitFor("text "), "text echo one");
    ASSERT_TRUE(device.send("bye"));
    EXPECT_EQ(gone.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(WebSocketRelay, NoHandlerRunsOnceDetachHasReturned) {
    rtc::WebSocket device;
    Events deviceEvents(device);
    device.open(Url("/device"));
    ASSERT_EQ(deviceEvents.WaitFor("open"), "open");

    rtc::WebSocket client;
    Events clientEvents(client);
    // A message handler that is slow to return, in place of the one that records.
    std::atomic<int> iEntered{0};
    std::atomic<bool> bInside{false};
    std::promise<void> entered;
    client.onMessage([&](rtc::message_variant) {
        bInside = true;
        if (++iEntered == 1) entered.set_value();
        std::this_thread::sleep_for(500ms);
        bInside = false;
    });
    client.open(Url("/55667788"));
    ASSERT_EQ(clientEvents.WaitFor("open"), "open");

    ASSERT_TRUE(device.send("slow"));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    client.detach();
    // detach waited for the slow handler to return.
    EXPECT_FALSE(bInside);
    ASSERT_TRUE(device.send("after detach"));
    client.close();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(iEntered, 1);
    // Neither the second message nor the close reached a handler.
    EXPECT_EQ(clientEvents.All(), std::vector<std::string>{"open"});
}

}  // namespace

// The tunnel client's event loop: tasks handed over from other threads, its listeners'
// bookkeeping, its ICE servers, and its start and end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "run_on_loop.h"
#include "socket_io.h"
#include "velmira_rtc_client.h"

namespace {

// Holds the loop inside a task until Release, so that tasks pile up meanwhile.
class LoopHold {
  public:
    explicit LoopHold(Velmira_RTC_Client& client) {
        std::promise<void> entered;
        // The task keeps its own handle: the hold may be gone before the task wakes up.
        std::shared_future<void> released = release.get_future().share();
        client.RunInEventLoop([released, &entered] {
            entered.set_value();
            released.wait();
        });
        entered.get_future().wait();
    }
    ~LoopHold() { Release(); }
    void Release() {
        if (!bReleased) release.set_value();
        bReleased = true;
    }

  private:
    std::promise<void> release;
    bool bReleased = false;
};

TEST(TunnelClient, TasksFromTwoThreadsRunInTheOrderQueued) {
    Velmira_RTC_Client client;
    std::vector<int> ran;  // touched on the loop only
    auto producer = [&](int base) {
        for (int i = 0; i < 500; ++i)
            client.RunInEventLoop([&ran, base, i] { ran.push_back(base + i); });
    };
    std::thread first(producer, 0);
    std::thread second(producer, 1000);
    first.join();
    second.join();
    RunOnLoop(client, [] {});
    ASSERT_EQ(ran.size(), 1000u);
    // Each thread's tasks keep their order, however the two interleave.
    int next[2] = {0, 1000};
    for (int value : ran) {
        int& expected = next[value >= 1000 ? 1 : 0];
        ASSERT_EQ(value, expected);
        ++expected;
    }
}

TEST(TunnelClient, ATaskQueuedByATaskRunsInTheNextBatch) {
    Velmira_RTC_Client client;
    std::vector<std::string> ran;
    {
        LoopHold hold(client);
        client.RunInEventLoop([&] {
            ran.push_back("first");
            client.RunInEventLoop([&] { ran.push_back("queued by first"); });
        });
        client.RunInEventLoop([&] { ran.push_back("second"); });
    }
    // The first wait may share the batch of "first"; the second comes after what it queued.
    RunOnLoop(client, [] {});
    RunOnLoop(client, [] {});
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "queued by first"}));
}

// 300 tasks that pile up while the loop is busy run as one batch: when the first runs, the
// queue behind it is already empty. The wake-up bytes left over find nothing to do.
TEST(TunnelClient, ThreeHundredWaitingTasksRunAsOneBatch) {
    Velmira_RTC_Client client;
    int ran = 0;
    size_t waitingWhenFirstRan = 1;
    {
        LoopHold hold(client);
        for (int i = 0; i < 300; ++i) {
            client.RunInEventLoop([&, i] {
                if (i == 0) {
                    std::lock_guard<std::recursive_mutex> guard(client.mutexTask);
                    waitingWhenFirstRan = client.queueTask.size();
                }
                ++ran;
            });
        }
    }
    RunOnLoop(client, [] {});
    EXPECT_EQ(ran, 300);
    EXPECT_EQ(waitingWhenFirstRan, 0u);
    // A task queued from inside the loop while hundreds of wake-ups are unread must not block.
    RunOnLoop(client, [&] {
        for (int i = 0; i < 2000; ++i) client.RunInEventLoop([&] { ++ran; });
    });
    RunOnLoop(client, [] {});
    EXPECT_EQ(ran, 2300);
}

TEST(TunnelClient, AThrowingTaskIsLoggedAndTheNextTaskRuns) {
    LogCapture log;
    Velmira_RTC_Client client;
    bool nextRan = false;
    client.RunInEventLoop([] { throw std::runtime_error("bad remote description"); });
    client.RunInEventLoop([] { throw 42; });
    RunOnLoop(client, [&] { nextRan = true; });
    EXPECT_TRUE(nextRan);
    EXPECT_NE(log.Text().find("Throw bad remote description"), std::string::npos);
    EXPECT_NE(log.Text().find("Throw an unknown exception"), std::string::npos);
}

TEST(TunnelClient, DestroyingAnIdleClientStopsItsLoop) {
    LogCapture log;
    {
        Velmira_RTC_Client client;
        RunOnLoop(client, [] {});
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("~Velmira_RTC_Client\n"), std::string::npos);
    EXPECT_NE(text.find("event_base_loopbreak\n"), std::string::npos);
    EXPECT_EQ(Velmira_RTC_Client().strClientID, "55667788");
}

// With no descriptor left for the wake-up pair the client cannot exist: it raises instead
// of running a loop that no task could reach.
TEST(TunnelClient, NoWakeUpPairRaisesWithTheErrno) {
    // How many descriptors an event base takes, from the lowest free one on.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    event_base* probe = event_base_new();
    const int afterBase = dup(0);
    close(afterBase);
    event_base_free(probe);
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // Exactly enough for the event base: nothing is left for the wake-up pair.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(afterBase);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int code = 0;
    try {
        Velmira_RTC_Client client;
    } catch (const std::system_error& error) {
        code = error.code().value();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(code, EMFILE);
}

struct BoundListener {
    evconnlistener* listener = nullptr;
    int port = 0;
};

BoundListener Listen(Velmira_RTC_Client& client) {
    BoundListener bound;
    RunOnLoop(client, [&] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // No callback yet: as the tunnel program makes its listeners.
        bound.listener = evconnlistener_new_bind(
            client.pEventBase.get(), nullptr, nullptr,
            LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, -1,
            reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(evconnlistener_get_fd(bound.listener), reinterpret_cast<sockaddr*>(&address),
                    &length);
        bound.port = ntohs(address.sin_port);
    });
    return bound;
}

TEST(TunnelClient, RemoveIdForgetsListenersWhichThenAcceptNothing) {
    Velmira_RTC_Client client;
    RunOnLoop(client, [&] { client.RemoveID(); });

    std::atomic<int> accepted{0};
    std::vector<BoundListener> listeners = {Listen(client), Listen(client)};
    RunOnLoop(client, [&] {
        for (const BoundListener& bound : listeners) {
            client.Record_Listener(
                bound.listener, bound.port, 5000,
                [&accepted](evconnlistener*, evutil_socket_t fd, sockaddr*, int) {
                    ++accepted;
                    close(fd);
                });
        }
    });
    {
        AutoFD before(ConnectLoopback(listeners[0].port));
        EXPECT_EQ(ReadToEnd(before.fd), "");
    }
    EXPECT_EQ(accepted, 1);

    RunOnLoop(client, [&] {
        client.RemoveID();
        EXPECT_TRUE(client.vecListener.empty());
        EXPECT_TRUE(client.mapListenerPort.empty());
        EXPECT_TRUE(client.mapListenerCallBack.empty());
    });
    // The kernel still queues the connection, but nothing takes it from the listener.
    AutoFD after(ConnectLoopback(listeners[1].port, 300));
    bool timedOut = false;
    ReadToEnd(after.fd, &timedOut);
    EXPECT_TRUE(timedOut);
    RunOnLoop(client, [] {});
    EXPECT_EQ(accepted, 1);
    // Their tunnel ends free them, once each.
    RunOnLoop(client, [&] {
        for (const BoundListener& bound : listeners) evconnlistener_free(bound.listener);
    });
}

TEST(TunnelClient, SetStunTurnAppendsAndKeepsCredentialsOutOfTheLog) {
    LogCapture log;
    Velmira_RTC_Client client;
    std::vector<std::string> none;
    client.SetStunTurn(none);
    EXPECT_TRUE(client.rtcConfig.iceServers.empty());
    std::vector<std::string> first = {"stun:stun.example.net:19302"};
    std::vector<std::string> second = {"turn:alice:s3cr%40t@turn.example.net:3479?transport=tcp",
                                       "stun:[2001:db8::1]"};
    client.SetStunTurn(first);
    client.SetStunTurn(second);
    ASSERT_EQ(client.rtcConfig.iceServers.size(), 3u);
    EXPECT_EQ(client.rtcConfig.iceServers[0].hostname, "stun.example.net");
    const rtc::IceServer& turn = client.rtcConfig.iceServers[1];
    EXPECT_EQ(turn.type, rtc::IceServer::Type::Turn);
    EXPECT_EQ(turn.hostname, "turn.example.net");
    EXPECT_EQ(turn.port, 3479);
    EXPECT_EQ(turn.username, "alice");
    EXPECT_EQ(turn.password, "s3cr@t");
    EXPECT_EQ(turn.relayType, rtc::IceServer::RelayType::TurnTcp);
    EXPECT_EQ(client.rtcConfig.iceServers[2].hostname, "2001:db8::1");
    EXPECT_EQ(client.rtcConfig.iceServers[2].port, 3478);

    std::vector<std::string> bad = {"turn:bob:hunter2@:3478"};
    EXPECT_THROW(client.SetStunTurn(bad), std::invalid_argument);
    const std::string text = log.Text();
    EXPECT_NE(text.find("turn:turn.example.net:3479"), std::string::npos);
    for (const char* secret : {"alice", "s3cr", "bob", "hunter2"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(TunnelClient, IceServerAddresses) {
    struct Case {
        const char* url;
        const char* described;  // null: refused
    };
    const Case cases[] = {
        {"stun:example.net", "stun:example.net:3478"},
        {"stuns:example.net", "stuns:example.net:5349"},
        {"turn:u:p@example.net", "turn:example.net:3478"},
        {"turns:u:p@example.net:443", "turns:example.net:443"},
        {"turn://u:p@10.0.0.1:3478?transport=udp", "turn:10.0.0.1:3478"},
        {"stun:[::1]:3478", "stun:[::1]:3478"},
        {"http://example.net", nullptr},
        {"stun:", nullptr},
        {"stun:example.net:0", nullptr},
        {"stun:example.net:70000", nullptr},
        {"stun:example.net:x", nullptr},
        {"stun:u:p@example.net", nullptr},
        {"turn:example.net?transport=sctp", nullptr},
        {"stun:[::1", nullptr},
        {"example.net", nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.url);
        if (!test.described) {
            EXPECT_THROW(rtc::IceServer server(test.url), std::invalid_argument);
            continue;
        }
        EXPECT_EQ(rtc::IceServer(test.url).Describe(), test.described);
    }
}

}  // namespace

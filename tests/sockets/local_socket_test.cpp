#include "base/local_socket.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/autofd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// What a call raised: "system:<code>", "generic:<code>", "runtime:<text>" or "ok".
std::string Outcome(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        return std::string(error.code().category() == std::generic_category() ? "generic:"
                                                                              : "system:") +
               std::to_string(error.code().value());
    } catch (const std::runtime_error& error) {
        return std::string("runtime:") + error.what();
    }
    return "ok";
}

struct SocketPair {
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair");
        }
        reader.fd = fds[0];
        writer.fd = fds[1];
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(writer.fd, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    AutoFD reader, writer;
};

struct FramingCase {
    const char* name;
    std::vector<std::string> packets;  // sent before the read
    bool bCloseWriter;
    std::string expected;  // "ok" with the value of "a" being 1, or the Outcome text
};

TEST(LocalSocketTest, FramingOfReceivedPackets) {
    using namespace std::string_literals;
    const FramingCase cases[] = {
        {"framed", {"{ \"a\": 1 }\0"s}, false, "ok"},
        {"without its NUL", {"{ \"a\": 1 }"s}, false, "ok"},
        {"bytes after the NUL", {"{ \"a\": 1 }\0{ \"a\": 2 }junk"s}, false, "ok"},
        {"idle", {}, false, "generic:4"},
        {"peer closed", {}, true, "runtime:end of fd"},
        {"two messages waiting", {"{ \"a\": 1 }\0"s, "{ \"a\": 2 }\0"s}, false, "system:5"},
        {"not JSON", {"{ \"a\": \0"s}, false, "runtime:json_tokener_parse_verbose error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        for (const auto& packet : c.packets) pair.Send(packet);
        if (c.bCloseWriter) pair.writer.Close();
        Json got;
        std::string outcome = Outcome([&] { got = SocketReadJson(pair.reader.fd, 0); });
        EXPECT_EQ(outcome, c.expected);
        if (outcome == "ok") {
            EXPECT_EQ(got["a"].ToInt(), 1);
        }
    }
}

TEST(LocalSocketTest, ReaderWithoutTimeoutWakesOnCloseWithEndOfFd) {
    SocketPair pair;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.writer.Close();
    });
    EXPECT_EQ(Outcome([&] { SocketReadJson(pair.reader.fd, -1); }), "runtime:end of fd");
    closer.join();
}

class BoundSocketTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string strPath = dir / "sock";
};

TEST_F(BoundSocketTest, RequestAndReplyCrossWithTheFraming) {
    WriteTextFile(strPath, "in the way");  // binding replaces whatever is there
    mode_t previous = umask(0);
    AutoFD server(BindLocalSocket(strPath));
    umask(previous);
    struct stat info;
    ASSERT_EQ(stat(strPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    AutoFD client(ConnectLocalSocket(strPath));
    AutoFD served(AcceptLocalSocket(server.fd, 1000));
    Json request;
    request.AddObject("act", "get_connection_status");
    request.AddObject("connection_id", 3);
    SocketWriteJson(client.fd, request);

    char raw[256];
    ssize_t got = recv(served.fd, raw, sizeof(raw), MSG_PEEK);
    std::string expected = request.ToJsonString(false);
    ASSERT_EQ(got, static_cast<ssize_t>(expected.size() + 1));
    EXPECT_EQ(std::string(raw, got), expected + '\0');
    EXPECT_EQ(SocketReadJson(served.fd, 1000)["connection_id"].ToInt(), 3);

    Json reply;
    reply.AddObject("success", true);
    SocketWriteJson(served.fd, reply);
    EXPECT_TRUE(SocketReadJson(client.fd, 3000)["success"].ToBoolean());

    // A reply to a client that has gone is an error, not the end of the process.
    client.Close();
    EXPECT_EQ(Outcome([&] { SocketWriteJson(served.fd, reply); }), "system:32");
}

TEST_F(BoundSocketTest, LongPathsAreCutAlikeOnBothSides) {
    std::string path = dir / std::string(150, 'p');
    AutoFD server(BindLocalSocket(path));
    AutoFD client(ConnectLocalSocket(path));
    AutoFD served(AcceptLocalSocket(server.fd, 1000));
    EXPECT_EQ(access(path.substr(0, 107).c_str(), F_OK), 0);
}

TEST_F(BoundSocketTest, AcceptWithNothingPendingRaises11) {
    AutoFD server(BindLocalSocket(strPath));
    EXPECT_EQ(Outcome([&] { AcceptLocalSocket(server.fd, 0); }), "system:11");
    EXPECT_EQ(Outcome([&] { AcceptLocalSocket(server.fd, 30); }), "system:11");
}

void NoOp(int) {}

TEST_F(BoundSocketTest, AcceptInterruptedBySignalRaises4) {
    struct sigaction action {};
    action.sa_handler = NoOp;
    struct sigaction previous;
    sigaction(SIGUSR1, &action, &previous);
    AutoFD server(BindLocalSocket(strPath));
    std::atomic<bool> done{false};
    pthread_t self = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!done) pthread_kill(self, SIGUSR1);
        }
    });
    EXPECT_EQ(Outcome([&] { AcceptLocalSocket(server.fd, 10000); }), "system:4");
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(BoundSocketTest, ConnectWhereNobodyListensFailsAtOnce) {
    LogCapture log;
    EXPECT_EQ(Outcome([&] { ConnectLocalSocket(strPath); }), "system:2");
    EXPECT_NE(log.Text().find("connect " + strPath + " failed"), std::string::npos);
    { AutoFD server(BindLocalSocket(strPath)); }  // the file stays, nobody listens
    EXPECT_EQ(Outcome([&] { ConnectLocalSocket(strPath); }), "system:111");
}

TEST_F(BoundSocketTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    AutoFD server(BindLocalSocket(strPath));
    // Loosen the modes so that the stranger gets as far as the peer check.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(strPath.c_str(), 0666), 0);

    int connected[2];
    ASSERT_EQ(pipe(connected), 0);
    pid_t child = fork();
    if (child == 0) {
        close(connected[0]);
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        try {
            AutoFD client(ConnectLocalSocket(strPath));
            SocketWriteJson(client.fd, Json());
            char byte = 'C';
            (void)!write(connected[1], &byte, 1);
            SocketReadJson(client.fd, 10000);
        } catch (const std::runtime_error& error) {
            _exit(std::string(error.what()) == "end of fd" ? 0 : 3);
        }
        _exit(4);
    }
    close(connected[1]);
    AutoFD childConnected(connected[0]);
    char byte = 0;
    ASSERT_EQ(read(childConnected.fd, &byte, 1), 1);

    LogCapture log;
    EXPECT_EQ(Outcome([&] { AcceptLocalSocket(server.fd, 200); }), "system:11");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Root (and the server's own user) are served.
    AutoFD client(ConnectLocalSocket(strPath));
    AutoFD served(AcceptLocalSocket(server.fd, 1000));
    EXPECT_GE(served.fd, 0);
}

TEST(ReadinessTest, ErrorEventsWithoutReadiness) {
    EXPECT_EQ(Outcome([&] { IsFDReadyToRead(1000000, 0); }), "runtime:POLLNVAL");
    EXPECT_FALSE(IsFDReadyToRead(SocketPair().reader.fd, 0));
    EXPECT_TRUE(IsFDReadyToWrite(SocketPair().writer.fd, 0));
}

}  // namespace

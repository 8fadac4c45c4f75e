#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "base/autofd.h"
#include "fake_service.h"
#include "net/http_client.h"
#include "test_pki.h"

namespace {

FakeService::Listener Tls(const TestPki::KeyPair& pair) {
    FakeService::Listener listener;
    listener.strCertFile = pair.strCertFile;
    listener.strKeyFile = pair.strKeyFile;
    return listener;
}

int Status(const std::string& url) {
    HttpClient client(url);
    client.VerifySSL(false);
    client.SetTimeOut(20);
    client.Perform();
    return client.GetHttpCode();
}

TEST(FakeListener, AnHttpsFakeServesItsRoutesAndControlsOverTls) {
    TestPki pki;
    FakeService fake("http_fake.py", Tls(pki.SelfSigned()));
    ASSERT_TRUE(fake.IsHttps());
    EXPECT_EQ(fake.Url("/x"), "https://127.0.0.1:" + std::to_string(fake.Port()) + "/x");

    EXPECT_EQ(Status(fake.Url("/status/204")), 204);
    fake.AddFault(R"({"path": "/status/200", "status": 503})");
    EXPECT_EQ(Status(fake.Url("/status/200")), 503);
    Json log = fake.Requests();
    ASSERT_EQ(log.GetArraySize(), 2);
    EXPECT_EQ(log[0]["path"].ToString(), "/status/204");

    // Plain HTTP finds no web server on an HTTPS port.
    const std::string plain = "http://127.0.0.1:" + std::to_string(fake.Port()) + "/status/200";
    EXPECT_THROW(Status(plain), HttpException);
    // The fake outlives a client that gave up in the handshake.
    EXPECT_EQ(fake.Call("GET", "/status/201").iStatus, 201);
}

// All addresses of one device share its ports: fakes on two loopback addresses at one port
// are two servers, each with its own log.
TEST(FakeListener, FakesShareAPortOnTwoAddresses) {
    FakeService::Listener first;
    FakeService one("http_fake.py", first);
    FakeService::Listener second;
    second.strBind = "127.0.0.2";
    second.iPort = one.Port();
    FakeService two("http_fake.py", second);
    ASSERT_EQ(two.Port(), one.Port());
    EXPECT_EQ(two.Url(), "http://127.0.0.2:" + std::to_string(one.Port()));

    EXPECT_EQ(Status(two.Url("/status/200")), 200);
    EXPECT_EQ(two.Requests().GetArraySize(), 1);
    EXPECT_EQ(one.Requests().GetArraySize(), 0);
}

TEST(FakeListener, AFakeStandsOnIpv6Loopback) {
    AutoFD probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (probe.fd < 0 || bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    probe.Close();
    TestPki pki;
    FakeService::Listener listener = Tls(pki.Server());
    listener.strBind = "::1";
    FakeService fake("http_fake.py", listener);
    EXPECT_EQ(fake.Url("/a"), "https://[::1]:" + std::to_string(fake.Port()) + "/a");
    EXPECT_EQ(Status(fake.Url("/status/200")), 200);
    EXPECT_EQ(fake.Requests().GetArraySize(), 1);
}

TEST(FakeListener, ABusyFixedPortFailsTheStart) {
    FakeService one("http_fake.py", FakeService::Listener{});
    FakeService::Listener same;
    same.iPort = one.Port();
    EXPECT_THROW(FakeService("http_fake.py", same, {}, std::chrono::seconds(10)),
                 std::runtime_error);
}

TEST(FakeListener, DigestOfTheCoreAnswersOverTls) {
    TestPki pki;
    FakeService fake("http_fake.py", Tls(pki.Server()), {"--user", "u", "--password", "p w"});
    HttpClient good(fake.Url("/digest"));
    good.VerifySSL(false);
    good.Digest("u", "p w");
    good.Perform();
    EXPECT_EQ(good.GetHttpCode(), 200);

    HttpClient bad(fake.Url("/digest"));
    bad.VerifySSL(false);
    bad.Digest("u", "p");
    bad.Perform();
    EXPECT_EQ(bad.GetHttpCode(), 401);
}

}  // namespace

// The tunnel child: how it is started, what its signals change, and that a SIGKILL reaches
// only an unreaped child of ours. The stand-in program takes the tunnel's place.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "log_capture.h"
#include "navix/navix_url.h"
#include "temp_dir.h"
#include "tunnel_stand_in.h"

using ::testing::HasSubstr;

namespace {

constexpr char kPassport[] = "pp-tunnel-51aa";

class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stand-in signals its parent: the signal waits here for the test, as it waits
        // for the manager's loop.
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &previous);
        seams.fnKilled = [this](pid_t pid) { killed.push_back(pid); };
        seams.probeTimeout = std::chrono::seconds(5);
    }
    void TearDown() override {
        mapNavixUrl.clear();
        const timespec none{0, 0};
        while (sigtimedwait(&usr1, nullptr, &none) == SIGUSR1) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    // An entry that holds a relay address and the lookup's start information, in the map.
    NavixUrl& Entry(const std::string& navix) {
        auto entry = std::make_unique<NavixUrl>(seams);
        entry->strNavix = navix;
        entry->strWebRelayURL = "https://relay.example/r";
        entry->navixInfo.identify = {"message-1", kPassport};
        entry->navixInfo.jsonWebRtcInfo = Json::ParseString(
            R"({"signaling_url": "wss://signal.example/s", "stun_urls": ["stun:a", "stun:b"],
                "proxy_port_http": 8080})");
        NavixUrl& held = *entry;
        mapNavixUrl[navix] = std::move(entry);
        return held;
    }

    // The pid that sent SIGUSR1, or 0 when none came within `seconds`.
    pid_t Signalled(int seconds) {
        const timespec bound{seconds, 0};
        siginfo_t info{};
        return sigtimedwait(&usr1, &info, &bound) == SIGUSR1 ? info.si_pid : 0;
    }

    // Waits until the stand-in recorded `count` starts.
    std::vector<Json> Starts(size_t count) {
        std::vector<Json> starts = standIn.Starts();
        for (int i = 0; i < 200 && starts.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            starts = standIn.Starts();
        }
        return starts;
    }

    TestAppDir app;
    TunnelStandIn standIn{app.Path()};
    NavixSeams seams;
    std::vector<pid_t> killed;
    sigset_t usr1{};
    sigset_t previous{};
};

TEST_F(TunnelTest, TheChildGetsOneArgumentAndOneEnvironmentEntry) {
    standIn.SetOrders({"silent", kPassport});
    NavixUrl& entry = Entry("dev-1");
    entry.ConnectWebRtc();
    ASSERT_GT(entry.iWebRtcPid, 0);
    const std::vector<Json> starts = Starts(1);
    ASSERT_EQ(starts.size(), 1u);
    const Json& start = starts[0];
    EXPECT_EQ(start["pid"].ToInt(), entry.iWebRtcPid);
    EXPECT_EQ(start["ppid"].ToInt(), getpid());
    // The kernel puts the script's path in place of argv[0]: nothing came after it.
    EXPECT_EQ(start["argv"].GetArraySize(), 1);
    const int port = start["local_port"].ToInt();
    EXPECT_EQ(entry.strWebRtcURL, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(start["environ"].GetArraySize(), 1);
    EXPECT_EQ(start["environ"][0].ToString(),
              R"(WEBRTC_INFO={ "signaling_url": "wss:\/\/signal.example\/s", "stun_urls": [ )"
              R"("stun:a", "stun:b" ], "proxy_port_http": 8080, "local_port": )" +
                  std::to_string(port) + " }");
    EXPECT_FALSE(entry.bWebRtcConnected);
    // The relay is handed out until the tunnel is proven.
    EXPECT_EQ(entry.GetHMXURL().strUrl, "https://relay.example/r");

    // A new start replaces the child: killed and forgotten, not waited for.
    const pid_t first = entry.iWebRtcPid;
    entry.ConnectWebRtc();
    EXPECT_EQ(killed, std::vector<pid_t>{first});
    EXPECT_NE(entry.iWebRtcPid, first);
    EXPECT_EQ(waitpid(first, nullptr, 0), first);
}

TEST_F(TunnelTest, AProvenTunnelIsHandedOutAndAnImpostorKilledAndCountedTwice) {
    standIn.SetOrders({"signal", kPassport});
    NavixUrl& entry = Entry("dev-2");
    entry.iWebRtcFailedCount = 3;
    entry.ConnectWebRtc();
    const pid_t good = entry.iWebRtcPid;
    ASSERT_EQ(Signalled(20), good);
    SetWebRtcStat(good, true);
    EXPECT_TRUE(entry.bWebRtcConnected);
    EXPECT_EQ(entry.iWebRtcFailedCount, 0);
    HmxUrl url = entry.GetHMXURL();
    EXPECT_EQ(url.strUrl, entry.strWebRtcURL);
    EXPECT_FALSE(url.bVerifySSL);
    EXPECT_EQ(standIn.Requests().size(), 1u);

    // A child whose port answers for another device.
    standIn.SetOrders({"signal", "someone-else"});
    entry.ConnectWebRtc();
    const pid_t impostor = entry.iWebRtcPid;
    ASSERT_EQ(Signalled(20), impostor);
    LogCapture log;
    SetWebRtcStat(impostor, true);
    EXPECT_THAT(log.Text(), HasSubstr("webRTC " + entry.strWebRtcURL + " IdentifyURL failed"));
    EXPECT_THAT(log.Text(), HasSubstr("SetWebRtcStat dev-2 " + entry.strWebRtcURL + " false"));
    EXPECT_EQ(killed, (std::vector<pid_t>{good, impostor}));
    EXPECT_FALSE(entry.bWebRtcConnected);
    EXPECT_EQ(entry.iWebRtcFailedCount, 1);
    EXPECT_EQ(entry.iWebRtcPid, impostor);
    EXPECT_EQ(entry.GetHMXURL().strUrl, "https://relay.example/r");
    // Its end, once reaped, counts again.
    ASSERT_EQ(waitpid(impostor, nullptr, 0), impostor);
    waitpid(good, nullptr, 0);
    SetWebRtcStat(impostor, false);
    EXPECT_EQ(entry.iWebRtcFailedCount, 2);
    EXPECT_EQ(entry.iWebRtcPid, -1);
}

TEST_F(TunnelTest, NoSigkillReachesAReapedChild) {
    standIn.SetOrders({"exit", kPassport});
    NavixUrl& entry = Entry("dev-3");
    entry.ConnectWebRtc();
    const pid_t child = entry.iWebRtcPid;
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    SetWebRtcStat(child, false);
    EXPECT_EQ(entry.iWebRtcPid, -1);
    EXPECT_EQ(entry.iWebRtcFailedCount, 1);
    // Neither a new search, a new start nor the end of the entry sends anything to the
    // number the child had.
    entry.Reset();
    entry.strWebRelayURL = "https://relay.example/r";
    standIn.SetOrders({"silent", kPassport});
    entry.ConnectWebRtc();
    const pid_t next = entry.iWebRtcPid;
    mapNavixUrl.clear();
    EXPECT_EQ(killed, std::vector<pid_t>{next});
}

TEST_F(TunnelTest, FailuresCountUpToSixAndStretchTheRestartWait) {
    FakeClock clock;
    standIn.SetOrders({"exit", kPassport});
    NavixUrl& entry = Entry("dev-4");
    for (int i = 1; i <= 8; ++i) {
        entry.ConnectWebRtc();
        const pid_t child = entry.iWebRtcPid;
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        SetWebRtcStat(child, false);
        EXPECT_EQ(entry.iWebRtcFailedCount, std::min(i, 6));
    }
    clock.Advance(std::chrono::seconds(1920));
    EXPECT_FALSE(entry.IsWebRtcRestartDue());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(entry.IsWebRtcRestartDue());
}

TEST_F(TunnelTest, WhatCannotStartStartsNothing) {
    NavixUrl& entry = Entry("dev-5");
    LogCapture log;
    // No STUN list: nothing is started, but the attempt counts for the restart rule.
    entry.navixInfo.jsonWebRtcInfo = Json::ParseString(R"({"signaling_url": "wss://s"})");
    entry.ConnectWebRtc();
    EXPECT_THAT(log.Text(), HasSubstr("jsonWebRtcInfo has no signaling_url stun_urls"));
    EXPECT_EQ(entry.iWebRtcPid, -1);
    EXPECT_GT(entry.tWebRtcStartTime, 0);
    EXPECT_TRUE(standIn.Starts().empty());

    // No program: the spawn fails, the URL is set and no child is recorded.
    entry.navixInfo.jsonWebRtcInfo =
        Json::ParseString(R"({"signaling_url": "wss://s", "stun_urls": []})");
    unlink(standIn.ProgramPath().c_str());
    entry.ConnectWebRtc();
    EXPECT_THAT(log.Text(), HasSubstr("posix_spawn failed "));
    EXPECT_THAT(log.Text(), HasSubstr("posix_spawn velmira_rtc -1"));
    EXPECT_EQ(entry.iWebRtcPid, -1);
    EXPECT_THAT(entry.strWebRtcURL, HasSubstr("http://127.0.0.1:"));

    // A signal from a pid that no entry records changes nothing and says nothing.
    SetWebRtcStat(getpid(), true);
    SetWebRtcStat(-1, false);
    EXPECT_EQ(log.Text().find("SetWebRtcStat"), std::string::npos);
    EXPECT_EQ(entry.iWebRtcFailedCount, 0);
    EXPECT_TRUE(killed.empty());
}

}  // namespace

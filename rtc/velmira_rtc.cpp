// The tunnel program: started by navix_manager with its start information in "WEBRTC_INFO",
// it links to the other device, listens on the local port and lives as long as the link.
// It reads no settings file and opens no log file: its log goes to standard error, which
// navix_manager makes the tunnels' log file in the user's settings folder, kept within the
// process log's bound.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/log_file.h"
#include "base/throw.h"
#include "rtc_data_channel.h"
#include "velmira_rtc_client.h"

namespace {

struct StartInformation {
    std::string strSignalingUrl;
    std::vector<std::string> vecStunUrls;
    int iLocalPort = 0;
    int iProxyPortHttp = 0;
};

// A port outside 0..65535 would be cut to another port when bound or named; the parent probes
// the one it chose, so such a start is refused instead.
int PortValue(const Json& info, const char* key) {
    const int port = info.Get(key).ToInt();
    if (port < 0 || port > 65535) {
        THROW_RUNTIME_ERROR(std::string("WEBRTC_INFO ") + key + " out of range " +
                            std::to_string(port));
    }
    return port;
}

// The keys in the order the start contract gives them; every refusal raises with its "Throw"
// line.
StartInformation ReadStartInformation(const char* text) {
    Json info = Json::ParseString(text);
    StartInformation start;
    start.strSignalingUrl = info.Get("signaling_url").ToString();
    Json stunUrls = info.Get("stun_urls");
    const int count = stunUrls.GetArraySize();
    start.iLocalPort = PortValue(info, "local_port");
    start.iProxyPortHttp = PortValue(info, "proxy_port_http");
    for (int i = 0; i < count; ++i) start.vecStunUrls.push_back(stunUrls[i].ToString());
    return start;
}

// Sets up the port forward on the event loop and waits for its result: the parent probes the
// port as soon as it is told, so it is told only of a listener that accepts.
int BindPortForward(Velmira_RTC_Client& client, int localPort, int remotePort) {
    auto bound = std::make_shared<std::promise<int>>();
    std::future<int> result = bound->get_future();
    client.RunInEventLoop([&client, bound, localPort, remotePort] {
        int port = -1;
        try {
            port = client.Bind_Tunnel(localPort, remotePort);
#ifdef VELMIRA_RTC_LOW_MARK_BYTES
            // The tunnel benchmark's own build resumes reading at a low mark of its own; the
            // program keeps the library's default of 0.
            for (auto& [pid, channel] : client.mapDataChannel) {
                channel->setBufferedAmountLowThreshold(VELMIRA_RTC_LOW_MARK_BYTES);
            }
#endif
        } catch (const std::exception& error) {
            LogPrintf("Throw %s (Bind_Tunnel)\n", error.what());
        }
        bound->set_value(port);
    });
    return result.get();
}

int Run(const char* webrtcInfo) {
    const StartInformation start = ReadStartInformation(webrtcInfo);
    Velmira_RTC_Client client;
    std::vector<std::string> stunUrls = start.vecStunUrls;
    client.SetStunTurn(stunUrls);
    client.ConnectNAS(start.strSignalingUrl);
    const int port = BindPortForward(client, start.iLocalPort, start.iProxyPortHttp);
    if (port < 0) {
        LogPrintf("velmira_rtc port forward failed, local port %d\n", start.iLocalPort);
        return EXIT_FAILURE;
    }
    const pid_t parent = getppid();
    if (parent > 1) {
        LogPrintf("kill SIGUSR1 %d\n", static_cast<int>(parent));
        kill(parent, SIGUSR1);
    }
    while (client.IsPCConnected()) ClockSleepSeconds(1);
    LogPrintf("velmira_rtc peer connection ended\n");
    return EXIT_SUCCESS;
}

}  // namespace

int main() {
    // The tunnel is its parent's: it must not outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    KeepLogOnStandardError();
    LogPrintf("velmira_rtc start\n");
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (sigprocmask(SIG_BLOCK, &pipe, nullptr) != 0) {
        LogPrintf("sigprocmask %s\n", strerror(errno));
    }
    const char* webrtcInfo = getenv("WEBRTC_INFO");
    if (!webrtcInfo) return EXIT_SUCCESS;
    try {
        return Run(webrtcInfo);
    } catch (...) {
        // The raise logged its own "Throw" line; this one tells that the start ended there.
        LogPrintf("velmira_rtc start failed\n");
    }
    return EXIT_FAILURE;
}

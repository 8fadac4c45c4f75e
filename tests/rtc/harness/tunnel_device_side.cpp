#include "tunnel_device_side.h"

#include <chrono>
#include <stdexcept>

#include "base/json.h"

using namespace std::chrono_literals;

DeviceSide::DeviceSide(const NamespacePair& ns, FarEnd farEnd, const std::string& webRoot,
                       const std::string& layerPeer, const std::vector<std::string>& farEndArgs) {
    const std::string address = ns.Address(1);
    relay = std::make_unique<PythonPeer>("rtc_signalling_relay.py",
                                         std::vector<std::string>{"--bind", address, "--port", "0"},
                                         ns.Name(1));
    const std::string relayBase = "ws://" + address + ":" + std::to_string(relay->WaitForPort());
    strSignalingUrl = relayBase + "/signalling/";
    web = std::make_unique<PythonPeer>("bulk_http_fake.py",
                                       std::vector<std::string>{"--root", webRoot}, ns.Name(1));
    iWebPort = web->WaitForPort();
    if (farEnd == FarEnd::Aiortc) {
        std::vector<std::string> args{"--signalling", relayBase + "/device", "--tunnel"};
        args.insert(args.end(), farEndArgs.begin(), farEndArgs.end());
        aiortc = std::make_unique<PythonPeer>("rtc_device_peer.py", args, ns.Name(1));
        aiortc->WaitFor("signalling open", 30s);
    } else {
        std::vector<std::string> args{layerPeer,  "--signalling", relayBase + "/device",
                                      "--answer", "--tunnel",     std::to_string(iWebPort)};
        args.insert(args.end(), farEndArgs.begin(), farEndArgs.end());
        layer = std::make_unique<PeerProcess>(ns.Exec(1), args, nullptr);
        if (!layer->WaitForEvent("signalling open", 30s)) {
            throw std::runtime_error("the layer peer's signalling did not open");
        }
    }
}

DeviceSide::~DeviceSide() = default;

std::string DeviceSide::StartInfo(const std::string& localPort) const {
    return "{\"signaling_url\": \"" + strSignalingUrl +
           "\", \"stun_urls\": [], \"local_port\": " + localPort +
           ", \"proxy_port_http\": " + std::to_string(iWebPort) + "}";
}

void DeviceSide::StopFarEnd() {
    aiortc.reset();
    layer.reset();
}

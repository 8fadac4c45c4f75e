#pragma once
// The device's side of the tunnel program's link, in the second namespace of a NamespacePair:
// the signalling relay on the veth address, a web server on 127.0.0.1 there (the device's
// port), and the far end of the tunnel: the aiortc peer (an independent reading of the packet
// format) or a layer peer process with a forwarding tunnel end (for speed).

#include <memory>
#include <string>
#include <vector>

#include "net_namespaces.h"
#include "peer_process.h"
#include "python_peer.h"

class DeviceSide {
  public:
    enum class FarEnd { Aiortc, Layer };

    // `webRoot`: the folder whose files the web server serves; `layerPeer`: the layer peer
    // program (FarEnd::Layer). `farEndArgs` are added to the far end's command line. Raises
    // std::runtime_error when a piece does not come up.
    DeviceSide(const NamespacePair& ns, FarEnd farEnd, const std::string& webRoot,
               const std::string& layerPeer = "", const std::vector<std::string>& farEndArgs = {});
    ~DeviceSide();
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;

    // "ws://<veth address>:<port>/signalling/": the program appends its client id.
    const std::string& SignalingUrl() const { return strSignalingUrl; }
    int WebPort() const { return iWebPort; }
    // The program's start information for a listener on `localPort` (as given: a number or
    // a string of digits) and the web server as the device port.
    std::string StartInfo(const std::string& localPort) const;
    // The peer goes away: the far end ends (the relay and the web server stay).
    void StopFarEnd();

  private:
    std::unique_ptr<PythonPeer> relay;
    std::unique_ptr<PythonPeer> web;
    std::unique_ptr<PythonPeer> aiortc;
    std::unique_ptr<PeerProcess> layer;
    std::string strSignalingUrl;
    int iWebPort = 0;
};

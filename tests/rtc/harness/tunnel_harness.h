#pragma once
// Two ends of a tunnel on one event loop: a listening end that takes local TCP connections
// (plain sockets on 127.0.0.1) and a forwarding end whose destination maker connects to a
// loopback server. The ends are joined by a socket pair (optionally throttled: a token bucket
// passes a fixed number of bytes per tick, so the tunnel's output backs up) or by a bufferevent
// pair. Either end can be left out: the test then holds that side of the socket pair and
// speaks the packet format itself.

#include <event2/bufferevent.h>
#include <event2/listener.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "run_on_loop.h"
#include "tcp_tunnel.h"
#include "velmira_rtc_client.h"

struct HarnessOptions {
    enum class Link { SocketPair, BuffereventPair };
    Link link = Link::SocketPair;
    // Bytes each tunnel stream may write per 10 ms tick; 0 for no limit (socket pair only).
    size_t throttleBytesPerTick = 0;
    bool listeningEnd = true;
    bool forwardingEnd = true;
    // The loopback port the forwarding end connects each new session to.
    int destinationPort = 0;
    // The destination maker fails (returns null) instead of connecting.
    bool failDestination = false;
};

class TunnelHarness {
  public:
    explicit TunnelHarness(const HarnessOptions& options);
    ~TunnelHarness();
    TunnelHarness(const TunnelHarness&) = delete;
    TunnelHarness& operator=(const TunnelHarness&) = delete;

    Velmira_RTC_Client& Client() { return *pClient; }
    // Local clients connect here; each connection becomes a session of the listening end.
    int LocalPort() const { return iLocalPort; }
    // Only on the loop (RunOnLoop).
    EndpointTunnel* Listening() { return pListening.get(); }
    EndpointTunnel* Forwarding() { return pForwarding.get(); }
    // The test's side of the link when an end is left out (blocking, with time-outs).
    int RawSide() const { return rawSide.fd; }
    // How many destination connections the forwarding end's maker was asked for.
    int DestinationsMade() const { return iDestinationsMade; }
    std::vector<short> TunnelEvents();

  private:
    static void Accept_CallBack(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int,
                                void* harness);
    static void Event_CallBack(EndpointTunnel* tunnel, short events, void* harness);
    void Build(const HarnessOptions& options);

    std::unique_ptr<Velmira_RTC_Client> pClient;
    ev_token_bucket_cfg* pThrottle = nullptr;
    evconnlistener* pListener = nullptr;
    std::unique_ptr<EndpointTunnel> pListening;
    std::unique_ptr<EndpointTunnel> pForwarding;
    AutoFD rawSide;
    int iLocalPort = 0;
    int iDestinationsMade = 0;
    std::mutex mutexEvents;
    std::vector<short> vecEvents;
};

// Writes one packet to a raw side; `payload` may be empty.
void WriteRawPacket(int fd, uint16_t sessionID, int32_t credit, const std::string& payload = "");
// Reads one packet from a raw side (header, then its payload); false on a time-out or end.
bool ReadRawPacket(int fd, SessionHeader& header, std::string* payload = nullptr);

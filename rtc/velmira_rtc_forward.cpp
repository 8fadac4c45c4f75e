// The port forward: a TCP listener on the local port, a data channel named after the device
// port and a tunnel end in the listening role, joined to the channel through a bufferevent
// pair. Every accepted connection becomes one session of the tunnel.

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "rtc_data_channel.h"
#include "rtc_peer_connection.h"
#include "tcp_tunnel.h"
#include "velmira_rtc_client.h"

namespace {

// Single reads and writes of a carried connection.
constexpr size_t kMaxSingleReadWrite = 65536;

struct ListenerFree {
    void operator()(evconnlistener* listener) const { evconnlistener_free(listener); }
};

// What the tunnel-event handler takes down: the listener and the end go together.
struct PortForward {
    Velmira_RTC_Client* client;
    evconnlistener* listener;
    std::unique_ptr<EndpointTunnel> end;
};

// Any event of the tunnel side means the channel side ended: the channel has closed.
void Forward_Tunnel_Event_CallBack(EndpointTunnel*, short, void* arg) {
    std::unique_ptr<PortForward> forward(static_cast<PortForward*>(arg));
    LogPrintf("EndpointTunnel bufferevent on event\n");
    Velmira_RTC_Client& client = *forward->client;
    // The client's records of the listener go with it: RemoveID would otherwise reach a
    // listener that no longer exists.
    auto& listeners = client.vecListener;
    listeners.erase(std::remove(listeners.begin(), listeners.end(), forward->listener),
                    listeners.end());
    client.mapListenerPort.erase(forward->listener);
    client.mapListenerCallBack.erase(forward->listener);
    evconnlistener_free(forward->listener);
    forward->end->Close();
}

}  // namespace

int Velmira_RTC_Client::Bind_Tunnel(int iLocalPort, int iRemotePort) {
    // The loopback address only: navix_manager hands out "http://127.0.0.1:<port>", and
    // anything wider would let any host of the LAN into the other device with no sign-in.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(iLocalPort));
    // No callback yet: nothing is accepted before the forward stands.
    std::unique_ptr<evconnlistener, ListenerFree> listener(
        evconnlistener_new_bind(pEventBase.get(), nullptr, nullptr,
                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE,
                                -1, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    if (!listener) {
        const int error = errno;
        LogPrintf("Create listener error %d (%s).\n", error, strerror(error));
        return -1;
    }
    socklen_t length = sizeof(address);
    getsockname(evconnlistener_get_fd(listener.get()), reinterpret_cast<sockaddr*>(&address),
                &length);
    const int iPort = ntohs(address.sin_port);
    LogPrintf("Forword Bind %d \n", iPort);

    std::shared_ptr<rtc::PeerConnection> peer = GetPeerConnection();
    if (!peer) {
        LogPrintf("Bind_Tunnel without a peer connection\n");
        return -1;
    }
    std::shared_ptr<rtc::DataChannel> channel =
        peer->createDataChannel("tunnel-" + std::to_string(iRemotePort));

    bufferevent* pair[2] = {nullptr, nullptr};
    if (bufferevent_pair_new(pEventBase.get(), BEV_OPT_CLOSE_ON_FREE, pair) != 0) {
        LogPrintf("bufferevent_pair_new failed\n");
        // Nothing would ever carry the channel, nor take the listener down.
        channel->close();
        return -1;
    }
    bufferevent* tunnelSide = pair[0];
    bufferevent* channelSide = pair[1];
    bufferevent_set_max_single_write(tunnelSide, ev_ssize_t(channel->maxMessageSize()));

    auto forward = std::make_unique<PortForward>();
    forward->client = this;
    forward->listener = listener.get();
    forward->end = std::make_unique<EndpointTunnel>("tunnel");
    EndpointTunnel* end = forward->end.get();
    // The handler frees the forward record together with the end and the listener.
    end->Set_Bufferevent(tunnelSide, Forward_Tunnel_Event_CallBack, forward.release());

    mapPipedBE[iNextPid] = channelSide;
    mapDataChannel[iNextPid] = channel;
    bufferevent_enable(channelSide, EV_READ | EV_WRITE);
    SetPipe(channel, channelSide);

    event_base* base = pEventBase.get();
    Record_Listener(listener.release(), iPort, iRemotePort,
                    [base, end](evconnlistener*, evutil_socket_t fd, sockaddr*, int) {
                        bufferevent* connection =
                            bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
                        if (!connection) {
                            close(fd);
                            return;
                        }
                        // A refused connection was closed by the end.
                        if (end->New_Session(connection)) {
                            bufferevent_set_max_single_read(connection, kMaxSingleReadWrite);
                            bufferevent_set_max_single_write(connection, kMaxSingleReadWrite);
                        }
                    });
    return iPort;
}

int Velmira_RTC_Client::AddPortForward(int iLocalPort, int iRemotePort) {
    RunInEventLoop([this, iLocalPort, iRemotePort] { Bind_Tunnel(iLocalPort, iRemotePort); });
    return 0;
}

bool Velmira_RTC_Client::IsPCConnected() {
    std::shared_ptr<rtc::PeerConnection> peer = GetPeerConnection();
    return peer && peer->state() == rtc::PeerConnection::State::Connected;
}

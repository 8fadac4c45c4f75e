#include "tunnel_far_end.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <future>
#include <stdexcept>

#include "run_on_loop.h"

namespace {

bufferevent* ConnectDestination(event_base* base, int port) {
    bufferevent* destination = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!destination) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bufferevent_socket_connect(destination, reinterpret_cast<sockaddr*>(&address),
                                   sizeof(address)) != 0) {
        bufferevent_free(destination);
        return nullptr;
    }
    return destination;
}

}  // namespace

TunnelFarEnd::TunnelFarEnd(Velmira_RTC_Client& client, std::shared_ptr<rtc::DataChannel> channel,
                           int port)
    : client(client), pChannel(channel) {
    RunOnLoop(client, [&] {
        event_base* base = client.pEventBase.get();
        bufferevent* pair[2] = {nullptr, nullptr};
        if (bufferevent_pair_new(base, BEV_OPT_CLOSE_ON_FREE, pair) != 0) {
            throw std::runtime_error("bufferevent_pair_new failed");
        }
        bufferevent_set_max_single_write(pair[0], ev_ssize_t(channel->maxMessageSize()));
        pEnd = std::make_unique<EndpointTunnel>("tunnel");
        pEnd->SetForwardDestBuffEvent(
            [port](event_base* destBase) { return ConnectDestination(destBase, port); });
        pEnd->Set_Bufferevent(pair[0], Event_CallBack, this);
        client.mapPipedBE[client.iNextPid] = pair[1];
        client.mapDataChannel[client.iNextPid] = channel;
        bufferevent_enable(pair[1], EV_READ | EV_WRITE);
        client.SetPipe(channel, pair[1]);
    });
}

TunnelFarEnd::~TunnelFarEnd() {
    pChannel->detach();
    RunOnLoop(client, [&] { pEnd.reset(); });
}

void TunnelFarEnd::Event_CallBack(EndpointTunnel* tunnel, short, void*) {
    // The channel closed: every carried connection ends with it.
    tunnel->Close();
}

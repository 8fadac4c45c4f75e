#include "tunnel_harness.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "socket_io.h"

TunnelHarness::TunnelHarness(const HarnessOptions& options)
    : pClient(std::make_unique<Velmira_RTC_Client>()) {
    RunOnLoop(*pClient, [&] { Build(options); });
}

TunnelHarness::~TunnelHarness() {
    RunOnLoop(*pClient, [&] {
        if (pListener) evconnlistener_free(pListener);
        pListening.reset();
        pForwarding.reset();
    });
    pClient.reset();
    if (pThrottle) ev_token_bucket_cfg_free(pThrottle);
}

void TunnelHarness::Build(const HarnessOptions& options) {
    event_base* base = pClient->pEventBase.get();
    bufferevent* sides[2] = {nullptr, nullptr};
    if (options.link == HarnessOptions::Link::BuffereventPair) {
        if (!options.listeningEnd || !options.forwardingEnd) {
            throw std::invalid_argument("a raw side needs the socket pair");
        }
        if (bufferevent_pair_new(base, BEV_OPT_CLOSE_ON_FREE, sides) != 0) {
            throw std::runtime_error("bufferevent_pair_new failed");
        }
    } else {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        if (options.throttleBytesPerTick > 0) {
            const timeval tick{0, 10000};
            pThrottle = ev_token_bucket_cfg_new(
                options.throttleBytesPerTick, options.throttleBytesPerTick,
                options.throttleBytesPerTick, options.throttleBytesPerTick, &tick);
        }
        for (int i = 0; i < 2; ++i) {
            const bool endThere = i == 0 ? options.listeningEnd : options.forwardingEnd;
            if (!endThere) {
                rawSide.fd = pair[i];
                SetTimeouts(rawSide.fd, 10000);
                continue;
            }
            evutil_make_socket_nonblocking(pair[i]);
            sides[i] = bufferevent_socket_new(base, pair[i], BEV_OPT_CLOSE_ON_FREE);
            if (pThrottle) bufferevent_set_rate_limit(sides[i], pThrottle);
        }
    }
    if (options.listeningEnd) {
        pListening = std::make_unique<EndpointTunnel>("tunnel");
        pListening->Set_Bufferevent(sides[0], Event_CallBack, this);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pListener = evconnlistener_new_bind(
            base, Accept_CallBack, this,
            LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, -1,
            reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (!pListener) throw std::runtime_error("evconnlistener_new_bind failed");
        socklen_t length = sizeof(address);
        getsockname(evconnlistener_get_fd(pListener), reinterpret_cast<sockaddr*>(&address),
                    &length);
        iLocalPort = ntohs(address.sin_port);
    }
    if (options.forwardingEnd) {
        pForwarding = std::make_unique<EndpointTunnel>("forward");
        const int port = options.destinationPort;
        const bool fail = options.failDestination;
        pForwarding->SetForwardDestBuffEvent([this, port, fail](event_base* destBase) {
            ++iDestinationsMade;
            if (fail) return static_cast<bufferevent*>(nullptr);
            bufferevent* dest = bufferevent_socket_new(destBase, -1, BEV_OPT_CLOSE_ON_FREE);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bufferevent_socket_connect(dest, reinterpret_cast<sockaddr*>(&address),
                                           sizeof(address)) != 0) {
                bufferevent_free(dest);
                return static_cast<bufferevent*>(nullptr);
            }
            return dest;
        });
        pForwarding->Set_Bufferevent(sides[1], Event_CallBack, this);
    }
}

void TunnelHarness::Accept_CallBack(evconnlistener*, evutil_socket_t fd, sockaddr*, int,
                                    void* arg) {
    auto* harness = static_cast<TunnelHarness*>(arg);
    bufferevent* local =
        bufferevent_socket_new(harness->pClient->pEventBase.get(), fd, BEV_OPT_CLOSE_ON_FREE);
    // As the tunnel program's listener does.
    if (harness->pListening->New_Session(local)) {
        bufferevent_set_max_single_read(local, 65536);
        bufferevent_set_max_single_write(local, 65536);
    }
}

void TunnelHarness::Event_CallBack(EndpointTunnel*, short events, void* arg) {
    auto* harness = static_cast<TunnelHarness*>(arg);
    std::lock_guard<std::mutex> guard(harness->mutexEvents);
    harness->vecEvents.push_back(events);
}

std::vector<short> TunnelHarness::TunnelEvents() {
    std::lock_guard<std::mutex> guard(mutexEvents);
    return vecEvents;
}

void WriteRawPacket(int fd, uint16_t sessionID, int32_t credit, const std::string& payload) {
    SessionHeader header;
    header.iSessionID = sessionID;
    header.iDataLen = static_cast<uint16_t>(payload.size());
    header.iRecvBuff = credit;
    std::string packet(SessionHeader::kSize, '\0');
    header.ToWire(reinterpret_cast<unsigned char*>(packet.data()));
    packet += payload;
    if (!WriteAll(fd, packet.data(), packet.size())) throw std::runtime_error("raw write failed");
}

bool ReadRawPacket(int fd, SessionHeader& header, std::string* payload) {
    const std::string wire = ReadUpTo(fd, SessionHeader::kSize);
    if (wire.size() != SessionHeader::kSize) return false;
    header = SessionHeader::FromWire(reinterpret_cast<const unsigned char*>(wire.data()));
    std::string data = ReadUpTo(fd, header.iDataLen);
    if (data.size() != header.iDataLen) return false;
    if (payload) *payload = std::move(data);
    return true;
}

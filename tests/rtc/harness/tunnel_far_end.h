#pragma once
// The device's end of a port forward, for tests and benchmarks: a data channel piped to one
// side of a bufferevent pair, and on the other side a tunnel end in the forwarding role that
// joins every session the near end opens to a new connection to 127.0.0.1:<port>.

#include <memory>

#include "rtc_data_channel.h"
#include "tcp_tunnel.h"
#include "velmira_rtc_client.h"

class TunnelFarEnd {
  public:
    // Sets the far end up on the client's loop and returns once it stands. Any thread but the
    // loop's. Raises std::runtime_error when the pair cannot be made.
    TunnelFarEnd(Velmira_RTC_Client& client, std::shared_ptr<rtc::DataChannel> channel, int port);
    // Detaches the channel's handlers, so that none reaches a client that may go next, and
    // takes the end down on the loop (its sessions' connections close).
    ~TunnelFarEnd();
    // Closes the channel, as the device does when it ends the forward. Any thread.
    void CloseChannel() { pChannel->close(); }
    TunnelFarEnd(const TunnelFarEnd&) = delete;
    TunnelFarEnd& operator=(const TunnelFarEnd&) = delete;

  private:
    static void Event_CallBack(EndpointTunnel* tunnel, short events, void* arg);

    Velmira_RTC_Client& client;
    std::shared_ptr<rtc::DataChannel> pChannel;
    std::unique_ptr<EndpointTunnel> pEnd;
};

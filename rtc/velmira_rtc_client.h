#pragma once
// The one client object of the tunnel program: it owns the event base and the thread that
// runs every socket callback of the tunnel, and the queue through which other threads hand
// work to that thread.

#include <event2/event.h>
#include <event2/listener.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/autofd.h"
#include "rtc_configuration.h"

struct bufferevent;

namespace rtc {
class WebSocket;
class PeerConnection;
class DataChannel;
}  // namespace rtc

// How long ConnectNAS waits for the device to answer on the command channel, and how long
// ConnectWebSocket waits for the signalling socket to open. Variables so that a test can
// shorten them; the program never changes them.
extern std::chrono::milliseconds g_msCommandChannelWait;
extern std::chrono::milliseconds g_msWebSocketOpenWait;
// Reading from the local side stops while a channel buffers more than this. Only a build of the
// program for the tunnel benchmark (never installed) sets another value.
#ifndef VELMIRA_RTC_PAUSE_BYTES
#define VELMIRA_RTC_PAUSE_BYTES 0x80000
#endif
inline constexpr size_t MAX_DC_OUTER_BUFFER = VELMIRA_RTC_PAUSE_BYTES;

struct EventBaseFree {
    void operator()(event_base* base) const { event_base_free(base); }
};
struct EventFree {
    void operator()(event* ev) const { event_free(ev); }
};

class Velmira_RTC_Client {
  public:
    using ListenerCallBack = std::function<void(evconnlistener* listener, evutil_socket_t fd,
                                                sockaddr* address, int addressLength)>;

    // Starts the event-loop thread before it returns. Raises std::system_error when the
    // wake-up socket pair cannot be made (no task could ever run), std::runtime_error when
    // libevent cannot make the base or the wake-up event.
    Velmira_RTC_Client();
    // Stops the loop after the tasks queued so far, then releases what the client holds.
    ~Velmira_RTC_Client();
    Velmira_RTC_Client(const Velmira_RTC_Client&) = delete;
    Velmira_RTC_Client& operator=(const Velmira_RTC_Client&) = delete;

    void StartEventLoop();
    // Queues a task for the event-loop thread; any thread may call it, and it returns at once.
    void RunInEventLoop(std::function<void()>&& task);
    static void EventTask_CallBack(evutil_socket_t fd, short events, void* client);

    // Appends one ICE server per address, in order. Raises std::invalid_argument for an
    // address that is not a STUN or TURN address.
    void SetStunTurn(std::vector<std::string>& urls);
    // Forgets every listener's bookkeeping once the peer connection has dropped; the listeners
    // stop accepting here and are freed later by their tunnel ends. Event-loop thread only.
    void RemoveID();
    // The bookkeeping of a port forward's listener: from this call on the listener accepts
    // through `handler`, which the client keeps. Event-loop thread only.
    void Record_Listener(evconnlistener* listener, int localPort, int remotePort,
                         ListenerCallBack handler);

    // Signalling and the peer connection (velmira_rtc_signalling.cpp). Main thread, except
    // CreatePeerConnection, which runs on the event loop.
    void ConnectWebSocket(std::string url);
    std::shared_ptr<rtc::PeerConnection> CreatePeerConnection();
    void ConnectNAS(std::string signaling_url);
    // The peer connection as it stands; any thread (library threads read it while the loop
    // stores it).
    std::shared_ptr<rtc::PeerConnection> GetPeerConnection();

    // Joins a data channel and one end of a bufferevent pair both ways
    // (velmira_rtc_pipe.cpp). Event-loop thread only.
    void SetPipe(std::shared_ptr<rtc::DataChannel>& channel, bufferevent* local);

    // The port forward (velmira_rtc_forward.cpp). Bind_Tunnel runs on the event loop and
    // returns the bound port or -1; AddPortForward queues it and returns 0; IsPCConnected
    // may be called from any thread.
    int Bind_Tunnel(int iLocalPort, int iRemotePort);
    int AddPortForward(int iLocalPort, int iRemotePort);
    bool IsPCConnected();

    std::unique_ptr<event_base, EventBaseFree> pEventBase;
    rtc::Configuration rtcConfig;
    std::recursive_mutex mutexWebSocket;
    std::shared_ptr<rtc::WebSocket> pWebSocket;
    // Read through GetPeerConnection: stored on the event loop, read on library threads.
    std::shared_ptr<rtc::PeerConnection> pPeerConnection;
    std::mutex mutexPeerConnection;
    std::vector<evconnlistener*> vecListener;
    std::map<evconnlistener*, std::pair<int, int>> mapListenerPort;
    // A listener's callback argument is the address of its value here.
    std::map<evconnlistener*, ListenerCallBack> mapListenerCallBack;
    std::queue<std::function<void()>> queueTask;
    std::recursive_mutex mutexTask;
    std::shared_ptr<std::future<void>> pLoopFuture;
    std::unique_ptr<event, EventFree> pTaskEvent;
    std::string strClientID = "55667788";
    std::unordered_map<int, std::shared_ptr<rtc::DataChannel>> mapDataChannel;
    std::unordered_map<int, bufferevent*> mapPipedBE;
    int iNextPid = 0;
    // [0] is read by the loop, [1] written by RunInEventLoop.
    AutoFD fdTaskPipe[2];

  private:
    static void Listener_CallBack(evconnlistener* listener, evutil_socket_t fd, sockaddr* address,
                                  int addressLength, void* handler);
};

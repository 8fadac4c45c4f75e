#include "velmira_rtc_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/log.h"
#include "base/throw.h"
#include "rtc_data_channel.h"
#include "rtc_peer_connection.h"
#include "rtc_websocket.h"

Velmira_RTC_Client::Velmira_RTC_Client() {
    pEventBase.reset(event_base_new());
    if (!pEventBase) THROW_RUNTIME_ERROR("event_base_new failed");
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const int error = errno;
        LogPrintf("pipe2 failed %s\n", strerror(error));
        THROW_SYSTEM_ERROR(error);
    }
    fdTaskPipe[0].fd = pair[0];
    fdTaskPipe[1].fd = pair[1];
    // A blocking write end would stall a thread once a few hundred wake-ups are unread, and
    // stall the loop for good when a task queues a task. A wake-up that finds the pair full
    // is not needed: the unread bytes already wake the loop, which takes the whole queue.
    fcntl(fdTaskPipe[1].fd, F_SETFL, fcntl(fdTaskPipe[1].fd, F_GETFL) | O_NONBLOCK);
    pTaskEvent.reset(event_new(pEventBase.get(), fdTaskPipe[0].fd, EV_READ | EV_PERSIST,
                               EventTask_CallBack, this));
    if (!pTaskEvent || event_add(pTaskEvent.get(), nullptr) != 0) {
        THROW_RUNTIME_ERROR("event_new failed");
    }
    StartEventLoop();
}

Velmira_RTC_Client::~Velmira_RTC_Client() {
    LogPrintf("~Velmira_RTC_Client\n");
    // Library handlers reach this object (the state and message handlers name it): none may
    // run once its members start to go. Detaching returns only when no handler runs.
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard<std::mutex> guard(mutexPeerConnection);
        pc.swap(pPeerConnection);
    }
    if (pc) pc->detach();
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexWebSocket);
        socket.swap(pWebSocket);
    }
    if (socket) {
        socket->detach();
        socket->close();
    }
    // Closing the peer connection ends its channels; a task that still holds it lets it go on
    // the loop, which runs until the loop-break task below.
    pc.reset();
    socket.reset();
    event_base* base = pEventBase.get();
    RunInEventLoop([base] {
        event_base_loopbreak(base);
        LogPrintf("event_base_loopbreak\n");
    });
    if (pLoopFuture) pLoopFuture->wait();
    // A piped channel's handlers queue work for the loop; with the loop ended, they must not
    // reach the queue that goes with the members below.
    for (auto& [pid, channel] : mapDataChannel) {
        if (channel) channel->detach();
    }
    pTaskEvent.reset();
    pEventBase.reset();
    // The other members go in reverse order of declaration; the wake-up pair goes first, as
    // nothing writes it once the loop has ended.
}

void Velmira_RTC_Client::StartEventLoop() {
    event_base* base = pEventBase.get();
    pLoopFuture = std::make_shared<std::future<void>>(
        std::async(std::launch::async, [base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); }));
}

void Velmira_RTC_Client::RunInEventLoop(std::function<void()>&& task) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutexTask);
        queueTask.push(std::move(task));
    }
    const char wake = 0;
    [[maybe_unused]] ssize_t written = write(fdTaskPipe[1].fd, &wake, 1);
}

void Velmira_RTC_Client::EventTask_CallBack(evutil_socket_t fd, short, void* arg) {
    auto* client = static_cast<Velmira_RTC_Client*>(arg);
    // One byte per task; bytes left unread wake this callback again, to an empty queue.
    char wakes[256];
    [[maybe_unused]] ssize_t got = read(fd, wakes, sizeof(wakes));
    std::queue<std::function<void()>> batch;
    {
        std::lock_guard<std::recursive_mutex> guard(client->mutexTask);
        batch.swap(client->queueTask);
    }
    while (!batch.empty()) {
        std::function<void()> task = std::move(batch.front());
        batch.pop();
        // One failed task (a remote description the library rejects, say) must not end the
        // process and every connection it carries.
        try {
            task();
        } catch (const std::exception& error) {
            LogPrintf("Throw %s (a task of the event loop)\n", error.what());
        } catch (...) {
            LogPrintf("Throw an unknown exception (a task of the event loop)\n");
        }
    }
}

void Velmira_RTC_Client::SetStunTurn(std::vector<std::string>& urls) {
    for (const std::string& url : urls) {
        rtcConfig.iceServers.emplace_back(url);
        LogPrintf("ICE server %s\n", rtcConfig.iceServers.back().Describe().c_str());
    }
}

void Velmira_RTC_Client::RemoveID() {
    for (evconnlistener* listener : vecListener) {
        // The listener outlives its handler until its tunnel end frees it; it must not accept
        // into the handler erased below.
        evconnlistener_disable(listener);
        evconnlistener_set_cb(listener, nullptr, nullptr);
        mapListenerPort.erase(listener);
        mapListenerCallBack.erase(listener);
    }
    vecListener.clear();
}

void Velmira_RTC_Client::Record_Listener(evconnlistener* listener, int localPort, int remotePort,
                                         ListenerCallBack handler) {
    ListenerCallBack& stored = mapListenerCallBack[listener] = std::move(handler);
    evconnlistener_set_cb(listener, Listener_CallBack, &stored);
    vecListener.push_back(listener);
    mapListenerPort[listener] = {localPort, remotePort};
}

void Velmira_RTC_Client::Listener_CallBack(evconnlistener* listener, evutil_socket_t fd,
                                           sockaddr* address, int addressLength, void* handler) {
    (*static_cast<ListenerCallBack*>(handler))(listener, fd, address, addressLength);
}

std::shared_ptr<rtc::PeerConnection> Velmira_RTC_Client::GetPeerConnection() {
    std::lock_guard<std::mutex> guard(mutexPeerConnection);
    return pPeerConnection;
}

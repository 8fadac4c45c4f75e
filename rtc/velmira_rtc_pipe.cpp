// The pipe between a data channel and one end of a bufferevent pair: bytes that the local side
// produces leave as channel messages, and every message that arrives is written to it. The
// pipe adds no framing; the tunnel's packets are cut wherever the message size falls.

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <variant>

#include "base/log.h"
#include "rtc_data_channel.h"
#include "velmira_rtc_client.h"

namespace {

// The callback argument of a pipe's local bufferevent; freed with it.
struct PipeContext {
    int iPid;
    Velmira_RTC_Client* client;
};

// Frees the local side and its context; the pipe's local end is gone from here on.
void FreeLocal(bufferevent* local, PipeContext* context) {
    std::unique_ptr<PipeContext> owned(context);
    LogPrintf("bufferevent_free %d\n", owned->iPid);
    owned->client->mapPipedBE.erase(owned->iPid);
    bufferevent_free(local);
}

std::shared_ptr<rtc::DataChannel> PipedChannel(Velmira_RTC_Client& client, int iPid) {
    auto found = client.mapDataChannel.find(iPid);
    return found != client.mapDataChannel.end() ? found->second : nullptr;
}

bufferevent* PipedLocal(Velmira_RTC_Client& client, int iPid) {
    auto found = client.mapPipedBE.find(iPid);
    return found != client.mapPipedBE.end() ? found->second : nullptr;
}

// Hands what waits in the local input to the channel. The bytes are copied out and drained
// only once the channel took them: the pipe carries the tunnel's packet stream, and a piece
// lost there would misalign every packet after it.
void Pipe_Read(Velmira_RTC_Client& client, int iPid, bufferevent* local) {
    std::shared_ptr<rtc::DataChannel> channel = PipedChannel(client, iPid);
    if (!channel) return;
    // The layer never advertises more than 65,536 bytes; the buffer lives on the stack, as this
    // runs for every read event of the tunnel's stream.
    std::array<std::byte, 65536> buffer;
    const size_t size = std::min(channel->maxMessageSize(), buffer.size());
    if (size == 0) return;
    evbuffer* input = bufferevent_get_input(local);
    for (;;) {
        const ev_ssize_t count = evbuffer_copyout(input, buffer.data(), size);
        if (count <= 0) break;
        try {
            channel->send(buffer.data(), size_t(count));
        } catch (const std::exception& error) {
            // The bytes stay for the next run: new input, the channel's open or its low signal.
            LogPrintf("exception %s\n", error.what());
            return;
        }
        evbuffer_drain(input, size_t(count));
    }
    if (channel->bufferedAmount() > MAX_DC_OUTER_BUFFER) {
        LogPrintf("dc->bufferedAmount() > MAX_DC_OUTER_BUFFER\n");
        bufferevent_disable(local, EV_READ);
    }
}

void Local_Read_CallBack(bufferevent* local, void* arg) {
    auto* context = static_cast<PipeContext*>(arg);
    Pipe_Read(*context->client, context->iPid, local);
}

// The local output drained: once the channel is gone as well, the partner is told that the
// stream ended (after the last bytes were handed on) and the local side goes.
void Local_Write_CallBack(bufferevent* local, void* arg) {
    auto* context = static_cast<PipeContext*>(arg);
    if (evbuffer_get_length(bufferevent_get_output(local)) > 0) return;
    if (context->client->mapDataChannel.count(context->iPid) > 0) return;
    bufferevent_flush(local, EV_READ | EV_WRITE, BEV_FINISHED);
    FreeLocal(local, context);
}

void Local_Event_CallBack(bufferevent* local, short events, void* arg) {
    if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
    auto* context = static_cast<PipeContext*>(arg);
    if (std::shared_ptr<rtc::DataChannel> channel = PipedChannel(*context->client, context->iPid)) {
        channel->close();
    }
    FreeLocal(local, context);
}

void Close_Task(Velmira_RTC_Client& client, int iPid) {
    if (bufferevent* local = PipedLocal(client, iPid)) {
        LogPrintf("itBE != mapPipedBE.end()\n");
        const size_t pending = evbuffer_get_length(bufferevent_get_output(local));
        LogPrintf("evbuffer_get_length(pEBuffer) %zu\n", pending);
        if (pending == 0) {
            // Both go out deferred: the local event handler frees the local side, and the
            // partner sees the end of the stream.
            LogPrintf("bufferevent_trigger_event %d\n", iPid);
            bufferevent_trigger_event(local, BEV_EVENT_EOF, 0);
            bufferevent_flush(local, EV_READ | EV_WRITE, BEV_FINISHED);
        }
        // Otherwise the local write handler finishes once the output has been handed on.
    }
    LogPrintf("erase iPid %d\n", iPid);
    client.mapDataChannel.erase(iPid);
}

void Resume_Task(Velmira_RTC_Client& client, int iPid, rtc::DataChannel& channel) {
    bufferevent* local = PipedLocal(client, iPid);
    if (!local) {
        channel.close();
        return;
    }
    bufferevent_enable(local, EV_READ);
    // Bytes kept after a failed send wait in the input with no new read event to come.
    if (evbuffer_get_length(bufferevent_get_input(local)) > 0) Pipe_Read(client, iPid, local);
}

void Receive_Task(Velmira_RTC_Client& client, int iPid, rtc::DataChannel& channel) {
    while (std::optional<rtc::message_variant> message = channel.receive()) {
        bufferevent* local = PipedLocal(client, iPid);
        if (!local) return;
        std::visit(
            [local](const auto& content) {
                bufferevent_write(local, content.data(), content.size());
            },
            *message);
    }
}

}  // namespace

void Velmira_RTC_Client::SetPipe(std::shared_ptr<rtc::DataChannel>& channel, bufferevent* local) {
    const int iPid = iNextPid++;
    LogPrintf("%s %d\n", "SetPipe", iPid);
    auto context = std::make_unique<PipeContext>(PipeContext{iPid, this});
    bufferevent_setcb(local, Local_Read_CallBack, Local_Write_CallBack, Local_Event_CallBack,
                      context.release());

    // The handlers run on the layer's threads: they only queue (and log the channel's open
    // and close, not each message), and never keep the channel alive.
    std::weak_ptr<rtc::DataChannel> weak = channel;
    Velmira_RTC_Client* client = this;
    channel->onOpen([weak, iPid, client] {
        LogPrintf("onOpen %d\n", iPid);
        // A connection made right after the bind had its first bytes refused by the channel
        // that was not open yet; they are still in the input.
        client->RunInEventLoop([weak, iPid, client] {
            if (weak.expired()) return;
            if (bufferevent* piped = PipedLocal(*client, iPid)) Pipe_Read(*client, iPid, piped);
        });
    });
    channel->onClosed([weak, iPid, client] {
        LogPrintf("dc->onClosed %d\n", iPid);
        client->RunInEventLoop([weak, iPid, client] {
            if (!weak.expired()) Close_Task(*client, iPid);
        });
    });
    channel->onBufferedAmountLow([weak, iPid, client] {
        client->RunInEventLoop([weak, iPid, client] {
            if (std::shared_ptr<rtc::DataChannel> alive = weak.lock()) {
                Resume_Task(*client, iPid, *alive);
            }
        });
    });
    channel->onAvailable([weak, iPid, client] {
        client->RunInEventLoop([weak, iPid, client] {
            if (std::shared_ptr<rtc::DataChannel> alive = weak.lock()) {
                Receive_Task(*client, iPid, *alive);
            }
        });
    });
}

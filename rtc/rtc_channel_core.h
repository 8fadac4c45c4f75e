#pragma once
// The inside of a data channel, shared by the peer connection that makes it. Layer only.

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc_data_channel.h"
#include "rtc_gst_glue.h"
#include "rtc_handler_thread.h"

namespace rtc {

// Whether the peer connection's pipeline still runs; a channel acts on webrtcbin only while
// it holds the mutex and finds it running.
struct PipelineAlive {
    std::mutex mutex;
    bool bAlive = true;
};

// What a channel shares with its queued handler calls and GStreamer's callbacks.
struct ChannelState : std::enable_shared_from_this<ChannelState> {
    HandlerGate gate;
    std::shared_ptr<HandlerThread> thread;
    std::mutex mutex;
    std::function<void()> onOpen;
    std::function<void()> onClosed;
    std::function<void()> onBufferedAmountLow;
    std::function<void()> onAvailable;
    std::function<void(message_variant)> onMessage;
    std::deque<message_variant> messages;
    bool bHeld = false;
    bool bOpenSeen = false;
    bool bClosedSeen = false;
    bool bOpenFired = false;
    bool bClosedFired = false;
    bool bAvailablePosted = false;
};

struct ChannelCore {
    // Takes a reference of `channel`.
    ChannelCore(GstWebRTCDataChannel* channel, std::shared_ptr<HandlerThread> thread,
                std::shared_ptr<std::atomic<size_t>> maxMessageSize,
                std::shared_ptr<PipelineAlive> pipeline, bool bHeld);
    ~ChannelCore();

    GstWebRTCDataChannel* pChannel;
    std::shared_ptr<std::atomic<size_t>> maxMessageSize;
    std::shared_ptr<PipelineAlive> pipeline;
    std::shared_ptr<ChannelState> state;
    std::shared_ptr<Lifeline<ChannelState>> life;
    std::vector<gulong> vecSignal;
};

// A channel handed over by the answering side reports its open and close only once it has
// been given to the user's handler, which installs the channel's own.
void ReleaseHeld(DataChannel& channel);

// The connection beneath ended (failed, or the peer's association gone): webrtcbin says nothing
// to its channels then, yet none carries anything any more, so each reports its close.
void EndWithConnection(ChannelState& state);

}  // namespace rtc

/*
 * Wraps a GStreamer WebRTC data channel so that its signals reach the user's handlers on a handler
 * thread. A signal callback records what happened in the shared ChannelState and posts a call;
 * that call later picks the handler up under the state's mutex and runs it after letting go.
 * Incoming messages wait in a queue that either onMessage drains or receive() empties. Sending and
 * closing go straight to the GStreamer object, under the pipeline's mutex and only while the
 * pipeline is alive. A held channel notes its open and close but reports neither until
 * ReleaseHeld.
 */
#include "rtc_data_channel.h"

#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/throw.h"
#include "rtc_channel_core.h"

namespace rtc {

namespace {

using ChannelLife = Lifeline<ChannelState>;

// Runs `call` on the handler thread, unless the channel is gone or detached by then.
void PostTo(ChannelState& state, std::function<void(ChannelState&)> call) {
    // The queued call keeps only a weak reference, so a waiting call does not prolong the state's
    // life; the lock inside holds it for as long as the call runs.
    std::weak_ptr<ChannelState> weak = state.weak_from_this();
    state.thread->Post([weak, call = std::move(call)] {
        std::shared_ptr<ChannelState> alive = weak.lock();
        if (alive) alive->gate.Run([&] { call(*alive); });
    });
}

// The flag makes open fire once, however many calls were posted, and it is set even when no
// handler is installed. The handler is copied and called outside the mutex because it may call
// back into the channel, for instance to install another handler, which takes the same
// non-recursive mutex.
void FireOpen(ChannelState& state) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.bOpenFired) return;
        state.bOpenFired = true;
        handler = state.onOpen;
    }
    if (handler) handler();
}

// Several sources can post this: the close signal, EndWithConnection and ReleaseHeld. The flag
// lets only the first one through.
void FireClosed(ChannelState& state) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.bClosedFired) return;
        state.bClosedFired = true;
        handler = state.onClosed;
    }
    if (handler) handler();
}

void FireBufferedAmountLow(ChannelState& state) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        handler = state.onBufferedAmountLow;
    }
    if (handler) handler();
}

// Hands the waiting messages to onMessage, or tells onAvailable that they wait.
void FireAvailable(ChannelState& state) {
    // Handlers are read afresh on each pass, so one replaced or detached while a message is being
    // handled takes effect before the next message.
    while (!state.gate.IsDetached()) {
        std::function<void(message_variant)> onMessage;
        std::function<void()> onAvailable;
        std::optional<message_variant> message;
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            // Cleared before the queue is read, so a message that arrives after this lock is
            // released posts a new call and cannot be left unannounced.
            state.bAvailablePosted = false;
            if (state.messages.empty()) return;
            onMessage = state.onMessage;
            onAvailable = state.onAvailable;
            if (onMessage) {
                message = std::move(state.messages.front());
                state.messages.pop_front();
            }
        }
        // Without onMessage the queue is left untouched for receive(), and onAvailable is told
        // once, not once per message.
        if (!onMessage) {
            if (onAvailable) onAvailable();
            return;
        }
        onMessage(std::move(*message));
    }
}

// Under the state's mutex: one availability call covers every message waiting by then.
void PostAvailableLocked(ChannelState& state) {
    // With three messages arriving before the handler thread gets to them, the first posts and the
    // other two find the flag set; FireAvailable then hands over all three in one loop if
    // onMessage is installed.
    if (state.bAvailablePosted) return;
    state.bAvailablePosted = true;
    PostTo(state, FireAvailable);
}

void OnOpenSignal(GstWebRTCDataChannel*, gpointer data) {
    ChannelLife::Use use(LifelineOf<ChannelState>(data));
    if (!use) return;
    // Recording the open and testing bHeld under one lock pairs with ReleaseHeld: either it finds
    // the flag, or this callback finds the channel released and posts.
    std::lock_guard<std::mutex> guard(use->mutex);
    use->bOpenSeen = true;
    if (!use->bHeld) PostTo(*use.operator->(), FireOpen);
}

void OnCloseSignal(GstWebRTCDataChannel*, gpointer data) {
    ChannelLife::Use use(LifelineOf<ChannelState>(data));
    if (!use) return;
    std::lock_guard<std::mutex> guard(use->mutex);
    use->bClosedSeen = true;
    if (!use->bHeld) PostTo(*use.operator->(), FireClosed);
}

}  // namespace

// bClosedSeen is recorded even for a held channel, so ReleaseHeld reports the close later. A close
// signal that still arrives is harmless, since FireClosed runs the handler once.
void EndWithConnection(ChannelState& state) {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.bClosedSeen = true;
    if (!state.bHeld) PostTo(state, FireClosed);
}

namespace {

void OnErrorSignal(GstWebRTCDataChannel*, GError* error, gpointer) {
    LogPrintf("DataChannel error %s\n", error != nullptr ? error->message : "");
}

// Unlike open and close this may fire repeatedly, and it is not kept back for a held channel.
void OnBufferedAmountLowSignal(GstWebRTCDataChannel*, gpointer data) {
    ChannelLife::Use use(LifelineOf<ChannelState>(data));
    if (use) PostTo(*use.operator->(), FireBufferedAmountLow);
}

// Messages are queued even while the channel is held or has no handler; installing onAvailable or
// onMessage later announces them.
void Arrived(ChannelLife::Use& use, message_variant message) {
    std::lock_guard<std::mutex> guard(use->mutex);
    use->messages.push_back(std::move(message));
    PostAvailableLocked(*use.operator->());
}

void OnMessageDataSignal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    ChannelLife::Use use(LifelineOf<ChannelState>(data));
    if (!use) return;
    gsize size = 0;
    const void* begin = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
    // The bytes belong to the signal's GBytes, so they are copied into a message that can outlive
    // the callback. Null or empty bytes still deliver an empty message.
    binary message(size);
    if (size > 0) std::memcpy(message.data(), begin, size);
    Arrived(use, std::move(message));
}

void OnMessageStringSignal(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    ChannelLife::Use use(LifelineOf<ChannelState>(data));
    if (use) Arrived(use, std::string(text != nullptr ? text : ""));
}

GstWebRTCDataChannelState ReadyState(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &ready, nullptr);
    return ready;
}

bool IsOpen(GstWebRTCDataChannel* channel) {
    return ReadyState(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

}  // namespace

ChannelCore::ChannelCore(GstWebRTCDataChannel* channel, std::shared_ptr<HandlerThread> thread,
                         std::shared_ptr<std::atomic<size_t>> maxMessageSize,
                         std::shared_ptr<PipelineAlive> pipeline, bool bHeld)
    : pChannel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))),
      maxMessageSize(std::move(maxMessageSize)),
      pipeline(std::move(pipeline)),
      state(std::make_shared<ChannelState>()) {
    // The thread and the held flag must be in place before the signals are connected, because a
    // callback may use both as soon as it is connected.
    state->thread = std::move(thread);
    state->bHeld = bHeld;
    life = std::make_shared<ChannelLife>(state.get());
    const std::pair<const char*, GCallback> signals[] = {
        {"on-open", G_CALLBACK(OnOpenSignal)},
        {"on-close", G_CALLBACK(OnCloseSignal)},
        {"on-error", G_CALLBACK(OnErrorSignal)},
        {"on-buffered-amount-low", G_CALLBACK(OnBufferedAmountLowSignal)},
        {"on-message-data", G_CALLBACK(OnMessageDataSignal)},
        {"on-message-string", G_CALLBACK(OnMessageStringSignal)},
    };
    for (const auto& [name, callback] : signals) {
        vecSignal.push_back(ConnectToLifeline(pChannel, name, callback, life));
    }
}

ChannelCore::~ChannelCore() {
    // Queued handler calls are cut off first, then the signal callbacks' way to the state, and
    // only then are the signals disconnected. The channel's reference goes last because
    // disconnecting still needs the object.
    state->gate.Detach();
    life->Close();
    for (gulong id : vecSignal) g_signal_handler_disconnect(pChannel, id);
    gst_object_unref(pChannel);
}

DataChannel::DataChannel(std::unique_ptr<ChannelCore> core) : core(std::move(core)) {}

DataChannel::DataChannel() = default;

DataChannel::~DataChannel() {
    // A stand-in has no core and cleans up after itself.
    if (!core) return;
    // Detaching before closing means the close made here no longer reaches the user's handlers.
    detach();
    close();
}

void DataChannel::send(const std::byte* data, size_t size) {
    if (size > maxMessageSize()) THROW_RUNTIME_ERROR("Message size exceeds limit");
    // g_bytes_new copies the data, so the caller may reuse its buffer as soon as send returns.
    GBytes* bytes = g_bytes_new(data, size);
    GError* error = nullptr;
    gboolean bSent = FALSE;
    {
        // Held across both the check and the send, so the pipeline cannot be marked dead between
        // them.
        std::lock_guard<std::mutex> guard(core->pipeline->mutex);
        // webrtcbin refuses a channel that is not open with a critical warning only.
        if (core->pipeline->bAlive && IsOpen(core->pChannel)) {
            bSent = gst_webrtc_data_channel_send_data_full(core->pChannel, bytes, &error);
        }
    }
    g_bytes_unref(bytes);
    if (bSent) return;
    // No GError means either that the send was never tried or that it failed without a reason;
    // both are reported as not open. The text is copied before the error is freed.
    std::string text = error != nullptr ? error->message : "DataChannel is not open";
    g_clear_error(&error);
    THROW_RUNTIME_ERROR(text);
}

void DataChannel::send(const binary& data) {
    send(data.data(), data.size());
}

void DataChannel::send(const std::string& text) {
    if (text.size() > maxMessageSize()) THROW_RUNTIME_ERROR("Message size exceeds limit");
    GError* error = nullptr;
    gboolean bSent = FALSE;
    {
        std::lock_guard<std::mutex> guard(core->pipeline->mutex);
        if (core->pipeline->bAlive && IsOpen(core->pChannel)) {
            bSent = gst_webrtc_data_channel_send_string_full(core->pChannel, text.c_str(), &error);
        }
    }
    if (bSent) return;
    std::string message = error != nullptr ? error->message : "DataChannel is not open";
    g_clear_error(&error);
    THROW_RUNTIME_ERROR(message);
}

void DataChannel::close() {
    std::lock_guard<std::mutex> guard(core->pipeline->mutex);
    if (!core->pipeline->bAlive) return;
    const GstWebRTCDataChannelState ready = ReadyState(core->pChannel);
    // A channel already closing or closed is left alone, so calling this again does nothing.
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING ||
        ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(core->pChannel);
    }
}

std::string DataChannel::label() const {
    gchar* text = nullptr;
    // g_object_get returns a newly allocated string, which has to be freed here.
    g_object_get(core->pChannel, "label", &text, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

size_t DataChannel::maxMessageSize() const {
    // Read anew from the shared atomic on each call, so a changed limit applies to the next send.
    return core->maxMessageSize->load();
}

size_t DataChannel::bufferedAmount() const {
    guint64 amount = 0;
    g_object_get(core->pChannel, "buffered-amount", &amount, nullptr);
    return size_t(amount);
}

void DataChannel::setBufferedAmountLowThreshold(size_t amount) {
    // The value passes through variable arguments, which convert nothing to the property's type,
    // so it has to be widened to 64 bits explicitly.
    g_object_set(core->pChannel, "buffered-amount-low-threshold", guint64(amount), nullptr);
}

// Never waits: an empty queue gives nullopt. An onAvailable handler should call this until then,
// because messages left behind are not announced again until another arrives or a handler is
// installed.
std::optional<message_variant> DataChannel::receive() {
    std::lock_guard<std::mutex> guard(core->state->mutex);
    if (core->state->messages.empty()) return std::nullopt;
    message_variant message = std::move(core->state->messages.front());
    core->state->messages.pop_front();
    return message;
}

// An open that has already fired is not replayed for a handler installed afterwards.
void DataChannel::onOpen(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(core->state->mutex);
    core->state->onOpen = std::move(handler);
}

void DataChannel::onClosed(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(core->state->mutex);
    core->state->onClosed = std::move(handler);
}

void DataChannel::onBufferedAmountLow(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(core->state->mutex);
    core->state->onBufferedAmountLow = std::move(handler);
}

void DataChannel::onAvailable(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(core->state->mutex);
    core->state->onAvailable = std::move(handler);
    // Messages that came before the handler are announced too.
    if (core->state->onAvailable && !core->state->messages.empty()) {
        PostAvailableLocked(*core->state);
    }
}

void DataChannel::onMessage(std::function<void(message_variant)> handler) {
    std::lock_guard<std::mutex> guard(core->state->mutex);
    core->state->onMessage = std::move(handler);
    // Messages queued before this handler existed go through the same posted call, so they are
    // handled on the handler thread and not inside this setter.
    if (core->state->onMessage && !core->state->messages.empty()) {
        PostAvailableLocked(*core->state);
    }
}

void DataChannel::detach() {
    // Shutting the gate stops calls already queued; clearing the handlers then releases whatever
    // they captured.
    core->state->gate.Detach();
    std::lock_guard<std::mutex> guard(core->state->mutex);
    core->state->onOpen = nullptr;
    core->state->onClosed = nullptr;
    core->state->onBufferedAmountLow = nullptr;
    core->state->onAvailable = nullptr;
    core->state->onMessage = nullptr;
}

void ReleaseHeld(DataChannel& channel) {
    // The channel may have opened or closed before its signals were connected, in which case no
    // flag was set; the ready state covers that.
    const GstWebRTCDataChannelState ready = ReadyState(channel.core->pChannel);
    ChannelState& state = *channel.core->state;
    std::lock_guard<std::mutex> guard(state.mutex);
    state.bHeld = false;
    // Open is posted before close, so a channel that did both while held reports both in that
    // order. If a signal posts the same event as well, the fired flags drop the second one.
    if (state.bOpenSeen || ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) PostTo(state, FireOpen);
    if (state.bClosedSeen || ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
        PostTo(state, FireClosed);
    }
}

}  // namespace rtc

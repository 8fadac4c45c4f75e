/*
 * Drives GStreamer's webrtcbin as a peer connection and reports its events through handlers on a
 * separate thread. Requests go out as webrtcbin signals; replies and notifications come back on
 * GStreamer's threads, enter the lifeline, update PeerState and queue a task that calls the user's
 * handler behind the gate. The offer starts with the first channel, the answer once a remote offer
 * has been applied. PeerState is shared by the public object, the callbacks and the queued tasks,
 * and its mutex covers the handlers and the negotiation data. Teardown shuts the gate, then the
 * lifeline, and then takes the pipeline down.
 */
#include "rtc_peer_connection.h"

#include <gst/sdp/sdp.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/throw.h"
#include "rtc_channel_core.h"

namespace rtc {

namespace {

// The largest message this layer sends, whatever the peer allows.
constexpr size_t kMaxMessageSize = 65536;

}  // namespace

// Held by shared_ptr, so that a queued task can keep a weak reference and find out whether the
// connection is still there. Callbacks and tasks work on this state and need no pointer to the
// PeerConnection itself.
struct PeerState : std::enable_shared_from_this<PeerState> {
    HandlerGate gate;
    std::shared_ptr<HandlerThread> thread = std::make_shared<HandlerThread>();
    // The channels are handed this same atomic, so a limit that comes with the remote description
    // is also visible to channels made before it.
    std::shared_ptr<std::atomic<size_t>> maxMessageSize =
        std::make_shared<std::atomic<size_t>>(kMaxMessageSize);
    std::shared_ptr<PipelineAlive> pipelineAlive;
    std::shared_ptr<Lifeline<PeerState>> life;
    // Valid while the lifeline is open.
    GstElement* pWebrtc = nullptr;
    // Atomic, so that state() can read it without stateMutex.
    std::atomic<PeerConnection::State> state{PeerConnection::State::New};
    // Orders the state's changes with their handlers; once the layer itself saw the end (a
    // pipeline error, the association gone), webrtcbin's later word on the state is not taken.
    std::mutex stateMutex;
    bool bEnded = false;

    // Guards the fields below. It is not recursive, so it must be released before a handler is
    // called or a function that takes it again. Teardown reads sctpSignal without it, but only
    // once the lifeline is closed.
    std::mutex mutex;
    std::function<void(PeerConnection::State)> onStateChange;
    std::function<void(PeerConnection::GatheringState)> onGatheringStateChange;
    std::function<void(PeerConnection::SignalingState)> onSignalingStateChange;
    std::function<void(Description)> onLocalDescription;
    std::function<void(Candidate)> onLocalCandidate;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
    // The media ids of the m-lines, in order, as each side described them.
    std::vector<std::string> vecLocalMid;
    std::vector<std::string> vecRemoteMid;
    bool bNegotiating = false;
    bool bRemoteOffer = false;
    // webrtcbin's SCTP transport, once it exists, with the handler that watches its state;
    // released by the teardown.
    GObject* pSctp = nullptr;
    gulong sctpSignal = 0;
    bool bAssociated = false;
    // The connection's channels, told when it ends.
    std::vector<std::weak_ptr<ChannelState>> vecChannel;

    // Runs the handler that `call` picks on the handler thread, unless the connection is gone
    // or detached by then.
    void Post(std::function<void(PeerState&)> call) {
        // The task holds a weak reference because PeerState owns the thread whose queue holds the
        // task; a strong one would keep the state alive for as long as the task waits. If `alive`
        // turns out to be the last reference, PeerState and its thread object are destroyed on the
        // handler thread itself, a case that HandlerThread's destructor provides for.
        std::weak_ptr<PeerState> weak = weak_from_this();
        thread->Post([weak, call = std::move(call)] {
            std::shared_ptr<PeerState> alive = weak.lock();
            if (alive) alive->gate.Run([&] { call(*alive); });
        });
    }
    // `bEnd`: the layer's own finding that the connection carries nothing any more.
    void ChangeState(PeerConnection::State next, bool bEnd) {
        {
            std::lock_guard<std::mutex> guard(stateMutex);
            // The first end wins: after a pipeline error has set Failed with bEnd, a later Closed
            // from webrtcbin stops here and the user keeps seeing Failed.
            if (bEnded) return;
            bEnded = bEnd;
            // exchange returns the old state, so a repeated report posts nothing. Posting while
            // stateMutex is held keeps the queue in the order of the changes, even when two
            // threads report at once.
            if (state.exchange(next) != next) PostHandler(&PeerState::onStateChange, next);
        }
        // A Disconnected that webrtcbin reports leaves the channels alone, since ICE can recover
        // from it; a Disconnected that comes with bEnd ends them.
        if (bEnd || next == PeerConnection::State::Failed ||
            next == PeerConnection::State::Closed) {
            EndChannels();
        }
    }
    void AddChannel(const ChannelCore& core) {
        std::lock_guard<std::mutex> guard(mutex);
        // The list holds weak references, so a channel that its user has dropped leaves a dead
        // entry. Clearing those out at each addition keeps the list from growing with every
        // channel ever made.
        std::erase_if(vecChannel, [](const auto& weak) { return weak.expired(); });
        vecChannel.push_back(core.state);
    }
    // Their close handlers come after the state's.
    void EndChannels() {
        std::vector<std::weak_ptr<ChannelState>> channels;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Swapping the list out allows the channels to be ended without the mutex held. A
            // second call finds the list empty, so the same entry is not ended twice.
            channels.swap(vecChannel);
        }
        for (const auto& weak : channels) {
            if (std::shared_ptr<ChannelState> channel = weak.lock()) EndWithConnection(*channel);
        }
    }
    template <class Member, class Value>
    void PostHandler(Member member, Value value) {
        Post([member, value = std::move(value)](PeerState& self) mutable {
            // The handler is looked up when the task runs, not when the event happens: one set in
            // the meantime gets the event, and with none set the event is dropped. It is copied so
            // that the call runs without the mutex, which lets a handler replace itself or another
            // one.
            auto handler = [&] {
                std::lock_guard<std::mutex> guard(self.mutex);
                return self.*member;
            }();
            if (handler) handler(std::move(value));
        });
    }
};

namespace {

using PeerLife = Lifeline<PeerState>;

struct SdpFacts {
    std::vector<std::string> vecMid;
    // The application m-line's "max-message-size"; none when absent.
    std::optional<uint64_t> maxMessageSize;
};

// Raises std::runtime_error when `text` is not SDP.
GstSDPMessage* ParseSdp(const std::string& text) {
    GstSDPMessage* sdp = nullptr;
    // The caller owns the message returned. Text that parses but has no m-line is refused as well,
    // and whatever was allocated is freed before the error is raised.
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp != nullptr) gst_sdp_message_free(sdp);
        THROW_RUNTIME_ERROR("Invalid SDP");
    }
    return sdp;
}

SdpFacts FactsOf(const GstSDPMessage* sdp) {
    SdpFacts facts;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
        const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
        // A missing mid still takes its slot, so that a position in vecMid stays equal to the
        // m-line index that webrtcbin uses.
        facts.vecMid.push_back(mid != nullptr ? mid : "");
        const gchar* size = gst_sdp_media_get_attribute_val(media, "max-message-size");
        if (size != nullptr && std::strcmp(gst_sdp_media_get_media(media), "application") == 0) {
            gchar* end = nullptr;
            const guint64 value = g_ascii_strtoull(size, &end, 10);
            // The value must be a number to its last character: "16384" is taken, while "16384x"
            // and an empty value count as absent.
            if (end != size && *end == '\0') facts.maxMessageSize = value;
        }
    }
    return facts;
}

std::string SdpText(const GstSDPMessage* sdp) {
    gchar* text = gst_sdp_message_as_text(sdp);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

void LogPromiseError(const GstStructure* reply, const char* what) {
    if (reply == nullptr || !gst_structure_has_field(reply, "error")) return;
    GError* error = nullptr;
    // gst_structure_get hands out a copy of the error, so it has to be freed below.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    LogPrintf("%s failed: %s\n", what, error != nullptr ? error->message : "");
    g_clear_error(&error);
}

// A description of ours was made: record its m-lines, hand it to the user first (its
// candidates follow it), then apply it.
void ApplyLocal(PeerState& peer, GstPromise* promise, const char* field, Description::Type type) {
    // This runs from the promise's change callback, so the wait returns at once and only tells the
    // outcome. An interrupted or expired promise carries no reply to work on.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* description = nullptr;
    if (reply == nullptr || !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                               &description, nullptr)) {
        LogPromiseError(reply, field);
        return;
    }
    const std::string text = SdpText(description->sdp);
    {
        // The mids must be in place before set-local-description below, which lets the gathering
        // start: OnIceCandidate uses this list to turn an m-line index into a mid.
        std::lock_guard<std::mutex> guard(peer.mutex);
        peer.vecLocalMid = FactsOf(description->sdp).vecMid;
    }
    peer.PostHandler(&PeerState::onLocalDescription, Description(text, type));
    g_signal_emit_by_name(peer.pWebrtc, "set-local-description", description, nullptr);
    gst_webrtc_session_description_free(description);
}

void OnOfferCreated(GstPromise* promise, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (use) ApplyLocal(*use.operator->(), promise, "offer", Description::Type::Offer);
}

void OnAnswerCreated(GstPromise* promise, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (use) ApplyLocal(*use.operator->(), promise, "answer", Description::Type::Answer);
}

// Emits `signal` with a promise that calls `callback` back through the lifeline.
void EmitWithPromise(PeerState& peer, const char* signal, gpointer argument,
                     GstPromiseChangeFunc callback) {
    // The promise owns a reference to the lifeline, not to the peer. A reply that arrives after
    // Teardown finds the lifeline closed and does nothing.
    GstPromise* promise = gst_promise_new_with_change_func(callback, LifelineData(peer.life),
                                                           &FreeLifelineData<PeerState>);
    g_signal_emit_by_name(peer.pWebrtc, signal, argument, promise);
    // webrtcbin holds its own reference until it replies.
    gst_promise_unref(promise);
}

void OnRemoteSet(GstPromise* promise, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (!use) return;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        LogPromiseError(reply, "set-remote-description");
        return;
    }
    // An answer can be created only when the remote offer has been applied, so it starts from this
    // reply and not from setRemoteDescription. After a remote answer there is nothing more to
    // create.
    bool bAnswer = false;
    {
        std::lock_guard<std::mutex> guard(use->mutex);
        bAnswer = use->bRemoteOffer;
    }
    if (bAnswer) EmitWithPromise(*use.operator->(), "create-answer", nullptr, OnAnswerCreated);
}

void OnIceCandidate(GstElement*, guint mline, gchar* text, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (!use || text == nullptr || *text == '\0') return;
    std::string mid;
    {
        std::lock_guard<std::mutex> guard(use->mutex);
        // An index past the recorded m-lines gives an empty mid instead of a read out of range:
        // with two mids recorded, index 1 is looked up and index 2 is not.
        if (mline < use->vecLocalMid.size()) mid = use->vecLocalMid[mline];
    }
    use->PostHandler(&PeerState::onLocalCandidate, Candidate(text, mid));
}

PeerConnection::State StateFrom(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerConnection::State::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerConnection::State::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerConnection::State::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerConnection::State::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerConnection::State::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerConnection::State::Closed;
    }
    // Reached only with a value outside the cases above. It counts as Closed, which makes
    // ChangeState end the channels too.
    return PeerConnection::State::Closed;
}

void WatchSctp(GstElement* webrtc, PeerState& peer);

void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (!use) return;
    GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    // A notify signal tells that the property changed, not what it became, so the current value is
    // read here. Two quick changes may therefore show the same state twice, which ChangeState
    // filters out.
    g_object_get(webrtc, "connection-state", &raw, nullptr);
    WatchSctp(webrtc, *use.operator->());
    use->ChangeState(StateFrom(raw), false);
}

// The peer ending the association (an SCTP ABORT or SHUTDOWN, as a peer closing its connection
// sends) leaves ICE and DTLS up: webrtcbin would go on calling the connection connected.
void SeeSctpState(PeerState& peer, GObject* sctp) {
    GstWebRTCSCTPTransportState raw = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    g_object_get(sctp, "state", &raw, nullptr);
    bool bEnd = false;
    {
        std::lock_guard<std::mutex> guard(peer.mutex);
        // CLOSED counts as the end only after CONNECTED has been seen. CONNECTING followed by
        // CLOSED changes nothing here, while CONNECTED followed by CLOSED ends the connection.
        if (raw == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) peer.bAssociated = true;
        bEnd = raw == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED && peer.bAssociated;
    }
    // ChangeState goes on to EndChannels, which takes peer.mutex, so calling it inside the block
    // above would deadlock.
    if (bEnd) {
        LogPrintf("The peer ended the SCTP association\n");
        peer.ChangeState(PeerConnection::State::Disconnected, true);
    }
}

void OnSctpState(GObject* sctp, GParamSpec*, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (use) SeeSctpState(*use.operator->(), sctp);
}

// webrtcbin makes its SCTP transport during the first negotiation that carries data; it is
// looked for again at every change of the connection's state, before the association can end.
void WatchSctp(GstElement* webrtc, PeerState& peer) {
    {
        std::lock_guard<std::mutex> guard(peer.mutex);
        if (peer.pSctp != nullptr) return;
    }
    GObject* sctp = nullptr;
    // g_object_get returns a reference of its own, which either becomes the one kept in pSctp or
    // is given back below.
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(peer.mutex);
        // Checked again, because another thread may have stored the transport between the two
        // locks. Without this the state handler would be connected twice and one reference lost.
        if (peer.pSctp == nullptr) {
            peer.pSctp = sctp;
            peer.sctpSignal =
                ConnectToLifeline(sctp, "notify::state", G_CALLBACK(OnSctpState), peer.life);
        } else {
            g_object_unref(sctp);
            return;
        }
    }
    // The association may have come up before the watch.
    SeeSctpState(peer, sctp);
}

void OnSctpTransport(GstElement* webrtc, GParamSpec*, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (use) WatchSctp(webrtc, *use.operator->());
}

void OnGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (!use) return;
    GstWebRTCICEGatheringState raw = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &raw, nullptr);
    PeerConnection::GatheringState state = PeerConnection::GatheringState::New;
    if (raw == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) {
        state = PeerConnection::GatheringState::InProgress;
    }
    if (raw == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        state = PeerConnection::GatheringState::Complete;
    }
    use->PostHandler(&PeerState::onGatheringStateChange, state);
}

void OnSignalingState(GstElement* webrtc, GParamSpec*, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (!use) return;
    GstWebRTCSignalingState raw = GST_WEBRTC_SIGNALING_STATE_STABLE;
    g_object_get(webrtc, "signaling-state", &raw, nullptr);
    // Values that have no case below are reported as Stable.
    PeerConnection::SignalingState state = PeerConnection::SignalingState::Stable;
    switch (raw) {
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
            state = PeerConnection::SignalingState::HaveLocalOffer;
            break;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
            state = PeerConnection::SignalingState::HaveRemoteOffer;
            break;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
            state = PeerConnection::SignalingState::HaveLocalPranswer;
            break;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
            state = PeerConnection::SignalingState::HaveRemotePranswer;
            break;
        default:
            break;
    }
    use->PostHandler(&PeerState::onSignalingStateChange, state);
}

void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    PeerLife::Use use(LifelineOf<PeerState>(data));
    if (!use) return;
    auto core = std::make_unique<ChannelCore>(channel, use->thread, use->maxMessageSize,
                                              use->pipelineAlive, true);
    // This must come before the move below, which empties `core`. From here on the end of the
    // connection reaches this channel too.
    use->AddChannel(*core);
    auto wrapped = std::make_shared<DataChannel>(std::move(core));
    // The task owns the channel until the handler takes a copy of the pointer. When no handler is
    // set, or the gate is detached by then, the last reference goes with the task and the channel
    // is destroyed.
    use->Post([wrapped](PeerState& self) {
        std::function<void(std::shared_ptr<DataChannel>)> handler;
        {
            std::lock_guard<std::mutex> guard(self.mutex);
            handler = self.onDataChannel;
        }
        if (handler) handler(wrapped);
        // Comes after the user's handler, which by then has had its chance to set the channel's
        // own handlers.
        ReleaseHeld(*wrapped);
    });
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        // An element of the pipeline stopped: nothing goes through the connection any more.
        PeerLife::Use use(LifelineOf<PeerState>(data));
        // A sync handler runs on the thread that posted the message, so the work here is kept to a
        // state change and queued calls. With bEnd set, Failed stays final whatever webrtcbin
        // reports afterwards.
        if (use) use->ChangeState(PeerConnection::State::Failed, true);
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
        GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(message, &error, &debug);
        } else {
            gst_message_parse_warning(message, &error, &debug);
        }
        LogPrintf("GStreamer %s: %s\n", GST_MESSAGE_TYPE_NAME(message),
                  error != nullptr ? error->message : "");
        g_clear_error(&error);
        g_free(debug);
    }
    // Nobody reads the bus: kept messages would pile up for the connection's whole life.
    return GST_BUS_DROP;
}

std::string Escaped(const std::string& text) {
    // Percent-encodes everything but the unreserved characters, so that a ':' or '@' in a name or
    // password is not taken for one of the URI's own separators: "a:b@c" becomes "a%3Ab%40c".
    gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result = escaped;
    g_free(escaped);
    return result;
}

// The first STUN server without TLS is used and the other STUN entries are logged and skipped,
// whereas every TURN server is offered to webrtcbin.
void ApplyIceServers(GstElement* webrtc, const Configuration& config) {
    bool bHaveStun = false;
    for (const IceServer& server : config.iceServers) {
        if (server.type == IceServer::Type::Stun) {
            // webrtcbin asks one STUN server and has no STUN over TLS.
            if (bHaveStun || server.secure) {
                LogPrintf("STUN server %s left out\n", server.Describe().c_str());
                continue;
            }
            bHaveStun = true;
            const std::string uri = "stun://" + server.Authority();
            g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
            continue;
        }
        std::string uri = server.secure ? "turns://" : "turn://";
        uri.append(Escaped(server.username));
        uri.push_back(':');
        uri.append(Escaped(server.password));
        uri.push_back('@');
        uri.append(server.Authority());
        if (server.relayType == IceServer::RelayType::TurnTcp) uri += "?transport=tcp";
        gboolean bAdded = FALSE;
        // The signal's return value tells whether webrtcbin took the URI. A refusal is only
        // logged, and the connection goes on without that server.
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &bAdded);
        if (!bAdded) LogPrintf("TURN server %s left out\n", server.Describe().c_str());
    }
}

// Sets a boolean of the ICE agent when this libnice has it; `why` names it in the log otherwise.
void SetAgentFlag(GObject* agent, const char* name, gboolean value, const char* why) {
    // The property is looked up first because setting one that the object lacks has no effect
    // beyond a GLib warning. A null agent takes the log branch as well.
    if (agent != nullptr &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(agent), name) != nullptr) {
        g_object_set(agent, name, value, nullptr);
    } else {
        LogPrintf("The ICE agent has no %s setting; left as it is\n", why);
    }
}

// libnice maps ports on the LAN's router by UPnP unless told not to. The tunnel needs no
// mapping (ICE finds its path without one), and it must not open ports on a router that
// nobody asked it to touch.
// Its keepalives are indications that expect no answer, so a peer that vanished without a word
// (killed, unplugged) would never be noticed; as checks, libnice gives the pair up 50 s after
// the last answer, and the connection fails with it. That bound is libnice's own: its STUN
// retransmission settings shape only the checks, and would slow or weaken the first ones.
void TuneIceAgent(GstElement* webrtc) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc), "ice-agent") == nullptr) {
        LogPrintf("webrtcbin has no ICE agent; UPnP and keepalives left as they are\n");
        return;
    }
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    GObject* agent = nullptr;
    if (ice != nullptr &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    // When no agent was found both calls still run, and the log then says that the two settings
    // stay as they are.
    SetAgentFlag(agent, "upnp", FALSE, "UPnP");
    SetAgentFlag(agent, "keepalive-conncheck", TRUE, "keepalive");
    if (agent != nullptr) g_object_unref(agent);
    if (ice != nullptr) g_object_unref(ice);
}

// Builds a candidate line and lets Candidate's constructor take it apart again, so that type,
// address and port are filled in one place. Foundation and component are written as 1, not read
// from the statistics. A missing address leaves seven fields instead of eight: "udp", 100, no
// address and 5000 give a candidate of Unknown type without address or port.
Candidate CandidateFromStats(const GstWebRTCICECandidateStats& stats, const std::string& mid) {
    // Appended piece by piece: GCC 12's -O3 takes a chain of concatenations for an overlapping
    // copy.
    std::string text = "candidate:1 1 ";
    text.append(stats.proto != nullptr ? stats.proto : "udp");
    text.push_back(' ');
    text.append(std::to_string(stats.prio));
    text.push_back(' ');
    text.append(stats.ipaddr != nullptr ? stats.ipaddr : "");
    text.push_back(' ');
    text.append(std::to_string(stats.port));
    text.append(" typ ");
    text.append(stats.type != nullptr ? stats.type : "host");
    return Candidate(text, mid);
}

// A candidate without address and port gives ":0".
std::string AddressText(const Candidate& candidate) {
    std::string text = candidate.address().value_or("");
    text.push_back(':');
    text.append(std::to_string(candidate.port().value_or(0)));
    return text;
}

}  // namespace

PeerConnection::PeerConnection(const Configuration& config) {
    EnsureGstreamer();
    // Made ahead of the try block, because Teardown in the catch uses both objects without a null
    // check.
    pPeer = std::make_shared<PeerState>();
    pipelineAlive = std::make_shared<PipelineAlive>();
    pPeer->pipelineAlive = pipelineAlive;
    pPeer->life = std::make_shared<PeerLife>(pPeer.get());
    try {
        pPipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
        pWebrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (pWebrtc == nullptr) THROW_RUNTIME_ERROR("GStreamer's webrtcbin element is missing");
        // The bin takes over the element's floating reference. This extra one keeps pWebrtc valid
        // in its own right until Teardown drops it.
        gst_object_ref(pWebrtc);
        gst_bin_add(GST_BIN(pPipeline), pWebrtc);
        pPeer->pWebrtc = pWebrtc;
        TuneIceAgent(pWebrtc);
        GstBus* bus = gst_element_get_bus(pPipeline);
        gst_bus_set_sync_handler(bus, OnBusMessage, LifelineData(pPeer->life),
                                 &FreeLifelineData<PeerState>);
        gst_object_unref(bus);
        // One transport then carries the whole session, which getSelectedCandidatePair relies on
        // when it looks at a single stream.
        g_object_set(pWebrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        ApplyIceServers(pWebrtc, config);
        const std::pair<const char*, GCallback> signals[] = {
            {"on-ice-candidate", G_CALLBACK(OnIceCandidate)},
            {"on-data-channel", G_CALLBACK(OnDataChannel)},
            {"notify::connection-state", G_CALLBACK(OnConnectionState)},
            {"notify::ice-gathering-state", G_CALLBACK(OnGatheringState)},
            {"notify::signaling-state", G_CALLBACK(OnSignalingState)},
            {"notify::sctp-transport", G_CALLBACK(OnSctpTransport)},
        };
        for (const auto& [name, callback] : signals) {
            vecSignal.push_back(ConnectToLifeline(pWebrtc, name, callback, pPeer->life));
        }
        // Comes last, so that the settings are in place and the callbacks connected before
        // webrtcbin starts to report anything.
        if (gst_element_set_state(pPipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            THROW_RUNTIME_ERROR("The WebRTC pipeline does not start");
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so whatever was made so far is
        // released here. Teardown accepts a null pipeline or element for that reason.
        Teardown();
        throw;
    }
}

PeerConnection::~PeerConnection() {
    Teardown();
}

// The order matters. detach waits for a handler running on another thread, and closing the
// lifeline waits for the callbacks inside it; only then can signals, transport and pipeline go
// without a callback using PeerState. No mutex may be held across the Close, since a callback
// waiting for it would never leave the lifeline.
void PeerConnection::Teardown() {
    detach();
    // No callback of GStreamer's reaches the state once this returns.
    pPeer->life->Close();
    {
        // Channels share this object and may outlive the connection. Taking the mutex waits for
        // whoever holds it, so the flag has fallen before the pipeline is stopped.
        std::lock_guard<std::mutex> guard(pipelineAlive->mutex);
        pipelineAlive->bAlive = false;
    }
    for (gulong id : vecSignal) g_signal_handler_disconnect(pWebrtc, id);
    vecSignal.clear();
    GObject* sctp = nullptr;
    {
        std::lock_guard<std::mutex> guard(pPeer->mutex);
        std::swap(sctp, pPeer->pSctp);
    }
    if (sctp != nullptr) {
        g_signal_handler_disconnect(sctp, pPeer->sctpSignal);
        g_object_unref(sctp);
    }
    if (pPipeline != nullptr) {
        gst_element_set_state(pPipeline, GST_STATE_NULL);
        gst_object_unref(pPipeline);
        pPipeline = nullptr;
    }
    if (pWebrtc != nullptr) {
        gst_object_unref(pWebrtc);
        pWebrtc = nullptr;
    }
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string& label) {
    GstWebRTCDataChannel* channel = nullptr;
    // The channel is made before the offer is asked for, so that the offer has a data m-line to
    // describe.
    g_signal_emit_by_name(pWebrtc, "create-data-channel", label.c_str(), nullptr, &channel);
    if (channel == nullptr) THROW_RUNTIME_ERROR("DataChannel " + label + " cannot be made");
    auto core = std::make_unique<ChannelCore>(channel, pPeer->thread, pPeer->maxMessageSize,
                                              pipelineAlive, false);
    pPeer->AddChannel(*core);
    auto wrapped = std::make_shared<DataChannel>(std::move(core));
    // The signal's return value came with a reference that belongs to this function. OnDataChannel
    // has none to give back, because there the channel is only a signal argument.
    gst_object_unref(channel);
    // webrtcbin asks for a negotiation as soon as it plays, channel or not; the layer offers
    // once, when the first channel exists, and never when it answers.
    bool bOffer = false;
    {
        std::lock_guard<std::mutex> guard(pPeer->mutex);
        // Test and set happen under one lock, so two threads that make the first channels at the
        // same time still cause a single offer. The flag is not reset: a later channel uses the
        // association already negotiated.
        bOffer = !pPeer->bNegotiating;
        pPeer->bNegotiating = true;
    }
    if (bOffer) EmitWithPromise(*pPeer, "create-offer", nullptr, OnOfferCreated);
    return wrapped;
}

void PeerConnection::setRemoteDescription(const Description& description) {
    // Pranswer, Rollback and Unspec raise below, before anything has been allocated or stored.
    GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
    if (description.type() == Description::Type::Answer) {
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else if (description.type() != Description::Type::Offer) {
        THROW_RUNTIME_ERROR("Unsupported description type " + description.typeString());
    }
    GstSDPMessage* sdp = ParseSdp(description);
    const SdpFacts facts = FactsOf(sdp);
    {
        // Stored before the signal is emitted, since OnRemoteSet may run on another thread soon
        // after it and reads bRemoteOffer to decide whether to answer.
        std::lock_guard<std::mutex> guard(pPeer->mutex);
        pPeer->vecRemoteMid = facts.vecMid;
        pPeer->bRemoteOffer = type == GST_WEBRTC_SDP_TYPE_OFFER;
        // An offer from the peer: this side answers and never offers itself.
        if (pPeer->bRemoteOffer) pPeer->bNegotiating = true;
    }
    // 0 is "no limit" in SDP; the layer's own limit holds then, as when none is given.
    size_t size = kMaxMessageSize;
    // The peer's value can only lower the limit: 16384 gives 16384, while 262144, 0 or no
    // attribute gives 65536.
    if (facts.maxMessageSize && *facts.maxMessageSize > 0 &&
        *facts.maxMessageSize < kMaxMessageSize) {
        size = size_t(*facts.maxMessageSize);
    }
    pPeer->maxMessageSize->store(size);
    // The new description takes ownership of `sdp`, so freeing `remote` at the end frees both.
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(type, sdp);
    EmitWithPromise(*pPeer, "set-remote-description", remote, OnRemoteSet);
    gst_webrtc_session_description_free(remote);
}

void PeerConnection::addRemoteCandidate(const Candidate& candidate) {
    std::optional<guint> mline;
    {
        // Until the remote description is here, this side's own m-lines serve instead, since an
        // answer keeps the order of its offer's m-lines. The lock covers only the lookup and is
        // gone when the signal is emitted.
        std::lock_guard<std::mutex> guard(pPeer->mutex);
        const std::vector<std::string>& mids =
            pPeer->vecRemoteMid.empty() ? pPeer->vecLocalMid : pPeer->vecRemoteMid;
        for (size_t i = 0; i < mids.size(); ++i) {
            // The loop runs to the end, so of two equal mids the later one counts. With the mids
            // "audio" and "data", a candidate for "data" gets index 1.
            if (mids[i] == candidate.mid()) mline = guint(i);
        }
    }
    // webrtcbin would take an unknown index without a word and never use the candidate.
    if (!mline) {
        LogPrintf("Candidate with mid '%s' matches no media, left out\n", candidate.mid().c_str());
        return;
    }
    const std::string text = candidate.candidate();
    g_signal_emit_by_name(pWebrtc, "add-ice-candidate", *mline, text.c_str());
}

PeerConnection::State PeerConnection::state() const {
    return pPeer->state.load();
}

bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    // webrtcbin's statistics leave the transport out when the session carries data channels
    // only; the ICE agent knows the pair of the one bundled stream, beneath the SCTP
    // transport.
    GObject* sctp = nullptr;
    GObject* dtls = nullptr;
    GObject* transport = nullptr;
    GObject* stream = nullptr;
    GstWebRTCICE* ice = nullptr;
    // The way down is SCTP transport, DTLS transport, ICE transport, stream. A link that does not
    // exist yet leaves the later pointers null, and the function then returns false. Every
    // g_object_get here yields a reference that is released at the end.
    g_object_get(pWebrtc, "sctp-transport", &sctp, "ice-agent", &ice, nullptr);
    if (sctp != nullptr) g_object_get(sctp, "transport", &dtls, nullptr);
    if (dtls != nullptr) g_object_get(dtls, "transport", &transport, nullptr);
    if (transport != nullptr &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(transport), "stream") != nullptr) {
        g_object_get(transport, "stream", &stream, nullptr);
    }
    GstWebRTCICECandidateStats* ours = nullptr;
    GstWebRTCICECandidateStats* theirs = nullptr;
    // The null checks come first, so the agent is asked only when both it and the stream exist. On
    // false, `local` and `remote` are left untouched.
    const bool bFound =
        ice != nullptr && stream != nullptr &&
        gst_webrtc_ice_get_selected_pair(ice, GST_WEBRTC_ICE_STREAM(stream), &ours, &theirs) &&
        ours != nullptr && theirs != nullptr;
    if (bFound) {
        // Both candidates get the mid of the first local m-line, since the bundled m-lines share
        // one pair.
        std::string mid;
        {
            std::lock_guard<std::mutex> guard(pPeer->mutex);
            if (!pPeer->vecLocalMid.empty()) mid = pPeer->vecLocalMid.front();
        }
        if (local != nullptr) *local = CandidateFromStats(*ours, mid);
        if (remote != nullptr) *remote = CandidateFromStats(*theirs, mid);
    }
    // Freed whether or not the pair was complete, which covers the case where only one side came
    // back.
    if (ours != nullptr) gst_webrtc_ice_candidate_stats_free(ours);
    if (theirs != nullptr) gst_webrtc_ice_candidate_stats_free(theirs);
    for (GObject* object : {sctp, dtls, transport, stream}) {
        if (object != nullptr) g_object_unref(object);
    }
    if (ice != nullptr) gst_object_unref(ice);
    return bFound;
}

std::optional<std::string> PeerConnection::localAddress() {
    // Candidate has no default constructor, so empty ones are made here for the call to overwrite.
    Candidate local("", ""), remote("", "");
    if (!getSelectedCandidatePair(&local, &remote)) return std::nullopt;
    return AddressText(local);
}

std::optional<std::string> PeerConnection::remoteAddress() {
    Candidate local("", ""), remote("", "");
    if (!getSelectedCandidatePair(&local, &remote)) return std::nullopt;
    return AddressText(remote);
}

// This setter and those below also affect events already queued, because the handler is read only
// when the task runs. A new handler is not told the present state; state() gives that.
void PeerConnection::onStateChange(std::function<void(State)> handler) {
    std::lock_guard<std::mutex> guard(pPeer->mutex);
    pPeer->onStateChange = std::move(handler);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> handler) {
    std::lock_guard<std::mutex> guard(pPeer->mutex);
    pPeer->onGatheringStateChange = std::move(handler);
}

void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> handler) {
    std::lock_guard<std::mutex> guard(pPeer->mutex);
    pPeer->onSignalingStateChange = std::move(handler);
}

void PeerConnection::onLocalDescription(std::function<void(Description)> handler) {
    std::lock_guard<std::mutex> guard(pPeer->mutex);
    pPeer->onLocalDescription = std::move(handler);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> handler) {
    std::lock_guard<std::mutex> guard(pPeer->mutex);
    pPeer->onLocalCandidate = std::move(handler);
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
    std::lock_guard<std::mutex> guard(pPeer->mutex);
    pPeer->onDataChannel = std::move(handler);
}

void PeerConnection::detach() {
    // Done before the mutex is taken: a running handler may call a setter that needs the mutex,
    // and it would never finish while Detach waited for it.
    pPeer->gate.Detach();
    std::lock_guard<std::mutex> guard(pPeer->mutex);
    // Clearing the handlers releases what they captured, which may include references that keep
    // other objects alive.
    pPeer->onStateChange = nullptr;
    pPeer->onGatheringStateChange = nullptr;
    pPeer->onSignalingStateChange = nullptr;
    pPeer->onLocalDescription = nullptr;
    pPeer->onLocalCandidate = nullptr;
    pPeer->onDataChannel = nullptr;
}

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    switch (state) {
        case PeerConnection::State::New:
            return out << "new";
        case PeerConnection::State::Connecting:
            return out << "connecting";
        case PeerConnection::State::Connected:
            return out << "connected";
        case PeerConnection::State::Disconnected:
            return out << "disconnected";
        case PeerConnection::State::Failed:
            return out << "failed";
        case PeerConnection::State::Closed:
            return out << "closed";
    }
    // Reached only with a value outside the enumerators.
    return out << "unknown";
}

}  // namespace rtc

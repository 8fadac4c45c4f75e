#pragma once
// A WebRTC peer connection over GStreamer's webrtcbin, with the calls and handlers that the
// tunnel makes. The first data channel starts the negotiation (this side offers); a remote
// offer is answered by itself. Descriptions and candidates leave through the handlers and come
// in through setRemoteDescription and addRemoteCandidate; carrying them is the caller's.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rtc_configuration.h"
#include "rtc_data_channel.h"
#include "rtc_description.h"

typedef struct _GstElement GstElement;

namespace rtc {

struct PeerState;
struct PipelineAlive;

class PeerConnection {
  public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class GatheringState { New, InProgress, Complete };
    enum class SignalingState {
        Stable,
        HaveLocalOffer,
        HaveRemoteOffer,
        HaveLocalPranswer,
        HaveRemotePranswer
    };

    // Raises std::runtime_error when GStreamer or its WebRTC elements cannot start.
    explicit PeerConnection(const Configuration& config);
    // Detaches, then stops the pipeline: every channel of the connection ends with it.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Reliable and ordered, negotiated in band.
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label);
    // Raises std::runtime_error for SDP text that does not parse or a type that is neither
    // offer nor answer.
    void setRemoteDescription(const Description& description);
    void addRemoteCandidate(const Candidate& candidate);
    State state() const;
    // The pair that ICE chose, once connected; false before.
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);
    // "address:port" of this side's and the peer's end of the chosen pair.
    std::optional<std::string> localAddress();
    std::optional<std::string> remoteAddress();

    // Handlers run on the layer's handler thread, one at a time, in the order of the events,
    // never with a lock of the layer held.
    void onStateChange(std::function<void(State)> handler);
    void onGatheringStateChange(std::function<void(GatheringState)> handler);
    void onSignalingStateChange(std::function<void(SignalingState)> handler);
    void onLocalDescription(std::function<void(Description)> handler);
    void onLocalCandidate(std::function<void(Candidate)> handler);
    // A channel that the peer opened; it reports its open (perhaps already past) after this
    // handler has returned.
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
    // Once this returns no handler of the connection runs, nor starts; a handler running on
    // another thread is waited for. The channels keep their own handlers.
    void detach();

  private:
    void Teardown();

    std::shared_ptr<PeerState> pPeer;
    std::shared_ptr<PipelineAlive> pipelineAlive;
    GstElement* pPipeline = nullptr;
    GstElement* pWebrtc = nullptr;
    std::vector<unsigned long> vecSignal;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);

}  // namespace rtc

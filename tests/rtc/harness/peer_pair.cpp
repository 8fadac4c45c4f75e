/*
 * Links a peer connection in this process with a peer process in the second namespace.
 * Descriptions and candidates made locally go to the process as JSON messages, and those it sends
 * back are applied to the local connection. Callbacks record progress in shared state, on which
 * Open() waits. When the local side offers, Open() also creates the channel, and that starts the
 * negotiation.
 */
#include "peer_pair.h"

PeerPair::PeerPair(const NamespacePair& ns, const std::string& program, bool bLocalOffers,
                   const std::string& label, const std::vector<std::string>& modeArgs)
    : bLocalOffers(bLocalOffers), strLabel(label) {
    {
        // The peer's ICE agent, sockets and threads are made by this thread meanwhile, so they
        // live in the first namespace.
        InNamespace in(ns.Fd(0));
        local = std::make_shared<rtc::PeerConnection>(rtc::Configuration{});
    }
    // With local offers and the mode arguments --tunnel 4000, the process gets --answer --tunnel
    // 4000; otherwise --offer and the label precede the mode arguments.
    std::vector<std::string> args{program};
    if (bLocalOffers) {
        args.push_back("--answer");
    } else {
        args.insert(args.end(), {"--offer", label});
    }
    args.insert(args.end(), modeArgs.begin(), modeArgs.end());
    // The handler holds the connection weakly, so it neither extends its life nor acts on a
    // message that arrives after it is gone.
    std::weak_ptr<rtc::PeerConnection> weak = local;
    remote = std::make_unique<PeerProcess>(ns.Exec(1), args, [this, weak](const Json& message) {
        auto peer = weak.lock();
        if (!peer) return;
        const std::string type = message["type"].ToString();
        if (type == "offer" || type == "answer") {
            peer->setRemoteDescription({message["description"].ToString(), type});
        } else if (type == "candidate") {
            seen.Change([](Seen& s) { ++s.candidatesReceived; });
            peer->addRemoteCandidate({message["candidate"].ToString(), message["mid"].ToString()});
        }
    });
    local->onLocalDescription([this](rtc::Description description) {
        seen.Change([&](Seen& s) { s.sentTypes.push_back(description.typeString()); });
        Json message;
        message.AddObject("type", Json(description.typeString()));
        message.AddObject("description", Json(std::string(description)));
        remote->Send(message);
    });
    local->onLocalCandidate([this](rtc::Candidate candidate) {
        seen.Change([](Seen& s) { ++s.candidatesSent; });
        Json message;
        message.AddObject("type", Json("candidate"));
        message.AddObject("candidate", Json(candidate.candidate()));
        message.AddObject("mid", Json(candidate.mid()));
        remote->Send(message);
    });
    local->onStateChange([this](rtc::PeerConnection::State state) {
        seen.Change([&](Seen& s) { s.state = state; });
    });
    local->onDataChannel([this](std::shared_ptr<rtc::DataChannel> handed) { Watch(handed); });
}

PeerPair::~PeerPair() {
    // The handlers reach this object: none may run once it goes.
    if (local) local->detach();
    std::shared_ptr<rtc::DataChannel> made;
    seen.Change([&](Seen&) { made = channel; });
    if (made) made->detach();
    // The local handlers send through the process, so it goes only once they are detached.
    remote.reset();
}

void PeerPair::Watch(const std::shared_ptr<rtc::DataChannel>& made) {
    made->onOpen([this] { seen.Change([](Seen& s) { ++s.opened; }); });
    made->onClosed([this] { seen.Change([](Seen& s) { ++s.closed; }); });
    seen.Change([&](Seen&) { channel = made; });
}

bool PeerPair::Open(std::chrono::milliseconds bound) {
    if (bLocalOffers) Watch(local->createDataChannel(strLabel));
    const bool bOpen = seen.WaitFor([](const Seen& s) { return s.opened > 0; }, bound);
    // Each wait has the whole bound, so Open(20s) can take nearly 40 s before it fails; without a
    // local opening the second wait is skipped.
    return bOpen && remote->WaitForEvent("open", bound);
}

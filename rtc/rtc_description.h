#pragma once
// A session description and an ICE candidate as the signalling messages carry them.

#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

class Description {
  public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };

    // `typeString` is "offer", "answer", "pranswer" or "rollback"; anything else is Unspec,
    // which the peer connection refuses.
    Description(std::string sdp, const std::string& typeString);
    Description(std::string sdp, Type type);

    Type type() const { return eType; }
    std::string typeString() const;
    // The SDP text.
    operator std::string() const { return strSdp; }

  private:
    std::string strSdp;
    Type eType;
};

class Candidate {
  public:
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };

    // `candidate` is an SDP candidate attribute, with or without a leading "a=".
    Candidate(std::string candidate, std::string mid);

    // "candidate:..." without the "a=".
    std::string candidate() const { return strCandidate; }
    std::string mid() const { return strMid; }
    Type type() const { return eType; }
    std::optional<std::string> address() const { return optAddress; }
    std::optional<uint16_t> port() const { return optPort; }
    operator std::string() const { return strCandidate; }

  private:
    std::string strCandidate;
    std::string strMid;
    Type eType = Type::Unknown;
    std::optional<std::string> optAddress;
    std::optional<uint16_t> optPort;
};

}  // namespace rtc

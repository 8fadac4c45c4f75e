/*
 * Turns the type of a session description and the text of an ICE candidate into typed values. The
 * SDP itself is stored unparsed, while a candidate is normalised and split once in its
 * constructor, so that the header's getters only copy what was found there. Text that does not fit
 * raises nothing: the field concerned keeps its Unspec, Unknown or empty value.
 */
#include "rtc_description.h"

#include <charconv>
#include <sstream>
#include <utility>
#include <vector>

namespace rtc {

namespace {

Description::Type TypeFromString(const std::string& text) {
    if (text == "offer") return Description::Type::Offer;
    if (text == "answer") return Description::Type::Answer;
    if (text == "pranswer") return Description::Type::Pranswer;
    if (text == "rollback") return Description::Type::Rollback;
    return Description::Type::Unspec;
}

}  // namespace

Description::Description(std::string sdp, const std::string& typeString)
    : strSdp(std::move(sdp)), eType(TypeFromString(typeString)) {}

Description::Description(std::string sdp, Type type) : strSdp(std::move(sdp)), eType(type) {}

std::string Description::typeString() const {
    switch (eType) {
        case Type::Offer:
            return "offer";
        case Type::Answer:
            return "answer";
        case Type::Pranswer:
            return "pranswer";
        case Type::Rollback:
            return "rollback";
        case Type::Unspec:
            break;
    }
    return "unspec";
}

Candidate::Candidate(std::string candidate, std::string mid) : strMid(std::move(mid)) {
    if (candidate.rfind("a=", 0) == 0) candidate.erase(0, 2);
    while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n')) {
        candidate.pop_back();
    }
    strCandidate = std::move(candidate);
    // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>"
    std::istringstream fields(strCandidate);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    // A line that fails this test keeps its text and mid but stays Unknown, without address or
    // port. The indexes below rely on the eight fields.
    if (parts.size() < 8 || parts[0].rfind("candidate:", 0) != 0 || parts[6] != "typ") return;
    optAddress = parts[4];
    unsigned port = 0;
    const char* end = parts[5].data() + parts[5].size();
    auto [next, error] = std::from_chars(parts[5].data(), end, port);
    // The whole field must be a number: "5000" gives 5000, while "50x" and "70000" leave the port
    // empty.
    if (error == std::errc() && next == end && port <= 65535) optPort = uint16_t(port);
    const std::string& type = parts[7];
    if (type == "host") eType = Type::Host;
    if (type == "srflx") eType = Type::ServerReflexive;
    if (type == "prflx") eType = Type::PeerReflexive;
    if (type == "relay") eType = Type::Relayed;
}

}  // namespace rtc

#pragma once
// The plain settings of a peer connection that the tunnel program fills: its ICE servers,
// each parsed from a "stun:" or "turn:" address.

#include <cstdint>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // Parses "stun:host[:port]", "stuns:...", "turn:[user:password@]host[:port][?transport=udp|
    // tcp]" and "turns:..." (an IPv6 host in brackets); user and password may be
    // percent-encoded. Anything else raises std::invalid_argument, whose text never holds the
    // credentials.
    explicit IceServer(const std::string& url);

    // The address without credentials, for the log.
    std::string Describe() const;
    // "host:port" of a URI authority, an IPv6 host in brackets.
    std::string Authority() const;

    std::string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    // "stuns:" or "turns:": the server is reached over TLS.
    bool secure = false;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;
};

struct Configuration {
    std::vector<IceServer> iceServers;
};

}  // namespace rtc

/*
 * Turns the text of a STUN or TURN server address into the fields of an IceServer, and builds text
 * back from those fields without the credentials. The constructor eats the address from the
 * outside in: scheme, then query, then credentials, then host and port, each step leaving a
 * shorter remainder for the next. Whatever does not fit goes to Refuse, which throws, so a
 * constructed object has a host and a port in range. Describe builds on Authority.
 */
#include "rtc_configuration.h"

#include <cstdlib>
#include <stdexcept>

#include "base/log.h"

namespace rtc {

namespace {

// Errors name the scheme and host at most: the address may carry a TURN password.
[[noreturn]] void Refuse(const std::string& why) {
    // Each call passes a fixed text, so no piece of the address reaches the log or the exception
    // from here.
    LogPrintf("Throw %s\n", why.c_str());
    throw std::invalid_argument(why);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" without two hex digits behind it is kept as it stands rather than refused: "a%40b" gives
// "a@b", while "50%" and "%zz" come out unchanged.
std::string PercentDecode(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

uint16_t ParsePort(const std::string& text) {
    // At most five digits keep strtol far from overflow, and the digit test shuts out signs and
    // spaces that strtol would accept. "65536" passes here and fails the range test below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        Refuse("ICE server port is not a number");
    }
    long port = std::strtol(text.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) Refuse("ICE server port out of range");
    return static_cast<uint16_t>(port);
}

}  // namespace

IceServer::IceServer(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos) Refuse("ICE server address without a scheme");
    const std::string scheme = url.substr(0, colon);
    if (scheme == "stun" || scheme == "stuns") {
        type = Type::Stun;
    } else if (scheme == "turn" || scheme == "turns") {
        type = Type::Turn;
    } else {
        Refuse("ICE server scheme is neither stun nor turn");
    }
    secure = scheme.back() == 's';
    // The scheme's default port, replaced further down when the address names one.
    port = secure ? 5349 : 3478;
    if (secure && type == Type::Turn) relayType = RelayType::TurnTls;

    std::string rest = url.substr(colon + 1);
    if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
    std::string query;
    // The query comes off first, so that the searches for "@" and ":" below see only credentials,
    // host and port.
    if (size_t mark = rest.find('?'); mark != std::string::npos) {
        query = rest.substr(mark + 1);
        rest.erase(mark);
    }
    // The last "@" ends the credentials: a password may hold "@" only percent-encoded, but a
    // raw one must still not end up in the host.
    if (size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest.erase(0, at + 1);
        if (type != Type::Turn) Refuse("credentials in a STUN server address");
        // The first ":" parts user from password, before decoding, so "a%3Ab:c" gives user "a:b"
        // and password "c". Without a ":" the whole text is the user and the password stays empty.
        const size_t split = credentials.find(':');
        username = PercentDecode(credentials.substr(0, split));
        if (split != std::string::npos) password = PercentDecode(credentials.substr(split + 1));
    }
    std::string portText;
    // Brackets keep the colons of an IPv6 host apart from the port's: "[::1]:3479" gives host
    // "::1" and port text "3479".
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) Refuse("ICE server IPv6 host without \"]\"");
        hostname = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') Refuse("ICE server address has text after the host");
            portText = after.substr(1);
        }
    } else {
        const size_t split = rest.rfind(':');
        hostname = rest.substr(0, split);
        if (split != std::string::npos) portText = rest.substr(split + 1);
    }
    if (hostname.empty()) Refuse("ICE server address without a host");
    if (hostname.find_first_of("/ @") != std::string::npos) Refuse("ICE server host is not valid");
    // A trailing ":" with nothing behind it also goes to ParsePort, which refuses the empty text,
    // instead of quietly taking the default port.
    if (!portText.empty() || (rest.size() && rest.back() == ':')) port = ParsePort(portText);

    if (!query.empty()) {
        // Only plain "turn:" may choose a transport; "turns:" has already settled on TLS above.
        if (type != Type::Turn || secure) Refuse("ICE server address has an unknown option");
        if (query == "transport=udp") {
            relayType = RelayType::TurnUdp;
        } else if (query == "transport=tcp") {
            relayType = RelayType::TurnTcp;
        } else {
            Refuse("ICE server transport is neither udp nor tcp");
        }
    }
}

// A colon in the stored host can mark IPv6 because the constructor drops the brackets; they return
// here so the port stays separable.
std::string IceServer::Authority() const {
    // Appended piece by piece: GCC 12's -O3 takes a chain of concatenations here for an
    // overlapping copy.
    const bool bracketed = hostname.find(':') != std::string::npos;
    std::string text;
    if (bracketed) text.push_back('[');
    text.append(hostname);
    if (bracketed) text.push_back(']');
    text.push_back(':');
    text.append(std::to_string(port));
    return text;
}

std::string IceServer::Describe() const {
    std::string text = type == Type::Stun ? "stun" : "turn";
    text.append(secure ? "s:" : ":");
    text.append(Authority());
    // UDP is what a "turn:" address without a query means, so only TCP has to be spelled out.
    if (type == Type::Turn && relayType == RelayType::TurnTcp) text.append("?transport=tcp");
    return text;
}

}  // namespace rtc

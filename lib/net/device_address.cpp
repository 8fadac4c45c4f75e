/*
 * Checks by form alone whether a host, id or port may be put into a URL; nothing is resolved or
 * contacted. Host names and ids pass a length limit and an ASCII character test, while bracketed
 * addresses are left to inet_pton.
 */
#include "net/device_address.h"

#include <arpa/inet.h>

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxNavixId = 63;
constexpr int kMaxPort = 65535;

// ASCII ranges rather than isalnum, which a locale may widen.
bool Is_Letter_Or_Digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool Is_Host_Name(const std::string& address) {
    if (address.empty() || address.size() > kMaxHostName) return false;
    for (char c : address) {
        if (!Is_Letter_Or_Digit(c) && c != '.' && c != '-') return false;
    }
    return true;
}

}  // namespace

bool Is_Plain_Host(const std::string& address) {
    // "[::1]" has "::1" parsed as IPv6. "[]" is too short for this branch and fails the host name
    // test at its bracket.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        const std::string inside = address.substr(1, address.size() - 2);
        in6_addr parsed;
        return inet_pton(AF_INET6, inside.c_str(), &parsed) == 1;
    }
    return Is_Host_Name(address);
}

bool IsValidNavixId(const std::string& navix) {
    if (navix.empty() || navix.size() > kMaxNavixId) return false;
    for (char c : navix) {
        if (!Is_Letter_Or_Digit(c) && c != '-') return false;
    }
    return true;
}

bool Is_Port(int port) {
    return port >= 1 && port <= kMaxPort;
}

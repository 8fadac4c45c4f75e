#include "navix/local_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <memory>
#include <random>

namespace {

struct FreeIfAddrs {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::string Dotted(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = "";
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "";
    return text;
}

}  // namespace

std::vector<LocalInterface> ListLocalInterfaces() {
    std::vector<LocalInterface> interfaces;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return interfaces;
    std::unique_ptr<ifaddrs, FreeIfAddrs> list(raw);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) {
            continue;
        }
        interfaces.push_back({entry->ifa_name ? entry->ifa_name : "", Dotted(entry->ifa_addr),
                              Dotted(entry->ifa_netmask)});
    }
    return interfaces;
}

int DrawUniform(int low, int high) {
    std::random_device source;
    return std::uniform_int_distribution<int>(low, high)(source);
}

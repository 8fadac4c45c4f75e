#include "socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

void SetTimeouts(int fd, int timeoutMs) {
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

int ConnectLoopback(int port, int timeoutMs, int receiveBuffer) {
    AutoFD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SetTimeouts(fd.fd, timeoutMs);
    if (receiveBuffer > 0) {
        setsockopt(fd.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    if (connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
    return fd.Release();
}

int ListenLoopback(int& port) {
    AutoFD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd.fd, 256) != 0 ||
        getsockname(fd.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listening on the loopback address failed");
    }
    port = ntohs(address.sin_port);
    return fd.Release();
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = send(fd, bytes, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

std::string ReadUpTo(int fd, size_t length) {
    std::string data(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, data.data() + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

std::string ReadToEnd(int fd, bool* timedOut) {
    std::string data;
    char buffer[65536];
    if (timedOut) *timedOut = false;
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && timedOut && (errno == EAGAIN || errno == EWOULDBLOCK)) *timedOut = true;
        if (n <= 0) return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

bool StaysSilent(int fd, int waitMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, waitMs) == 0;
}

void FillPattern(uint32_t seed, uint64_t offset, unsigned char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint64_t position = offset + i;
        uint64_t mixed = (position / 8 + 1) * 0x9E3779B97F4A7C15ULL ^ (uint64_t{seed} << 32);
        mixed ^= mixed >> 29;
        data[i] = static_cast<unsigned char>(mixed >> (8 * (position % 8)));
    }
}

std::vector<unsigned char> Pattern(uint32_t seed, size_t length) {
    std::vector<unsigned char> data(length);
    FillPattern(seed, 0, data.data(), length);
    return data;
}

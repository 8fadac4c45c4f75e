#include "loopback_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "socket_io.h"

LoopbackServer::LoopbackServer(Mode mode, int startDelayMs)
    : eMode(mode), iStartDelayMs(startDelayMs) {
    listenFd.fd = ListenLoopback(iPort);
    acceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        bStopping = true;
        for (int fd : vecOpen) shutdown(fd, SHUT_RDWR);
    }
    // Wakes the blocked accept.
    shutdown(listenFd.fd, SHUT_RDWR);
    acceptThread.join();
    for (std::thread& thread : vecThreads) thread.join();
}

size_t LoopbackServer::Accepted() {
    std::lock_guard<std::mutex> guard(mutex);
    return iAccepted;
}

std::vector<std::string> LoopbackServer::WaitEnded(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return vecEnded.size() >= count; });
    return vecEnded;
}

void LoopbackServer::AcceptLoop() {
    for (;;) {
        int fd = accept4(listenFd.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return;
        std::lock_guard<std::mutex> guard(mutex);
        if (bStopping) {
            close(fd);
            return;
        }
        ++iAccepted;
        vecOpen.push_back(fd);
        vecThreads.emplace_back([this, fd] { Serve(fd); });
    }
}

void LoopbackServer::Serve(int fd) {
    std::string received;
    std::vector<char> buffer(65536);
    bool ended = false;
    if (iStartDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(iStartDelayMs));
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        if (eMode == Mode::Echo) {
            if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) break;
        } else {
            received.append(buffer.data(), static_cast<size_t>(n));
        }
    }
    if (eMode == Mode::Echo) shutdown(fd, SHUT_WR);
    std::lock_guard<std::mutex> guard(mutex);
    vecOpen.erase(std::find(vecOpen.begin(), vecOpen.end(), fd));
    close(fd);
    if (ended) vecEnded.push_back(std::move(received));
    changed.notify_all();
}

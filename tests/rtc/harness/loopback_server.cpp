/*
 * One thread accepts loopback connections and gives each its own thread, which echoes the bytes
 * back or collects them until the sender's end. One mutex guards the hold flag, the stop flag, the
 * open sockets and the ended streams, and one condition variable announces both a release and an
 * ended connection. Destruction shuts the sockets down to wake blocked threads, then joins them.
 */
#include "loopback_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "socket_io.h"

LoopbackServer::LoopbackServer(Mode mode, bool held) : eMode(mode), bHeld(held) {
    listenFd.fd = ListenLoopback(iPort);
    acceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        bStopping = true;
        for (int fd : vecOpen) shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Wakes the blocked accept.
    shutdown(listenFd.fd, SHUT_RDWR);
    // The accept thread goes first: it alone appends to vecThreads, so the loop below walks a list
    // that no longer changes.
    acceptThread.join();
    for (std::thread& thread : vecThreads) thread.join();
}

size_t LoopbackServer::Accepted() {
    std::lock_guard<std::mutex> guard(mutex);
    return iAccepted;
}

void LoopbackServer::Release() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        bHeld = false;
    }
    changed.notify_all();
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
        // A connection accepted after the destructor swept vecOpen would miss its shutdown, and
        // the join could wait on its recv without end.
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
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !bHeld || bStopping; });
    }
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
    // Unlisted before the close, under one lock, so the destructor can't shut down a descriptor
    // number that has been reused.
    vecOpen.erase(std::find(vecOpen.begin(), vecOpen.end(), fd));
    close(fd);
    if (ended) vecEnded.push_back(std::move(received));
    changed.notify_all();
}

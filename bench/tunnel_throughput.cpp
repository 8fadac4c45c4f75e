// The tunnel core's own cost: bytes carried by a listening end and a forwarding end joined by a
// socket pair (no throttle), with 1 and with 8 sessions, against the same bytes copied over one
// plain loopback TCP connection in the same run. Figures: MiB/s, and CPU milliseconds per MiB
// of both ends (for the tunnel, the event-loop thread that runs both ends; for plain TCP, the
// sending and the receiving thread), and the ratios.
// Usage: bench_tunnel_throughput [--smoke] [--size-mib N]
// The process log (a line per packet, as the tunnel program writes it) goes to /dev/null.

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "process_status.h"
#include "socket_io.h"
#include "tunnel_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Accepts `connections` connections and reads each to its end on a thread of its own, adding
// up the bytes and the CPU time of those threads.
class CountingSink {
  public:
    explicit CountingSink(int connections) : iConnections(connections) {
        listenFd.fd = ListenLoopback(iPort);
        acceptThread = std::thread([this] {
            std::vector<std::thread> readers;
            for (int i = 0; i < iConnections; ++i) {
                int fd = accept4(listenFd.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                readers.emplace_back([this, fd] {
                    const double start = ThreadCpuMs();
                    std::vector<char> buffer(1 << 18);
                    ssize_t n;
                    while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) iBytes += n;
                    close(fd);
                    dCpuMs = dCpuMs + (ThreadCpuMs() - start);
                });
            }
            for (std::thread& reader : readers) reader.join();
        });
    }
    ~CountingSink() {
        shutdown(listenFd.fd, SHUT_RDWR);
        if (acceptThread.joinable()) acceptThread.join();
    }
    int Port() const { return iPort; }
    // Waits until every connection has been read to its end.
    void Wait() { acceptThread.join(); }
    long long Bytes() const { return iBytes; }
    double CpuMs() const { return dCpuMs; }

  private:
    int iConnections;
    int iPort = 0;
    AutoFD listenFd;
    std::atomic<long long> iBytes{0};
    std::atomic<double> dCpuMs{0};
    std::thread acceptThread;
};

// Writes `bytes` to 127.0.0.1:port and closes; returns the thread's CPU milliseconds.
double SendAll(int port, size_t bytes) {
    const double start = ThreadCpuMs();
    AutoFD fd(ConnectLoopback(port, 120000));
    std::vector<unsigned char> chunk(1 << 18);
    FillPattern(5, 0, chunk.data(), chunk.size());
    for (size_t sent = 0; sent < bytes;) {
        const size_t length = std::min(chunk.size(), bytes - sent);
        if (!WriteAll(fd.fd, chunk.data(), length)) throw std::runtime_error("send failed");
        sent += length;
    }
    shutdown(fd.fd, SHUT_WR);
    // The tunnel frees the local connection once everything has gone; wait for that.
    char byte;
    while (recv(fd.fd, &byte, 1, 0) > 0) {
    }
    return ThreadCpuMs() - start;
}

struct Result {
    double dSeconds = 0;
    double dEndsCpuMs = 0;   // the tunnel's loop thread, or plain TCP's two ends
    double dOuterCpuMs = 0;  // clients and sink (tunnel) or nothing (plain)
};

Result Plain(size_t bytes) {
    CountingSink sink(1);
    const auto start = Clock::now();
    const double senderMs = SendAll(sink.Port(), bytes);
    sink.Wait();
    Result result;
    result.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink.Bytes() != static_cast<long long>(bytes)) throw std::runtime_error("bytes lost");
    result.dEndsCpuMs = senderMs + sink.CpuMs();
    return result;
}

Result Tunnel(size_t bytes, int sessions) {
    CountingSink sink(sessions);
    HarnessOptions options;
    options.destinationPort = sink.Port();
    TunnelHarness harness(options);
    auto loopCpu = [&] { return GetOnLoop<double>(harness.Client(), ThreadCpuMs); };
    const double loopStart = loopCpu();
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<double> clientsMs{0};
    for (int i = 0; i < sessions; ++i) {
        const size_t share = bytes / sessions + (i == 0 ? bytes % sessions : 0);
        clients.emplace_back(
            [&, share] { clientsMs = clientsMs + SendAll(harness.LocalPort(), share); });
    }
    for (std::thread& client : clients) client.join();
    sink.Wait();
    Result result;
    result.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.dEndsCpuMs = loopCpu() - loopStart;
    if (sink.Bytes() != static_cast<long long>(bytes)) throw std::runtime_error("bytes lost");
    result.dOuterCpuMs = clientsMs + sink.CpuMs();
    return result;
}

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s [--smoke] [--size-mib N]\n"
            "  carries N MiB (default 100) through two tunnel ends and over plain loopback TCP\n",
            program);
}

}  // namespace

int main(int argc, char** argv) {
    int sizeMiB = 100;
    const int code = ReadBenchArgs(
        argc, argv, {{"--size-mib", &sizeMiB}}, [&] { sizeMiB = 4; }, Usage);
    if (code >= 0) return code;
    if (sizeMiB <= 0) {
        Usage(stderr, argv[0]);
        return 2;
    }
    return RunBench([&] {
        const size_t bytes = static_cast<size_t>(sizeMiB) << 20;
        const double mib = sizeMiB;
        QuietLog quiet;
        const Result plain = Plain(bytes);
        const Result one = Tunnel(bytes, 1);
        const Result eight = Tunnel(bytes, 8);
        quiet.Restore();
        printf("%d MiB, one direction, to a sink on 127.0.0.1\n", sizeMiB);
        printf("%-22s %10s %16s %18s\n", "path", "MiB/s", "ends CPU ms/MiB", "clients+sink ms/MiB");
        printf("%-22s %10.1f %16.2f %18s\n", "plain TCP", mib / plain.dSeconds,
               plain.dEndsCpuMs / mib, "-");
        for (const auto& [name, result] :
             {std::pair<const char*, const Result&>{"tunnel, 1 session", one},
              std::pair<const char*, const Result&>{"tunnel, 8 sessions", eight}}) {
            printf("%-22s %10.1f %16.2f %18.2f\n", name, mib / result.dSeconds,
                   result.dEndsCpuMs / mib, result.dOuterCpuMs / mib);
        }
        for (const auto& [name, result] :
             {std::pair<const char*, const Result&>{"1 session", one},
              std::pair<const char*, const Result&>{"8 sessions", eight}}) {
            printf("ratio tunnel/plain, %s: speed %.2f, ends CPU %.2f\n", name,
                   plain.dSeconds / result.dSeconds, result.dEndsCpuMs / plain.dEndsCpuMs);
        }
        printf("goal: at most 6.5 ends CPU ms/MiB for the tunnel (reported, not judged)\n");
        return 0;
    });
}

// The tunnel program end to end: velmira_rtc in one network namespace, started as its parent
// starts it, carries one TCP connection to the device's side in the other namespace (the far
// end forwarding to a sink there), against plain TCP over the same veth in the same run.
// Figures: MiB/s (first to last byte at the sink), CPU milliseconds per MiB of velmira_rtc and
// of the far end (their start and link left out), peak resident memory of velmira_rtc, the
// ratio to TCP, the connect time (process start to SIGUSR1), and the mean of 100 small round
// trips through the tunnel to an echo server behind the far end.
//
// The far end is the layer peer's forwarding tunnel end (the tests' "layer_peer --tunnel"), and
// for comparison the tests' aiortc device peer (--tunnel). The program runs with its own pause
// of 524,288 bytes buffered (low mark 0); "velmira_rtc_wide", a build of the program for this
// benchmark only (never installed), pauses at 4 MiB and resumes at 1 MiB, so that the run shows
// what the program's setting costs.
//
// Usage: bench_velmira_rtc_tunnel [--smoke] [--size-mib N]. Needs root (namespaces); without it
// the run is skipped with a message. Without python3-aiortc the aiortc figures say so instead.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/autofd.h"
#include "bench_args.h"
#include "loopback_server.h"
#include "net_namespaces.h"
#include "peak_memory.h"
#include "peer_process.h"
#include "socket_io.h"
#include "temp_dir.h"
#include "tunnel_device_side.h"
#include "tunnel_program.h"

namespace {

using namespace std::chrono_literals;

constexpr char kAddressA[] = "198.18.55.1";
constexpr char kAddressB[] = "198.18.55.2";
constexpr int kLocalPort = 18055;
constexpr int kSinkPort = 5301;
constexpr int kTcpPort = 5302;

Json Need(PeerProcess& peer, const std::string& event, std::chrono::milliseconds bound) {
    Json found = peer.WaitForEvent(event, bound);
    if (!found) throw std::runtime_error("no \"" + event + "\" from a peer within the bound");
    return found;
}

double Number(const Json& value) {
    return value.GetType() == Json::Double ? value.ToDouble() : double(value.ToInt64());
}

// User and system CPU seconds of a live process of ours.
double CpuSeconds(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The fields after the command name, which may hold blanks, start past its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Figures {
    double dMiBps = 0;
    double dProgramCpuMsPerMiB = 0;
    double dFarEndCpuMsPerMiB = -1;
    long iProgramPeakKiB = 0;
    double dConnectMs = 0;
};

std::string Start(const DeviceSide& device) {
    return device.StartInfo(std::to_string(kLocalPort));
}

double ConnectMs(const TunnelProgram& program) {
    return std::chrono::duration<double, std::milli>(*program.SignalDelay()).count();
}

// `bytes` from a source in the first namespace through the program to a sink behind the far
// end.
Figures TunnelRun(const NamespacePair& ns, const std::string& program, DeviceSide::FarEnd farEnd,
                  long bytes, const std::string& webRoot) {
    const std::string size = std::to_string(bytes);
    PeerProcess sink(ns.Exec(1), {LAYER_PEER_PATH, "--tcp-sink", std::to_string(kSinkPort), size},
                     {});
    Need(sink, "listening", 30s);
    DeviceSide device(ns, farEnd, webRoot, LAYER_PEER_PATH, {}, kSinkPort);
    TunnelProgram tunnel(program, Start(device), ns.Fd(0));
    if (!tunnel.WaitForSignal(90s)) throw std::runtime_error("no SIGUSR1:\n" + tunnel.Log());
    const double programBefore = CpuSeconds(tunnel.Pid());
    const double farEndBefore = CpuSeconds(device.FarEndPid());
    PeerProcess source(
        ns.Exec(0),
        {LAYER_PEER_PATH, "--tcp-source", "127.0.0.1", std::to_string(kLocalPort), size}, {});
    const Json done = Need(sink, "done", 900s);
    if (done["mismatch_at"].ToInt64() != -1) throw std::runtime_error("the bytes arrived altered");
    Need(source, "done", 60s);
    const double mib = double(bytes) / (1 << 20);
    Figures figures;
    figures.dMiBps = mib / Number(done["seconds"]);
    figures.dProgramCpuMsPerMiB = (CpuSeconds(tunnel.Pid()) - programBefore) * 1000 / mib;
    if (device.FarEndPid() > 0) {
        figures.dFarEndCpuMsPerMiB = (CpuSeconds(device.FarEndPid()) - farEndBefore) * 1000 / mib;
    }
    figures.iProgramPeakKiB = PeakMemoryKiBOf(tunnel.Pid());
    figures.dConnectMs = ConnectMs(tunnel);
    return figures;
}

struct TcpFigures {
    double dMiBps = 0;
    double dSourceCpuMsPerMiB = 0;
    double dSinkCpuMsPerMiB = 0;
};

TcpFigures TcpRun(const NamespacePair& ns, long bytes) {
    const std::string size = std::to_string(bytes);
    PeerProcess sink(ns.Exec(1), {LAYER_PEER_PATH, "--tcp-sink", std::to_string(kTcpPort), size},
                     {});
    Need(sink, "listening", 30s);
    PeerProcess source(ns.Exec(0),
                       {LAYER_PEER_PATH, "--tcp-source", kAddressB, std::to_string(kTcpPort), size},
                       {});
    const Json done = Need(sink, "done", 600s);
    const Json sent = Need(source, "done", 60s);
    if (done["mismatch_at"].ToInt64() != -1) throw std::runtime_error("TCP bytes arrived altered");
    const double mib = double(bytes) / (1 << 20);
    return {mib / Number(done["seconds"]), Number(sent["cpu_s"]) * 1000 / mib,
            Number(done["cpu_s"]) * 1000 / mib};
}

// The mean of 100 small request-and-answer exchanges on one carried connection.
double RoundTripMs(const NamespacePair& ns, const std::string& webRoot) {
    std::unique_ptr<LoopbackServer> echo;
    {
        InNamespace in(ns.Fd(1));
        echo = std::make_unique<LoopbackServer>(LoopbackServer::Mode::Echo);
    }
    DeviceSide device(ns, DeviceSide::FarEnd::Layer, webRoot, LAYER_PEER_PATH, {}, echo->Port());
    TunnelProgram tunnel(VELMIRA_RTC_PATH, Start(device), ns.Fd(0));
    if (!tunnel.WaitForSignal(90s)) throw std::runtime_error("no SIGUSR1:\n" + tunnel.Log());
    InNamespace in(ns.Fd(0));
    AutoFD connection(ConnectLoopback(kLocalPort));
    const std::string request(64, 'r');
    auto exchange = [&] {
        if (!WriteAll(connection.fd, request.data(), request.size()) ||
            ReadUpTo(connection.fd, request.size()) != request) {
            throw std::runtime_error("the echo through the tunnel failed");
        }
    };
    for (int i = 0; i < 10; ++i) exchange();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) exchange();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
               .count() /
           100;
}

void PrintRun(const char* name, const Figures& f) {
    char farEnd[32] = "      -";
    if (f.dFarEndCpuMsPerMiB >= 0) snprintf(farEnd, sizeof farEnd, "%7.1f", f.dFarEndCpuMsPerMiB);
    printf(
        "%-36s %7.1f MiB/s  velmira_rtc %6.1f CPU ms/MiB, peak %6.1f MB  far end %s CPU ms/MiB"
        "  connect %5.0f ms\n",
        name, f.dMiBps, f.dProgramCpuMsPerMiB, double(f.iProgramPeakKiB) / 1024, farEnd,
        f.dConnectMs);
}

void Usage(FILE* out, const char* program) {
    fprintf(out, "usage: %s [--smoke] [--size-mib N]\n", program);
}

}  // namespace

int main(int argc, char** argv) {
    int iSizeMiB = 100;
    const int exit = ReadBenchArgs(
        argc, argv, {{"--size-mib", &iSizeMiB}}, [&] { iSizeMiB = 8; }, Usage);
    if (exit >= 0) return exit;
    return RunBench([&] {
        NamespacePair ns("tw-bvrt", kAddressA, kAddressB);
        if (!ns.Ready()) {
            printf("skipped: %s\n", ns.Why().c_str());
            return 0;
        }
        TempDir web;
        const long bytes = long(iSizeMiB) << 20;
        printf("%d MiB through velmira_rtc over one data channel, veth between two namespaces\n",
               iSizeMiB);
        const Figures tunnel =
            TunnelRun(ns, VELMIRA_RTC_PATH, DeviceSide::FarEnd::Layer, bytes, web.Path());
        PrintRun("layer far end, pause 524,288 / low 0", tunnel);
        const Figures wide =
            TunnelRun(ns, VELMIRA_RTC_WIDE_PATH, DeviceSide::FarEnd::Layer, bytes, web.Path());
        PrintRun("layer far end, pause 4 MiB / low 1 MiB", wide);
        const TcpFigures tcp = TcpRun(ns, bytes);
        printf(
            "plain TCP over the same veth          %7.1f MiB/s  source %5.1f, sink %5.1f CPU "
            "ms/MiB (tunnel at %.1f%% of it)\n",
            tcp.dMiBps, tcp.dSourceCpuMsPerMiB, tcp.dSinkCpuMsPerMiB,
            100.0 * tunnel.dMiBps / tcp.dMiBps);
        printf("the 524,288-byte pause runs at %.0f%% of the 4 MiB / 1 MiB setting's speed\n",
               100.0 * tunnel.dMiBps / wide.dMiBps);
        printf("mean of 100 small round trips through the tunnel %8.2f ms\n",
               RoundTripMs(ns, web.Path()));
        try {
            PrintRun(
                "aiortc far end, pause 524,288 / low 0",
                TunnelRun(ns, VELMIRA_RTC_PATH, DeviceSide::FarEnd::Aiortc, bytes, web.Path()));
        } catch (const std::exception& error) {
            // The figures above stand; python3-aiortc may be missing here.
            printf("the aiortc far end failed: %s\n", error.what());
        }
        printf(
            "goals: >= 30 MiB/s, velmira_rtc peak < 64 MB, connect < 1.5 s; trial build of the "
            "layer: 34-40 MiB/s layer to layer with 4 MiB / 1 MiB, connect 0.8-1.1 s, round trip "
            "about 1 ms\n");
        return 0;
    });
}

// One WebRTC data channel of the tunnel's layer between two network namespaces joined by a
// veth pair, against plain TCP over the same veth in the same run. Each side is a layer peer
// process of its own (the tests' "layer_peer"), so its CPU time and peak resident memory are
// its own. Figures: MiB/s (first to last byte at the receiver), CPU milliseconds per MiB of
// each process (its start and connection left out), peak resident memory of each, the connect
// time (process start to the channel open) and the mean of 100 small round trips.
//
// The sender sends messages of the largest size (65,536 bytes) gated on the channel's
// buffered amount: the tunnel's own setting pauses above 524,288 bytes and resumes on the low
// signal at 0; the comparison pauses above 4 MiB and resumes at 1 MiB.
//
// Against an independent peer (the tests' aiortc device peer), the layer peer offers as the
// tunnel's client does and both meet through the tests' signalling relay, in the same two
// namespaces: the layer sending (the tunnel's pause) and aiortc sinking, aiortc sending and the
// layer sinking, and round trips through aiortc's echo. Both check the bytes they receive.
//
// Usage: bench_rtc_channel [--smoke] [--size-mib N]. Needs root (namespaces); without it the
// run is skipped with a message. Without python3-aiortc the aiortc figures say so instead.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_args.h"
#include "net_namespaces.h"
#include "peer_process.h"
#include "python_peer.h"

namespace {

using namespace std::chrono_literals;

constexpr char kAddressA[] = "198.18.52.1";
constexpr char kAddressB[] = "198.18.52.2";

struct Figures {
    double dMiBps = 0;
    double dSenderCpuMsPerMiB = 0;
    double dReceiverCpuMsPerMiB = 0;
    long iSenderRssKiB = 0;
    long iReceiverRssKiB = 0;
    // Process start to the channel open, of the sender and the receiver; below 0: not measured.
    double dConnectMs[2] = {0, 0};
};

Json Need(PeerProcess& peer, const std::string& event, std::chrono::milliseconds bound) {
    Json found = peer.WaitForEvent(event, bound);
    if (!found) throw std::runtime_error("no \"" + event + "\" from a peer within the bound");
    return found;
}

double Number(const Json& value) {
    return value.GetType() == Json::Double ? value.ToDouble() : double(value.ToInt64());
}

Figures ChannelRun(const NamespacePair& ns, const std::string& sender, const std::string& receiver,
                   long bytes, size_t pause, size_t low) {
    const std::string size = std::to_string(bytes);
    std::vector<std::string> source{sender, "--offer", "tunnel-80",          "--source",
                                    size,   "--pause", std::to_string(pause)};
    if (low > 0) source.insert(source.end(), {"--low", std::to_string(low)});
    PeerProcessPair peers(ns.Exec(0), source, ns.Exec(1), {receiver, "--answer", "--sink", size});
    const Json openA = Need(*peers.offerer, "open", 60s);
    const Json openB = Need(*peers.answerer, "open", 60s);
    const Json sent = Need(*peers.offerer, "sent", 600s);
    const Json done = Need(*peers.answerer, "done", 600s);
    if (done["mismatch_at"].ToInt64() != -1) throw std::runtime_error("the bytes arrived altered");
    const double mib = double(bytes) / (1 << 20);
    Figures figures;
    figures.dMiBps = mib / Number(done["seconds"]);
    figures.dSenderCpuMsPerMiB = (Number(sent["cpu_s"]) - Number(openA["cpu_s"])) * 1000 / mib;
    figures.dReceiverCpuMsPerMiB = (Number(done["cpu_s"]) - Number(openB["cpu_s"])) * 1000 / mib;
    figures.iSenderRssKiB = sent["peak_rss_kib"].ToInt64();
    figures.iReceiverRssKiB = done["peak_rss_kib"].ToInt64();
    figures.dConnectMs[0] = Number(openA["ms"]);
    figures.dConnectMs[1] = Number(openB["ms"]);
    return figures;
}

double RoundTripMs(const NamespacePair& ns, const std::string& sender,
                   const std::string& receiver) {
    PeerProcessPair peers(ns.Exec(0), {sender, "--offer", "tunnel-80", "--ping", "100"}, ns.Exec(1),
                          {receiver, "--answer", "--echo"});
    return Number(Need(*peers.offerer, "pinged", 120s)["mean_ms"]);
}

double TcpMiBps(const NamespacePair& ns, const std::string& program, long bytes) {
    const std::string size = std::to_string(bytes);
    PeerProcess sink(ns.Exec(1), {program, "--tcp-sink", "5201", size}, {});
    Need(sink, "listening", 30s);
    PeerProcess source(ns.Exec(0), {program, "--tcp-source", kAddressB, "5201", size}, {});
    const Json done = Need(sink, "done", 600s);
    if (done["mismatch_at"].ToInt64() != -1) throw std::runtime_error("TCP bytes arrived altered");
    return double(bytes) / (1 << 20) / Number(done["seconds"]);
}

// The aiortc device peer's "figures" line: its bytes, seconds, CPU seconds, peak resident
// KiB and first byte not of the pattern.
struct PeerFigures {
    long iBytes = 0;
    double dSeconds = 0;
    double dCpu = 0;
    long iRssKiB = 0;
    long iMismatchAt = -1;
};

PeerFigures NeedFigures(PythonPeer& peer, const std::string& what) {
    const std::string line = peer.WaitFor("figures tunnel-80 " + what + " ", 600s);
    std::istringstream words(line.substr(line.find(what) + what.size()));
    PeerFigures figures;
    if (!(words >> figures.iBytes >> figures.dSeconds >> figures.dCpu >> figures.iRssKiB >>
          figures.iMismatchAt)) {
        throw std::runtime_error("the aiortc peer's figures cannot be read: " + line);
    }
    return figures;
}

// The signalling relay and the aiortc device peer in the second namespace, the peer connected
// to the relay as the device.
class AiortcDevice {
  public:
    AiortcDevice(const NamespacePair& ns, std::vector<std::string> args)
        : relay("rtc_signalling_relay.py", {"--bind", kAddressB, "--port", "0"}, ns.Name(1)),
          strUrl("ws://" + std::string(kAddressB) + ":" + std::to_string(relay.WaitForPort())) {
        args.insert(args.begin(), {"--signalling", strUrl + "/device"});
        peer = std::make_unique<PythonPeer>("rtc_device_peer.py", args, ns.Name(1));
        peer->WaitFor("signalling open", 30s);
    }
    // The layer peer's arguments to reach this device as the tunnel's client.
    std::vector<std::string> Client() const {
        return {LAYER_PEER_PATH, "--signalling", strUrl + "/signalling/55667788", "--offer",
                "tunnel-80"};
    }

    PythonPeer relay;
    std::string strUrl;
    std::unique_ptr<PythonPeer> peer;
};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

Figures LayerToAiortc(const NamespacePair& ns, long bytes) {
    const std::string size = std::to_string(bytes);
    AiortcDevice device(ns, {"--mode", "sink", "--expect-bytes", size});
    PeerProcess layer(ns.Exec(0), With(device.Client(), {"--source", size}), {});
    const Json open = Need(layer, "open", 60s);
    const PeerFigures deviceOpen = NeedFigures(*device.peer, "open");
    const Json sent = Need(layer, "sent", 600s);
    const PeerFigures received = NeedFigures(*device.peer, "received");
    if (received.iMismatchAt != -1) throw std::runtime_error("the bytes reached aiortc altered");
    const double mib = double(bytes) / (1 << 20);
    Figures figures;
    figures.dMiBps = mib / received.dSeconds;
    figures.dSenderCpuMsPerMiB = (Number(sent["cpu_s"]) - Number(open["cpu_s"])) * 1000 / mib;
    figures.dReceiverCpuMsPerMiB = (received.dCpu - deviceOpen.dCpu) * 1000 / mib;
    figures.iSenderRssKiB = sent["peak_rss_kib"].ToInt64();
    figures.iReceiverRssKiB = received.iRssKiB;
    figures.dConnectMs[0] = Number(open["ms"]);
    figures.dConnectMs[1] = -1;
    return figures;
}

Figures AiortcToLayer(const NamespacePair& ns, long bytes) {
    const std::string size = std::to_string(bytes);
    AiortcDevice device(ns, {"--mode", "sink", "--send-bytes", size});
    PeerProcess layer(ns.Exec(0), With(device.Client(), {"--sink", size}), {});
    const Json open = Need(layer, "open", 60s);
    const PeerFigures deviceOpen = NeedFigures(*device.peer, "open");
    const Json done = Need(layer, "done", 600s);
    const PeerFigures sent = NeedFigures(*device.peer, "sent");
    if (done["mismatch_at"].ToInt64() != -1)
        throw std::runtime_error("aiortc's bytes arrived altered");
    const double mib = double(bytes) / (1 << 20);
    Figures figures;
    figures.dMiBps = mib / Number(done["seconds"]);
    figures.dSenderCpuMsPerMiB = (sent.dCpu - deviceOpen.dCpu) * 1000 / mib;
    figures.dReceiverCpuMsPerMiB = (Number(done["cpu_s"]) - Number(open["cpu_s"])) * 1000 / mib;
    figures.iSenderRssKiB = sent.iRssKiB;
    figures.iReceiverRssKiB = done["peak_rss_kib"].ToInt64();
    figures.dConnectMs[0] = -1;
    figures.dConnectMs[1] = Number(open["ms"]);
    return figures;
}

double AiortcRoundTripMs(const NamespacePair& ns) {
    AiortcDevice device(ns, {"--mode", "echo"});
    PeerProcess layer(ns.Exec(0), With(device.Client(), {"--ping", "100"}), {});
    return Number(Need(layer, "pinged", 120s)["mean_ms"]);
}

std::string Connect(double ms) {
    char text[32];
    if (ms < 0) return "    -";
    snprintf(text, sizeof text, "%5.0f", ms);
    return text;
}

void PrintRun(const char* name, const Figures& f) {
    printf(
        "%-34s %8.1f MiB/s  sender %6.1f CPU ms/MiB %6.1f MB  receiver %6.1f CPU ms/MiB %6.1f MB"
        "  connect %s / %s ms\n",
        name, f.dMiBps, f.dSenderCpuMsPerMiB, double(f.iSenderRssKiB) / 1024,
        f.dReceiverCpuMsPerMiB, double(f.iReceiverRssKiB) / 1024, Connect(f.dConnectMs[0]).c_str(),
        Connect(f.dConnectMs[1]).c_str());
}

void AiortcRuns(const NamespacePair& ns, long bytes) {
    try {
        PrintRun("layer to aiortc (pause 524,288)", LayerToAiortc(ns, bytes));
        PrintRun("aiortc to layer", AiortcToLayer(ns, bytes));
        printf("mean of 100 round trips via aiortc %8.2f ms\n", AiortcRoundTripMs(ns));
    } catch (const std::exception& error) {
        // The layer's own figures above stand; python3-aiortc may be missing here.
        printf("layer against aiortc failed: %s\n", error.what());
    }
    printf(
        "trial build, layer and aiortc: about 15 MiB/s sending, 10.5 MiB/s receiving (aiortc "
        "is the limit), connect 0.5-0.7 s\n");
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
        NamespacePair ns("tw-bench", kAddressA, kAddressB);
        if (!ns.Ready()) {
            printf("skipped: %s\n", ns.Why().c_str());
            return 0;
        }
        const long bytes = long(iSizeMiB) << 20;
        printf(
            "%d MiB one way over one data channel, 65,536-byte messages, veth between two "
            "namespaces\n",
            iSizeMiB);
        const Figures tunnel = ChannelRun(ns, LAYER_PEER_PATH, LAYER_PEER_PATH, bytes, 524288, 0);
        PrintRun("pause 524,288 / low 0 (the tunnel)", tunnel);
        const Figures wide =
            ChannelRun(ns, LAYER_PEER_PATH, LAYER_PEER_PATH, bytes, 4 << 20, 1 << 20);
        PrintRun("pause 4 MiB / low 1 MiB", wide);
        const double rtt = RoundTripMs(ns, LAYER_PEER_PATH, LAYER_PEER_PATH);
        const double tcp = TcpMiBps(ns, LAYER_PEER_PATH, bytes);
        printf("mean of 100 small round trips      %8.2f ms\n", rtt);
        printf("plain TCP over the same veth       %8.1f MiB/s (channel at %.1f%% of it)\n", tcp,
               100.0 * tunnel.dMiBps / tcp);
        printf("the 524,288-byte pause runs at %.0f%% of the 4 MiB / 1 MiB setting's speed\n",
               100.0 * tunnel.dMiBps / wide.dMiBps);
        printf(
            "trial build, layer to layer: 34-40 MiB/s with 4 MiB / 1 MiB (goal >= 30), about "
            "65 CPU ms/MiB sending, 31-35 MB each side (goal < 64), connect 0.8-1.1 s, round "
            "trip about 1 ms; TCP over the veth about 1,900 MiB/s\n");
        AiortcRuns(ns, bytes);
        return 0;
    });
}

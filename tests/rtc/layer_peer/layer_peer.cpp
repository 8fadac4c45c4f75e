// One layer peer as a process of its own, so that tests and benchmarks can run it inside a
// network namespace (`ip netns exec`) and measure it apart. It speaks the tunnel's signalling
// messages as JSON lines: what it prints on standard output goes to the other peer, and what
// comes in on standard input is applied. Its events are JSON lines with an "event" key. With
// --signalling the same messages travel over a WebSocket instead, as the tunnel's own do (the
// tests' signalling relay), and standard input carries only commands.
//
//   layer_peer (--offer LABEL | --answer) MODE [--pause BYTES] [--low BYTES]
//              [--max-message-size N|drop] [--signalling URL]
//   MODE: --echo | --sink BYTES | --source BYTES (what comes back is checked) | --ping COUNT
//         | --tunnel PORT (answering side only: the far end of a port forward on each channel
//           labelled "tunnel-PORT", carrying its sessions to 127.0.0.1:PORT here; other
//           channels are echoed)
//   layer_peer --tcp-sink PORT BYTES | --tcp-source ADDRESS PORT BYTES
//
// Input commands: {"command": "close"} closes the channel, {"command": "close tunnel"} the
// channels of the far ends (--tunnel), {"command": "quit"} (or the end of input) ends the peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.h"
#include "byte_pattern.h"
#include "rtc_peer_connection.h"
#include "rtc_websocket.h"
#include "tunnel_far_end.h"
#include "velmira_rtc_client.h"

namespace {

using Clock = std::chrono::steady_clock;
// Zero point of the "ms" value in the events. It is initialised before main() runs, so the option
// parsing and the connection set-up are included.
const Clock::time_point g_start = Clock::now();

double SecondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// User plus system time of the whole process, all threads together: 1 s 250000 us of user time and
// 0 s 500000 us of system time give 1.75.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the kernel's high-water mark of resident memory. strtol skips the blanks after the colon
// and stops at the unit; -1 comes back when the file cannot be opened or has no such line.
long PeakRssKiB() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    }
    fclose(status);
    return kib;
}

std::mutex g_outMutex;
// The protocol's own stream: GLib writes its debug messages to standard output.
FILE* g_protocol = stdout;

void Print(const Json& message) {
    // The input loop, the connection's callbacks and the worker thread can all print, so the lock
    // keeps each JSON line whole. The flush matters when the stream is a pipe, where a buffered
    // line would leave the reader waiting.
    std::lock_guard<std::mutex> guard(g_outMutex);
    std::string line = message.ToJsonString(false);
    fprintf(g_protocol, "%s\n", line.c_str());
    fflush(g_protocol);
}

Json Event(const std::string& name) {
    Json event;
    event.AddObject("event", Json(name));
    event.AddObject("ms", Json(SecondsSince(g_start) * 1000.0));
    return event;
}

// Only bytes and seconds describe the transfer; the CPU time and the memory peak cover the process
// since its start. Subtract the "cpu_s" of the "open" event to get the CPU cost of the transfer
// alone.
void AddFigures(Json& event, uint64_t bytes, double seconds) {
    event.AddObject("bytes", Json(long(bytes)));
    event.AddObject("seconds", Json(seconds));
    event.AddObject("cpu_s", Json(CpuSeconds()));
    event.AddObject("peak_rss_kib", Json(PeakRssKiB()));
}

struct Options {
    bool bOffer = false;
    std::string strLabel;
    std::string strMode;
    uint64_t iBytes = 0;
    int iCount = 0;
    // Both marks are in bytes: Source() pauses above iPause, by default 512 KiB, and a zero iLow
    // leaves the channel's own low threshold as it is.
    size_t iPause = 524288;
    size_t iLow = 0;
    // Empty leaves the session description alone, "drop" removes the attribute, and other text is
    // inserted as the attribute's value without a check.
    std::string strMaxMessageSize;
    std::string strAddress;
    int iPort = 0;
    std::string strSignalling;
};

[[noreturn]] void Usage() {
    fprintf(stderr, "usage: see the head of layer_peer.cpp\n");
    exit(2);
}

Options Parse(int argc, char** argv) {
    Options options;
    // Takes the index by reference, so the value is consumed here and the loop's own increment
    // moves on to the next option. An option at the end without its value ends the program through
    // Usage().
    auto next = [&](int& i) -> std::string {
        if (i + 1 >= argc) Usage();
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--offer") {
            options.bOffer = true;
            options.strLabel = next(i);
        } else if (arg == "--answer") {
            options.bOffer = false;
        } else if (arg == "--echo") {
            options.strMode = "echo";
        } else if (arg == "--sink" || arg == "--source") {
            // Dropping the two dashes turns "--sink" into "sink", the name that the mode checks
            // compare with.
            options.strMode = arg.substr(2);
            options.iBytes = std::stoull(next(i));
        } else if (arg == "--tunnel") {
            options.strMode = "tunnel";
            options.iPort = std::stoi(next(i));
        } else if (arg == "--ping") {
            options.strMode = "ping";
            options.iCount = std::stoi(next(i));
        } else if (arg == "--pause") {
            options.iPause = std::stoull(next(i));
        } else if (arg == "--low") {
            options.iLow = std::stoull(next(i));
        } else if (arg == "--max-message-size") {
            options.strMaxMessageSize = next(i);
        } else if (arg == "--signalling") {
            options.strSignalling = next(i);
        } else if (arg == "--tcp-sink") {
            options.strMode = "tcp-sink";
            options.iPort = std::stoi(next(i));
            options.iBytes = std::stoull(next(i));
        } else if (arg == "--tcp-source") {
            options.strMode = "tcp-source";
            options.strAddress = next(i);
            options.iPort = std::stoi(next(i));
            options.iBytes = std::stoull(next(i));
        } else {
            Usage();
        }
    }
    if (options.strMode.empty()) Usage();
    // Far ends are set up only in the onDataChannel handler, which Run() registers for the
    // answering side alone, so an offering peer could not serve this mode.
    if (options.strMode == "tunnel" && options.bOffer) Usage();
    return options;
}

// The plain-TCP baseline over the same link.
int TcpSink(const Options& options) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(options.iPort));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        perror("tcp sink");
        return 1;
    }
    // Printed once the socket listens, so whoever starts the source can wait for this line and
    // then connect without being refused.
    Print(Event("listening"));
    int connection = accept(listener, nullptr, nullptr);
    std::vector<std::byte> buffer(1 << 20);
    uint64_t received = 0;
    int64_t mismatch = -1;
    // The clock starts after accept(), which leaves the wait for the source out of the measured
    // seconds.
    const Clock::time_point begin = Clock::now();
    while (received < options.iBytes) {
        ssize_t count = read(connection, buffer.data(), buffer.size());
        // End of stream and a read error both end the loop; the "bytes" figure then shows how much
        // arrived, which may be less than asked.
        if (count <= 0) break;
        const size_t bad = FirstMismatch(buffer.data(), size_t(count), received);
        // A result equal to count means that the whole block matched. With 1000 bytes already
        // received and a bad byte at index 20 the stream offset is 1020; later mismatches do not
        // replace the first.
        if (bad != size_t(count) && mismatch < 0) mismatch = int64_t(received + bad);
        received += uint64_t(count);
    }
    Json done = Event("done");
    AddFigures(done, received, SecondsSince(begin));
    done.AddObject("mismatch_at", Json(long(mismatch)));
    Print(done);
    close(connection);
    close(listener);
    return 0;
}

int TcpSource(const Options& options) {
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(options.iPort));
    inet_pton(AF_INET, options.strAddress.c_str(), &address.sin_addr);
    const Clock::time_point begin = Clock::now();
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("tcp source");
        return 1;
    }
    std::vector<std::byte> buffer(65536);
    uint64_t sent = 0;
    while (sent < options.iBytes) {
        // The last block is cut to what remains: 100000 bytes go out as 65536 and then 34464.
        // FillPattern gets the stream offset, so the pattern runs on across blocks.
        const size_t size = size_t(std::min<uint64_t>(buffer.size(), options.iBytes - sent));
        FillPattern(buffer.data(), size, sent);
        size_t written = 0;
        while (written < size) {
            // write() may take only part of the block, so the loop continues from the first byte
            // not yet taken.
            ssize_t count = write(connection, buffer.data() + written, size - written);
            if (count <= 0) return 1;
            written += size_t(count);
        }
        sent += size;
    }
    // Ends the sending direction while the connection stays readable. The read below then blocks
    // until the sink closes its side, so the seconds include the delivery and not just the copying
    // into the local socket buffer.
    shutdown(connection, SHUT_WR);
    char byte;
    while (read(connection, &byte, 1) > 0) {
    }
    Json done = Event("done");
    AddFigures(done, sent, SecondsSince(begin));
    Print(done);
    close(connection);
    return 0;
}

// The peer's advertised largest message, as the option asks.
void EditSdp(std::string& sdp, const std::string& maxMessageSize) {
    if (maxMessageSize.empty()) return;
    static const std::regex line("a=max-message-size:[0-9]+\r\n");
    // The old attribute goes first in both cases, so an inserted value is the only one left in the
    // text.
    sdp = std::regex_replace(sdp, line, "");
    if (maxMessageSize == "drop") return;
    // The new line goes directly before the SCTP port attribute, which keeps it in that media
    // section: "1000" puts "a=max-message-size:1000" there. Without that attribute nothing is
    // inserted.
    const size_t sctp = sdp.find("a=sctp-port:");
    if (sctp == std::string::npos) return;
    sdp.insert(sctp, "a=max-message-size:" + maxMessageSize + "\r\n");
}

// Runs one peer connection in the chosen mode. The thread in Run() reads standard input, library
// callbacks deliver descriptions, channels and messages, and a worker thread runs Source() or
// Ping() once the channel opens. The mutex guards iWakes, iEchoes, the channel pointer and
// vecFarEnd, and cv announces changes of the counters; Stop() has to run before destruction
// because it joins the worker.
class Peer {
  public:
    explicit Peer(Options options) : options(std::move(options)) {}

    int Run() {
        // Created before the connection's handlers, because onDataChannel tests this pointer and
        // each far end is given a reference to the object.
        if (options.strMode == "tunnel") client = std::make_unique<Velmira_RTC_Client>();
        pc = std::make_shared<rtc::PeerConnection>(rtc::Configuration{});
        pc->onLocalDescription([this](rtc::Description description) {
            std::string sdp = description;
            EditSdp(sdp, options.strMaxMessageSize);
            Json message;
            message.AddObject("type", Json(description.typeString()));
            message.AddObject("description", Json(sdp));
            Signal(message);
        });
        pc->onLocalCandidate([this](rtc::Candidate candidate) {
            Json message;
            message.AddObject("type", Json("candidate"));
            message.AddObject("candidate", Json(candidate.candidate()));
            message.AddObject("mid", Json(candidate.mid()));
            Signal(message);
        });
        if (!options.bOffer) {
            pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
                if (client && channel->label() == "tunnel-" + std::to_string(options.iPort)) {
                    AddFarEnd(std::move(channel));
                } else {
                    Attach(std::move(channel));
                }
            });
        }
        if (!options.strSignalling.empty() && !OpenSignalling()) {
            Stop();
            return 1;
        }
        // Creating the channel sets the offer going, so the description and candidate handlers and
        // the optional socket must be in place by now. The answering side waits for onDataChannel
        // instead.
        if (options.bOffer) Attach(pc->createDataChannel(options.strLabel));
        std::string line;
        while (std::getline(std::cin, line)) {
            Json message(nullptr);
            try {
                message = Json::ParseString(line);
            } catch (const std::exception&) {
                // A line that is no JSON is skipped, as are JSON values other than objects below,
                // so stray input does not end the session.
                continue;
            }
            if (!message || message.GetType() != Json::Object) continue;
            if (message.Has("command")) {
                const std::string command = message["command"].ToString();
                if (command == "quit") break;
                if (command == "close") {
                    // Works on a copy of the pointer with the mutex free, so the closed handler,
                    // which takes the mutex in Wake(), can run even while close() is under way.
                    if (auto channel = Channel()) channel->close();
                }
                if (command == "close tunnel") {
                    // AddFarEnd() can append to the vector from a connection callback, so the lock
                    // keeps it unchanged during the walk.
                    std::lock_guard<std::mutex> guard(mutex);
                    for (auto& end : vecFarEnd) end->CloseChannel();
                }
                continue;
            }
            Apply(message);
        }
        Stop();
        return 0;
    }

  private:
    void Apply(const Json& message) {
        // Objects without a known type or with missing fields fall through without effect, so a
        // relay may carry other messages as well.
        if (!message.Has("type")) return;
        const std::string type = message["type"].ToString();
        if ((type == "offer" || type == "answer") && message.Has("description")) {
            pc->setRemoteDescription({message["description"].ToString(), type});
        } else if (type == "candidate" && message.Has("candidate") && message.Has("mid")) {
            pc->addRemoteCandidate({message["candidate"].ToString(), message["mid"].ToString()});
        }
    }

    void Signal(const Json& message) {
        // Without --signalling the socket stays null and the message goes to standard output, for
        // the starter to pass on. A failed send is reported as an event and not tried again.
        if (!socket) {
            Print(message);
        } else if (!socket->send(message.ToJsonString(false))) {
            Json event = Event("error");
            event.AddObject("text", Json("the signalling socket is not open"));
            Print(event);
        }
    }

    // Connects to the relay before anything is negotiated, so that no message of this side
    // goes out before the socket can carry it.
    bool OpenSignalling() {
        socket = std::make_unique<rtc::WebSocket>();
        socket->onOpen([this] { Wake(); });
        socket->onError([](std::string error) {
            Json event = Event("error");
            event.AddObject("text", Json("signalling: " + error));
            Print(event);
        });
        socket->onClosed([this] { Wake(); });
        socket->onMessage([this](rtc::message_variant data) {
            const auto* text = std::get_if<std::string>(&data);
            if (text == nullptr) return;
            try {
                Json message = Json::ParseString(*text);
                if (message && message.GetType() == Json::Object) Apply(message);
            } catch (const std::exception&) {
                // Not a signalling message: the tunnel ignores such frames too.
            }
        });
        socket->open(options.strSignalling);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate asks the socket itself; Wake() merely makes it look again. Accepting the
        // closed state too lets a refused connection return at once instead of after the full 20
        // s.
        cv.wait_for(lock, std::chrono::seconds(20),
                    [&] { return socket->isOpen() || socket->isClosed(); });
        if (!socket->isOpen()) return false;
        lock.unlock();
        Print(Event("signalling open"));
        return true;
    }

    std::shared_ptr<rtc::DataChannel> Channel() {
        // Returns a copy that shares ownership, so a caller can go on using the channel after the
        // lock is released, even when Stop() resets the member.
        std::lock_guard<std::mutex> guard(mutex);
        return channel;
    }

    void Attach(std::shared_ptr<rtc::DataChannel> attached) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Stored before the handlers are set, because the open handler and the worker it
            // starts fetch the channel through Channel().
            channel = attached;
        }
        // The handlers capture this plain pointer: a shared one inside the channel's own handler
        // would make the channel keep itself alive.
        rtc::DataChannel* raw = attached.get();
        if (options.iLow > 0) raw->setBufferedAmountLowThreshold(options.iLow);
        raw->onOpen([this] {
            Json event = Event("open");
            event.AddObject("max_message_size", Json(long(Channel()->maxMessageSize())));
            // What starting and connecting cost, apart from the transfer.
            event.AddObject("cpu_s", Json(CpuSeconds()));
            Print(event);
            if (options.strMode == "source" || options.strMode == "ping") {
                // The sending loops can block for a long time, so they get a thread of their own
                // and the open callback returns at once.
                worker = std::thread([this] { options.strMode == "source" ? Source() : Ping(); });
            }
        });
        raw->onClosed([this] {
            Print(Event("closed"));
            Wake();
        });
        raw->onBufferedAmountLow([this] { Wake(); });
        // One notification may stand for several queued messages, so the handler takes messages
        // until receive() yields none.
        raw->onAvailable([this, raw] {
            while (auto message = raw->receive()) Received(*raw, std::move(*message));
        });
    }

    // Set up before this handler returns, so that the channel's open and close reach the
    // pipe's handlers.
    void AddFarEnd(std::shared_ptr<rtc::DataChannel> channel) {
        auto end = std::make_unique<TunnelFarEnd>(*client, channel, options.iPort);
        {
            std::lock_guard<std::mutex> guard(mutex);
            vecFarEnd.push_back(std::move(end));
        }
        Json event = Event("tunnel");
        event.AddObject("port", Json(options.iPort));
        Print(event);
    }

    void Wake() {
        {
            // The counter changes under the mutex, so a waiter that has just tested its condition
            // cannot miss the change before it sleeps.
            std::lock_guard<std::mutex> guard(mutex);
            ++iWakes;
        }
        cv.notify_all();
    }

    void Received(rtc::DataChannel& self, rtc::message_variant message) {
        if (options.strMode == "echo" || options.strMode == "tunnel") {
            try {
                // Visiting the variant sends back the alternative that came in, so text returns as
                // text and binary as binary.
                std::visit([&](auto& content) { self.send(content); }, message);
            } catch (const std::exception& error) {
                Json event = Event("error");
                event.AddObject("text", Json(error.what()));
                Print(event);
            }
            return;
        }
        if (options.strMode == "ping") {
            {
                std::lock_guard<std::mutex> guard(mutex);
                // A count instead of a flag lets Ping() compare it with the value it noted before
                // its send.
                ++iEchoes;
            }
            cv.notify_all();
            return;
        }
        const auto* bytes = std::get_if<rtc::binary>(&message);
        if (bytes == nullptr) return;
        // The first binary message starts the clock, so connecting is left out of the seconds; a
        // transfer that fits into one message therefore shows almost none.
        if (iReceived == 0) firstByte = Clock::now();
        const size_t bad = FirstMismatch(bytes->data(), bytes->size(), iReceived);
        // iReceived is the stream offset of this message's first byte, so the check depends on
        // messages arriving in order and without gaps.
        if (bad != bytes->size() && iMismatch < 0) iMismatch = int64_t(iReceived + bad);
        iReceived += bytes->size();
        // A source checks what an echoing peer returns.
        if (iReceived >= options.iBytes && !bDone) {
            // Bytes beyond the goal still raise iReceived, but the flag keeps "done" from being
            // printed twice.
            bDone = true;
            Json done = Event("done");
            AddFigures(done, iReceived, SecondsSince(firstByte));
            done.AddObject("mismatch_at", Json(long(iMismatch)));
            Print(done);
        }
    }

    // Sends the pattern in messages of the largest size, pausing while more than the pause
    // mark waits in the channel and resuming on the low signal.
    void Source() {
        auto channel = Channel();
        const size_t size = channel->maxMessageSize();
        std::vector<std::byte> message(size);
        const Clock::time_point begin = Clock::now();
        uint64_t sent = 0;
        int pauses = 0;
        try {
            while (sent < options.iBytes && !bStopping) {
                if (channel->bufferedAmount() > options.iPause) {
                    ++pauses;
                    std::unique_lock<std::mutex> lock(mutex);
                    // A low signal between the check above and this line is already part of seen
                    // and does not end the wait; the 200 ms bound brings the loop back to the
                    // check. A wake for another reason only leads to a new check as well.
                    const int seen = iWakes;
                    cv.wait_for(lock, std::chrono::milliseconds(200),
                                [&] { return iWakes != seen; });
                    continue;
                }
                const size_t count = size_t(std::min<uint64_t>(size, options.iBytes - sent));
                FillPattern(message.data(), count, sent);
                channel->send(message.data(), count);
                sent += count;
            }
        } catch (const std::exception& error) {
            Json event = Event("error");
            event.AddObject("text", Json(error.what()));
            Print(event);
        }
        // Printed after an error or an early stop too. The bytes are those handed to the channel,
        // some of which may still be waiting in its buffer.
        Json done = Event("sent");
        AddFigures(done, sent, SecondsSince(begin));
        done.AddObject("pauses", Json(pauses));
        Print(done);
    }

    // Round trips of small messages through an echoing peer, one at a time.
    void Ping() {
        auto channel = Channel();
        std::vector<std::byte> message(16);
        double total = 0;
        for (int i = 0; i < options.iCount && !bStopping; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            // Noted before the send, so an echo that arrives before the wait begins still differs
            // from seen and ends it immediately.
            const int seen = iEchoes;
            const Clock::time_point begin = Clock::now();
            // Received() needs this mutex to count the echo, so it must not be held during the
            // send.
            lock.unlock();
            channel->send(message.data(), message.size());
            lock.lock();
            if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return iEchoes != seen; })) {
                break;
            }
            total += SecondsSince(begin);
        }
        Json done = Event("pinged");
        done.AddObject("count", Json(options.iCount));
        done.AddObject("mean_ms", Json(options.iCount > 0 ? total * 1000.0 / options.iCount : 0.0));
        Print(done);
    }

    void Stop() {
        // The flag is set before the wake, so a paused Source() that wakes goes back to its loop
        // condition and finds it set.
        bStopping = true;
        Wake();
        // The worker sends on the channel, so it has to end before the connection and the channel
        // are detached. It is not joinable when the channel never opened or the mode needs no
        // worker.
        if (worker.joinable()) worker.join();
        if (socket) socket->detach();
        pc->detach();
        if (auto attached = Channel()) attached->detach();
        std::vector<std::unique_ptr<TunnelFarEnd>> farEnds;
        {
            std::lock_guard<std::mutex> guard(mutex);
            channel.reset();
            // Moved out under the lock and destroyed after it, so the destructors run with the
            // mutex free.
            farEnds.swap(vecFarEnd);
        }
        // The far ends were built with a reference to the client, so they go first.
        farEnds.clear();
        client.reset();
    }

    Options options;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::unique_ptr<rtc::WebSocket> socket;
    std::mutex mutex;
    std::condition_variable cv;
    int iWakes = 0;
    int iEchoes = 0;
    std::atomic<bool> bStopping{false};
    std::shared_ptr<rtc::DataChannel> channel;
    // Tunnel mode: the loop of the far ends, and the far ends.
    std::unique_ptr<Velmira_RTC_Client> client;
    std::vector<std::unique_ptr<TunnelFarEnd>> vecFarEnd;
    std::thread worker;
    uint64_t iReceived = 0;
    // Stream offset of the first wrong byte, or -1 while everything received has matched.
    int64_t iMismatch = -1;
    bool bDone = false;
    Clock::time_point firstByte;
};

}  // namespace

int main(int argc, char** argv) {
    // The protocol gets its own copy of the original standard output, then descriptor 1 is pointed
    // at standard error. Library text written to standard output thus cannot mix with the JSON
    // lines; both steps must come before the first Print().
    g_protocol = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const Options options = Parse(argc, argv);
    if (options.strMode == "tcp-sink") return TcpSink(options);
    if (options.strMode == "tcp-source") return TcpSource(options);
    Peer peer(options);
    return peer.Run();
}

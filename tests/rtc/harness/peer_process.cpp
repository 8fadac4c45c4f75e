#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>

#include "child_process.h"

extern char** environ;

PeerProcess::PeerProcess(const std::string& prefix, const std::vector<std::string>& args,
                         std::function<void(const Json&)> signalling)
    : signalling(std::move(signalling)) {
    // A peer that ended must not end the test with it: writes to its input fail instead.
    signal(SIGPIPE, SIG_IGN);
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    input.fd = toChild[1];
    output.fd = fromChild[0];
    AutoFD childIn(toChild[0]);
    AutoFD childOut(fromChild[1]);
    // "ip netns exec <name> <program> args...", or the program alone without a prefix.
    std::vector<std::string> words;
    size_t start = 0;
    while (start < prefix.size()) {
        size_t end = prefix.find(' ', start);
        if (end == std::string::npos) end = prefix.size();
        if (end > start) words.push_back(prefix.substr(start, end - start));
        start = end + 1;
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.fd, STDOUT_FILENO);
    // The tests unwind fully on every allocation to tell the libraries' one-time allocations
    // apart (lsan.supp); the peer's own leaks are not judged, so it keeps the fast unwinder.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        if (variable.rfind("ASAN_OPTIONS=", 0) == 0) variable += ":fast_unwind_on_malloc=1";
        environment.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + words.front());
    reader = std::thread(&PeerProcess::Read, this);
}

PeerProcess::~PeerProcess() {
    Json quit;
    quit.AddObject("command", Json("quit"));
    Send(quit);
    input.Close();
    StopChildProcess(pid, std::chrono::seconds(10));
    if (reader.joinable()) reader.join();
}

void PeerProcess::Send(const Json& message) {
    const std::string line = message.ToJsonString(false) + "\n";
    std::lock_guard<std::mutex> guard(mutex);
    size_t written = 0;
    while (input.fd >= 0 && written < line.size()) {
        const ssize_t count = write(input.fd, line.data() + written, line.size() - written);
        if (count <= 0) break;
        written += size_t(count);
    }
}

void PeerProcess::Read() {
    std::string pending;
    char buffer[65536];
    while (true) {
        const ssize_t count = read(output.fd, buffer, sizeof buffer);
        if (count <= 0) break;
        pending.append(buffer, size_t(count));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            Json message(nullptr);
            try {
                message = Json::ParseString(pending.substr(0, end));
            } catch (const std::exception&) {
            }
            pending.erase(0, end + 1);
            if (!message || message.GetType() != Json::Object) continue;
            if (message.Has("event")) {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    vecEvent.push_back(message);
                }
                cv.notify_all();
            } else if (signalling) {
                signalling(message);
            }
        }
    }
    std::lock_guard<std::mutex> guard(mutex);
    bEnded = true;
    cv.notify_all();
}

Json PeerProcess::WaitForEvent(const std::string& name, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    Json found(nullptr);
    cv.wait_for(lock, bound, [&] {
        for (const Json& event : vecEvent) {
            if (event["event"].ToString() == name) {
                found = event;
                return true;
            }
        }
        return bEnded;
    });
    return found;
}

PeerProcessPair::PeerProcessPair(const std::string& prefixA,
                                 const std::vector<std::string>& offerArgs,
                                 const std::string& prefixB,
                                 const std::vector<std::string>& answerArgs) {
    // The answerer speaks only once the offer reached it, so it starts first; its messages
    // go to an offerer that exists by then, and the lock orders the hand-over.
    answerer = std::make_unique<PeerProcess>(prefixB, answerArgs, [this](const Json& message) {
        std::lock_guard<std::mutex> guard(mutex);
        if (offerer) offerer->Send(message);
    });
    auto started = std::make_unique<PeerProcess>(prefixA, offerArgs, [this](const Json& message) {
        std::lock_guard<std::mutex> guard(mutex);
        answerer->Send(message);
    });
    std::lock_guard<std::mutex> guard(mutex);
    offerer = std::move(started);
}

PeerProcessPair::~PeerProcessPair() {
    std::unique_ptr<PeerProcess> a;
    std::unique_ptr<PeerProcess> b;
    {
        std::lock_guard<std::mutex> guard(mutex);
        a = std::move(offerer);
        b = std::move(answerer);
    }
}

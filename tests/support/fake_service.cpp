#include "fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/autofd.h"
#include "child_process.h"
#include "python_interpreter.h"

extern char** environ;

namespace {

std::string ReadLineBounded(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("fake did not start in time: " + line);
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("fake ended before it listened: " + line);
        if (c == '\n') return line;
        line += c;
    }
}

AutoFD ConnectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        throw std::runtime_error("not a numeric address: " + host);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    AutoFD sock(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) throw std::runtime_error("socket failed");
    if (connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0) {
        throw std::runtime_error("cannot reach the fake");
    }
    return AutoFD(sock.Release());
}

std::string Exchange(int fd, const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot send to the fake");
        sent += static_cast<size_t>(n);
    }
    std::string response;
    char buffer[8192];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("no reply from the fake");
        if (n == 0) break;
        response.append(buffer, static_cast<size_t>(n));
    }
    return response;
}

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The test's own request to its own fake: the fake's certificate is not what is under test,
// so it is not checked.
std::string ExchangeTls(int fd, const std::string& request) {
    std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // The fake closes without a close_notify once it has answered.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) throw std::runtime_error("SSL_new failed");
    if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("no TLS handshake with the fake");
    for (size_t sent = 0; sent < request.size();) {
        int n =
            SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent));
        if (n <= 0) throw std::runtime_error("cannot send to the fake");
        sent += static_cast<size_t>(n);
    }
    std::string response;
    char buffer[8192];
    for (;;) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n > 0) {
            response.append(buffer, static_cast<size_t>(n));
            continue;
        }
        int error = SSL_get_error(ssl.get(), n);
        if (error == SSL_ERROR_ZERO_RETURN) break;
        throw std::runtime_error("no reply from the fake");
    }
    return response;
}

}  // namespace

FakeService::FakeService(const std::string& script, const std::vector<std::string>& args,
                         std::chrono::milliseconds startBound) {
    Start(script, args, startBound);
}

FakeService::FakeService(const std::string& script, const Listener& where,
                         const std::vector<std::string>& args, std::chrono::milliseconds startBound)
    : listener(where) {
    if (listener.strCertFile.empty() != listener.strKeyFile.empty()) {
        throw std::invalid_argument("a fake serving HTTPS needs both a certificate and a key");
    }
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--bind", listener.strBind, "--port", std::to_string(listener.iPort)});
    if (IsHttps()) {
        all.insert(all.end(),
                   {"--tls-cert", listener.strCertFile, "--tls-key", listener.strKeyFile});
    }
    Start(script, std::move(all), startBound);
}

void FakeService::Start(const std::string& script, std::vector<std::string> args,
                        std::chrono::milliseconds startBound) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    AutoFD readEnd(pipeFds[0]);
    AutoFD writeEnd(pipeFds[1]);

    // -B: no bytecode files written into the source tree.
    std::vector<std::string> argv = {PythonInterpreter(), "-u", "-B",
                                     std::string(FAKES_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    writeEnd.Close();

    try {
        std::string line = ReadLineBounded(readEnd.fd, startBound);
        if (line.rfind("listening ", 0) != 0) throw std::runtime_error("fake said: " + line);
        iPort = std::stoi(line.substr(10));
    } catch (...) {
        Stop();
        throw;
    }
    // Kept open so that the fake can still write to its standard output.
    iStdout = readEnd.Release();
}

FakeService::~FakeService() {
    Stop();
}

void FakeService::Stop() {
    StopChildProcess(pid, std::chrono::seconds(2));
    pid = -1;
    if (iStdout >= 0) {
        close(iStdout);
        iStdout = -1;
    }
}

std::string FakeService::Url(const std::string& path) const {
    const std::string& address = ReachAddress();
    const bool bIpv6 = address.find(':') != std::string::npos;
    const std::string host = bIpv6 ? "[" + address + "]" : address;
    return (IsHttps() ? "https://" : "http://") + host + ":" + std::to_string(iPort) + path;
}

FakeService::Reply FakeService::Call(const std::string& method, const std::string& path,
                                     const std::string& body,
                                     const std::vector<std::string>& headers) {
    AutoFD sock = ConnectTo(ReachAddress(), iPort);
    timeval timeout{20, 0};
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\nContent-Type: application/json\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string response = IsHttps() ? ExchangeTls(sock.fd, request) : Exchange(sock.fd, request);
    auto headerEnd = response.find("\r\n\r\n");
    auto space = response.find(' ');
    if (headerEnd == std::string::npos || space == std::string::npos) {
        throw std::runtime_error("malformed reply from the fake");
    }
    Reply reply;
    reply.iStatus = std::stoi(response.substr(space + 1, 3));
    reply.strBody = response.substr(headerEnd + 4);
    for (size_t line = response.find("\r\n") + 2; line < headerEnd;) {
        size_t end = response.find("\r\n", line);
        size_t colon = response.find(':', line);
        if (colon < end) {
            std::string name = response.substr(line, colon - line);
            for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t value = response.find_first_not_of(' ', colon + 1);
            reply.mapHeaders[name] = value < end ? response.substr(value, end - value) : "";
        }
        line = end + 2;
    }
    return reply;
}

void FakeService::AddFault(const std::string& faultJson) {
    Reply reply = Call("POST", "/_control/faults", faultJson);
    if (reply.iStatus != 200) throw std::runtime_error("fault refused: " + reply.strBody);
}

void FakeService::ClearFaults() {
    Call("DELETE", "/_control/faults");
}

Json FakeService::Requests() {
    return Json::ParseString(Call("GET", "/_control/requests").strBody);
}

std::vector<Json> FakeService::RequestsUnder(const std::string& prefix) {
    std::vector<Json> found;
    Json log = Requests();
    for (int i = 0; i < log.GetArraySize(); ++i) {
        if (log[i]["path"].ToString().rfind(prefix, 0) == 0) found.push_back(log[i]);
    }
    return found;
}

std::string FakeService::RequestBody(int index) {
    return Call("GET", "/_control/requests/" + std::to_string(index) + "/body").strBody;
}

void FakeService::ClearRequests() {
    Call("DELETE", "/_control/requests");
}

Json FakeService::Control(const std::string& name, const std::string& json) {
    Reply reply = Call("POST", "/_control/" + name, json);
    if (reply.iStatus != 200) throw std::runtime_error("control refused: " + reply.strBody);
    return Json::ParseString(reply.strBody);
}

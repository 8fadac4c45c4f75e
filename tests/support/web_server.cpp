#include "web_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/autofd.h"
#include "base/base64.h"
#include "child_process.h"

extern char** environ;

namespace {

constexpr int kPortAttempts = 5;
constexpr const char* kExampleConfig = SOURCE_DIR "/examples/lighttpd.conf";
constexpr const char* kProgramName = "tarnwell.cgi";

// A port that nothing on loopback holds right now; lighttpd may still lose it to another
// process before it binds, which Start notices.
int FreeLoopbackPort() {
    AutoFD sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sock.fd < 0 || bind(sock.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    AutoFD sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sock.fd >= 0 &&
           connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A string of lighttpd's configuration language.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string BaseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A password as lighttpd's htpasswd backend reads it ("{SHA}" and the Base64 of its SHA-1).
std::string ShaHash(const std::string& password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 failed");
    }
    return "{SHA}" + Base64Encode(digest, length);
}

// The example configuration with the value of each named line (a line that begins with the
// name and " =") replaced; a name that no line carries is an error, so the example cannot
// drift away from what the tests fill in.
std::string ExampleConfig(const std::map<std::string, std::string>& values) {
    std::istringstream example(ReadTextFile(kExampleConfig));
    std::string config;
    std::set<std::string> filled;
    for (std::string line; std::getline(example, line);) {
        for (const auto& [name, value] : values) {
            if (line.rfind(name + " =", 0) == 0) {
                line = name + " = " + value;
                filled.insert(name);
            }
        }
        config += line + "\n";
    }
    for (const auto& entry : values) {
        if (!filled.count(entry.first)) {
            throw std::runtime_error(std::string(kExampleConfig) + " sets no " + entry.first);
        }
    }
    return config;
}

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

WebServer::WebServer(const std::string& program, const std::string& appDir,
                     const std::map<std::string, std::string>& users,
                     std::chrono::milliseconds startBound)
    : strProgram(program), strAppDir(appDir), mapUsers(users) {
    if (access("/usr/sbin/lighttpd", X_OK) != 0) throw std::runtime_error("lighttpd is missing");
    // The example serves the program from the application folder's "bin".
    if (BaseName(strProgram) != kProgramName) {
        throw std::runtime_error("the web server serves only " + std::string(kProgramName));
    }
    const std::filesystem::path served = std::filesystem::path(strAppDir) / "bin" / kProgramName;
    std::filesystem::create_directories(served.parent_path());
    if (!std::filesystem::exists(served)) std::filesystem::create_symlink(strProgram, served);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        if (Start(startBound)) return;
    }
    throw std::runtime_error("lighttpd did not start: " + dir.Path() + "/error.log");
}

WebServer::~WebServer() {
    Stop();
}

std::string WebServer::AuthPath() const {
    return "/auth/" + BaseName(strProgram);
}

std::string WebServer::OpenPath() const {
    return "/open/" + BaseName(strProgram);
}

bool WebServer::Start(std::chrono::milliseconds startBound) {
    iPort = FreeLoopbackPort();
    {
        std::string users;
        for (const auto& [name, password] : mapUsers)
            users += name + ":" + ShaHash(password) + "\n";
        WriteTextFile(dir / "htpasswd", users);
    }
    mkdir((dir / "www").c_str(), 0755);
    // The repository's example, with this server's folders and port filled in.
    std::string config = ExampleConfig({{"var.app_dir", Quoted(strAppDir)},
                                        {"var.web_dir", Quoted(dir.Path())},
                                        {"server.port", std::to_string(iPort)}});
    // The sanitizers' settings of the test run reach the served program too.
    std::string environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) {
            environment += std::string(environment.empty() ? "" : ", ") + "\"" + name + "\" => " +
                           Quoted(value);
        }
    }
    if (!environment.empty()) config += "setenv.add-environment += (" + environment + ")\n";
    WriteTextFile(dir / "lighttpd.conf", config);

    const std::string configPath = dir / "lighttpd.conf";
    const std::string outputPath = dir / "lighttpd.out";
    std::vector<std::string> argv = {"/usr/sbin/lighttpd", "-D", "-f", configPath};
    std::vector<char*> argp;
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start lighttpd: ") + strerror(rc));

    const auto deadline = std::chrono::steady_clock::now() + startBound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Most likely another process took the port first.
            pid = -1;
            return false;
        }
        if (Accepts(iPort)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    throw std::runtime_error("lighttpd did not accept in time: " + dir.Path());
}

void WebServer::Stop() {
    StopChildProcess(pid, std::chrono::seconds(5));
    pid = -1;
}

WebServer::Reply WebServer::Get(const std::string& target, const std::string& user) {
    return Request(target, nullptr, user);
}

WebServer::Reply WebServer::Post(const std::string& target, const std::string& body,
                                 const std::string& user) {
    return Request(target, &body, user);
}

WebServer::Reply WebServer::Request(const std::string& target, const std::string* body,
                                    const std::string& user) {
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    const std::string url = "http://127.0.0.1:" + std::to_string(iPort) + target;
    Reply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.strBody);
    std::string credentials;
    if (!user.empty()) {
        auto it = mapUsers.find(user);
        credentials = user + ":" + (it == mapUsers.end() ? std::string() : it->second);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl.get(), CURLOPT_USERPWD, credentials.c_str());
    }
    if (body) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.iStatus);
    return reply;
}

std::string WebServer::Form(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string form;
    for (const auto& [name, value] : params) {
        if (!form.empty()) form += '&';
        for (const std::string* part : {&name, &value}) {
            char* escaped =
                curl_easy_escape(nullptr, part->c_str(), static_cast<int>(part->size()));
            if (!escaped) throw std::runtime_error("curl_easy_escape failed");
            form += escaped;
            curl_free(escaped);
            if (part == &name) form += '=';
        }
    }
    return form;
}

std::string WebServer::ProgramLog() const {
    const std::string log = dir / "tarnwell.cgi.log";
    return access(log.c_str(), R_OK) == 0 ? ReadTextFile(log) : std::string();
}

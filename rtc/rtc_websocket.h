#pragma once
// A WebSocket client for the tunnel's signalling, with the calls the tunnel makes on it. Each
// socket runs its own GLib main context on a thread of its own: every handler is called on
// that thread, never with a lock of the caller held, and one at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

struct WebSocketConfiguration {
    // A PEM file of trust anchors that "wss:" addresses may chain to besides the system's
    // store; empty: the system's store alone.
    std::string caCertificatesFile;
};

class WebSocket {
  public:
    // Raises std::runtime_error with the TLS library's text when the CA file cannot be read.
    WebSocket();
    explicit WebSocket(const WebSocketConfiguration& config);
    // Detaches, closes the connection and ends the socket's thread; also allowed from inside
    // one of the socket's own handlers.
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts connecting to a "ws:" or "wss:" address and returns at once; the outcome comes
    // through the open handler, or the error handler (with the library's text) followed by
    // the closed handler. Raises std::invalid_argument for an address that is not a WebSocket
    // address, std::logic_error when the socket was opened before.
    void open(const std::string& url);
    bool isOpen() const;
    bool isClosed() const;
    // Queues one text message; false (nothing queued) when the socket is not open.
    bool send(const std::string& text);
    // Starts the closing handshake (or abandons a connection attempt); the closed handler
    // follows. Nothing when already closed.
    void close();
    // Once it returns, no handler of this socket runs any more and none is running, unless it
    // is called from inside a handler, which then finishes but is the last. The connection
    // itself stays as it is.
    void detach();

    void onOpen(std::function<void()> handler);
    void onError(std::function<void(std::string error)> handler);
    void onClosed(std::function<void()> handler);
    void onMessage(std::function<void(message_variant data)> handler);

  private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace rtc

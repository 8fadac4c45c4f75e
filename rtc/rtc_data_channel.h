#pragma once
// One WebRTC data channel of a peer connection: reliable and ordered, carrying whole messages.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;
// A binary message, or a text one.
using message_variant = std::variant<binary, std::string>;

struct ChannelCore;

// The members that the tunnel's pipe calls are virtual, so that its tests can stand a channel
// of their own in for one of the layer's.
class DataChannel {
  public:
    // Made by the peer connection only.
    explicit DataChannel(std::unique_ptr<ChannelCore> core);
    // Detaches, then closes the channel when it is still open.
    virtual ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    // Raises std::runtime_error when the message is larger than maxMessageSize() or the
    // channel cannot take it (not open, closed, peer connection gone).
    virtual void send(const std::byte* data, size_t size);
    void send(const binary& data);
    // A text message.
    void send(const std::string& text);
    virtual void close();

    // The label the channel was made with.
    std::string label() const;
    // The peer's advertised largest message, at most 65,536 bytes; 65,536 when the peer
    // advertises none.
    virtual size_t maxMessageSize() const;
    // Bytes handed to send that have not yet left for the peer.
    virtual size_t bufferedAmount() const;
    // onBufferedAmountLow fires when bufferedAmount falls to this mark; 0 unless set.
    void setBufferedAmountLowThreshold(size_t amount);
    // The next waiting message in arrival order, or none. Messages wait here unless an
    // onMessage handler takes them.
    virtual std::optional<message_variant> receive();

    // Handlers run on the layer's handler thread, one at a time, never with a lock of the
    // layer held. Open and closed fire at most once each.
    virtual void onOpen(std::function<void()> handler);
    virtual void onClosed(std::function<void()> handler);
    virtual void onBufferedAmountLow(std::function<void()> handler);
    // Messages are waiting for receive().
    virtual void onAvailable(std::function<void()> handler);
    // Takes every message as it arrives instead of receive().
    void onMessage(std::function<void(message_variant)> handler);
    // Once this returns no handler of the channel runs, nor starts; a handler running on
    // another thread is waited for.
    virtual void detach();

  protected:
    // A stand-in of a test's own: it overrides every virtual member.
    DataChannel();

  private:
    friend void ReleaseHeld(DataChannel& channel);

    std::unique_ptr<ChannelCore> core;
};

}  // namespace rtc

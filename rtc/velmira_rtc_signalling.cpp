// Signalling and the peer connection of the tunnel client: the WebSocket to the signalling
// service, the JSON messages both ways, the peer connection's handlers and ConnectNAS, which
// proves the link on the command channel "cmd" before any port forward is set up.

#include <json-c/json.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"
#include "rtc_data_channel.h"
#include "rtc_description.h"
#include "rtc_peer_connection.h"
#include "rtc_websocket.h"
#include "velmira_rtc_client.h"

std::chrono::milliseconds g_msCommandChannelWait = std::chrono::seconds(60);
std::chrono::milliseconds g_msWebSocketOpenWait = std::chrono::seconds(30);

namespace {

using State = rtc::PeerConnection::State;

struct JsonPut {
    void operator()(json_object* node) const { json_object_put(node); }
};

// json-c's string form of a member (a number given where text is expected still reads), or
// nothing when the member is missing.
std::optional<std::string> MemberText(json_object* message, const char* key) {
    json_object* member = nullptr;
    if (!json_object_object_get_ex(message, key, &member)) return std::nullopt;
    const char* text = json_object_get_string(member);
    return std::string(text != nullptr ? text : "");
}

void Signalling_Task(const std::string& text, const std::weak_ptr<rtc::PeerConnection>& weakPc) {
    // Not JSON is handled as a message without "type"; the document is released however the
    // task ends.
    std::unique_ptr<json_object, JsonPut> message(json_tokener_parse(text.c_str()));
    std::shared_ptr<rtc::PeerConnection> pc = weakPc.lock();
    if (!pc) return;
    if (!message || !json_object_is_type(message.get(), json_type_object)) return;
    const std::optional<std::string> type = MemberText(message.get(), "type");
    if (!type) return;
    const State state = pc->state();
    if (state != State::New && state != State::Connecting && state != State::Connected) return;
    if (*type == "offer" || *type == "answer") {
        if (auto description = MemberText(message.get(), "description")) {
            pc->setRemoteDescription(rtc::Description(*description, *type));
        }
    } else if (*type == "candidate") {
        auto candidateText = MemberText(message.get(), "candidate");
        auto mid = MemberText(message.get(), "mid");
        if (candidateText && mid) {
            rtc::Candidate candidate(*candidateText, *mid);
            pc->addRemoteCandidate(candidate);
            LogPrintf("Candidate type %d\n", static_cast<int>(candidate.type()));
            LogPrintf("Candidate address %s\n", candidate.address().value_or("").c_str());
            LogPrintf("Candidate port %u\n", unsigned(candidate.port().value_or(0)));
        }
    }
}

void LogSelectedPair(rtc::PeerConnection& pc) {
    rtc::Candidate local("", "");
    rtc::Candidate remote("", "");
    if (!pc.getSelectedCandidatePair(&local, &remote)) return;
    LogPrintf("local type %d\n", static_cast<int>(local.type()));
    LogPrintf("local address %s\n", local.address().value_or("").c_str());
    LogPrintf("local port %u\n", unsigned(local.port().value_or(0)));
    LogPrintf("remote type %d\n", static_cast<int>(remote.type()));
    LogPrintf("remote address %s\n", remote.address().value_or("").c_str());
    LogPrintf("remote port %u\n", unsigned(remote.port().value_or(0)));
}

// Sends one signalling message while the socket is open. A description or candidate that
// comes after ConnectNAS closed the socket has nowhere to go and is dropped here.
void SendSignal(const std::weak_ptr<rtc::WebSocket>& weakSocket, const Json& message,
                const char* what) {
    std::shared_ptr<rtc::WebSocket> socket = weakSocket.lock();
    if (!socket) return;
    if (!socket->isOpen()) {
        LogPrintf("%s after the WebSocket closed, dropped\n", what);
        return;
    }
    const std::string text = message.ToJsonString(false);
    socket->send(text);
    LogPrintf("%s %s\n", what, Redact_Secrets(text).c_str());
}

// The command channel between the set-up task, which makes it, and ConnectNAS, which holds it.
struct CommandChannel {
    std::mutex mutex;
    std::shared_ptr<rtc::DataChannel> channel;
};

void SettleCommandWait(const std::weak_ptr<std::promise<bool>>& weakWait, bool bAnswered) {
    std::shared_ptr<std::promise<bool>> wait = weakWait.lock();
    if (!wait) return;
    try {
        wait->set_value(bAnswered);
    } catch (const std::future_error& error) {
        // Only the first answer or close counts; a close after it is worth a line.
        if (!bAnswered) LogPrintf("future_error: %s\n", error.what());
    }
}

}  // namespace

void Velmira_RTC_Client::ConnectWebSocket(std::string url) {
    std::lock_guard<std::recursive_mutex> guard(mutexWebSocket);
    if (pWebSocket && pWebSocket->isOpen()) return;
    auto openWait = std::make_shared<std::promise<void>>();
    std::future<void> opened = openWait->get_future();
    std::weak_ptr<std::promise<void>> weakWait = openWait;
    pWebSocket = std::make_shared<rtc::WebSocket>();
    pWebSocket->onOpen([weakWait] {
        LogPrintf("WebSocket connected, signaling ready\n");
        if (auto wait = weakWait.lock()) {
            try {
                wait->set_value();
            } catch (const std::future_error&) {
            }
        }
    });
    pWebSocket->onError([weakWait](std::string error) {
        LogPrintf("WebSocket error\n");
        if (auto wait = weakWait.lock()) {
            try {
                wait->set_exception(std::make_exception_ptr(std::runtime_error(error)));
            } catch (const std::future_error&) {
                // An error right after the open: the caller already has its answer.
            }
        }
    });
    pWebSocket->onClosed([] { LogPrintf("WebSocket onClosed\n"); });
    pWebSocket->onMessage([this](rtc::message_variant data) {
        auto* text = std::get_if<std::string>(&data);
        if (text == nullptr) return;
        LogPrintf("WebSocket onMessage %s\n", Redact_Secrets(*text).c_str());
        std::weak_ptr<rtc::PeerConnection> weakPc = GetPeerConnection();
        RunInEventLoop([message = std::move(*text), weakPc] { Signalling_Task(message, weakPc); });
    });
    const std::string address = url + strClientID;
    LogPrintf("WebSocket URL is %s\n", Redact_Secrets(address).c_str());
    pWebSocket->open(address);
    LogPrintf("Waiting for signaling to be connected...\n");
    if (opened.wait_for(g_msWebSocketOpenWait) != std::future_status::ready) {
        // Released here, the socket abandons its attempt and none of its handlers runs again.
        pWebSocket.reset();
        THROW_RUNTIME_ERROR("WebSocket open timeout");
    }
    try {
        opened.get();
    } catch (const std::runtime_error& error) {
        LogPrintf("Throw %s\n", error.what());
        throw;
    }
}

std::shared_ptr<rtc::PeerConnection> Velmira_RTC_Client::CreatePeerConnection() {
    auto pc = std::make_shared<rtc::PeerConnection>(rtc::Configuration(rtcConfig));
    std::weak_ptr<rtc::PeerConnection> weakPc = pc;
    std::weak_ptr<rtc::WebSocket> weakSocket;
    {
        std::lock_guard<std::recursive_mutex> guard(mutexWebSocket);
        weakSocket = pWebSocket;
    }
    pc->onStateChange([this, weakPc](State state) {
        LogPrintf("pc->onStateChange\n");
        std::ostringstream text;
        text << state;
        LogPrintf("pc->onStateChange %s\n", text.str().c_str());
        RunInEventLoop([this, weakPc, state] {
            std::shared_ptr<rtc::PeerConnection> alive = weakPc.lock();
            if (!alive) return;
            if (state == State::Connected) LogSelectedPair(*alive);
            if (state == State::Disconnected) RemoveID();
        });
    });
    pc->onGatheringStateChange(
        [](rtc::PeerConnection::GatheringState) { LogPrintf("pc->onGatheringStateChange\n"); });
    pc->onSignalingStateChange(
        [](rtc::PeerConnection::SignalingState) { LogPrintf("pc->onSignalingStateChange\n"); });
    pc->onLocalDescription([weakSocket](rtc::Description description) {
        LogPrintf("pc->onLocalDescription\n");
        Json message;
        message.AddObject("type", Json(description.typeString()));
        message.AddObject("description", Json(std::string(description)));
        SendSignal(weakSocket, message, "onLocalDescription");
    });
    pc->onLocalCandidate([weakSocket](rtc::Candidate candidate) {
        LogPrintf("pc->onLocalCandidate\n");
        Json message;
        message.AddObject("type", Json("candidate"));
        message.AddObject("candidate", Json(candidate.candidate()));
        message.AddObject("mid", Json(candidate.mid()));
        SendSignal(weakSocket, message, "onLocalCandidate");
    });
    // The device's own channels are not used.
    pc->onDataChannel([](std::shared_ptr<rtc::DataChannel>) {});
    return pc;
}

void Velmira_RTC_Client::ConnectNAS(std::string signaling_url) {
    ConnectWebSocket(std::move(signaling_url));
    auto commandWait = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = commandWait->get_future();
    std::weak_ptr<std::promise<bool>> weakWait = commandWait;
    // Released on every way out of this function, which closes the channel.
    auto command = std::make_shared<CommandChannel>();
    std::weak_ptr<CommandChannel> weakCommand = command;
    RunInEventLoop([this, weakWait, weakCommand] {
        std::shared_ptr<rtc::PeerConnection> pc = CreatePeerConnection();
        {
            std::lock_guard<std::mutex> guard(mutexPeerConnection);
            pPeerConnection = pc;
        }
        std::shared_ptr<rtc::DataChannel> channel = pc->createDataChannel("cmd");
        std::weak_ptr<rtc::DataChannel> weakChannel = channel;
        channel->onOpen([weakChannel] {
            LogPrintf("DataChannel cmd open\n");
            if (auto open = weakChannel.lock()) {
                try {
                    open->send(std::string("Hello from 123"));
                } catch (const std::exception& error) {
                    LogPrintf("DataChannel cmd send %s\n", error.what());
                }
            }
        });
        channel->onClosed([weakWait] {
            LogPrintf("DataChannel cmd to closed\n");
            SettleCommandWait(weakWait, false);
        });
        channel->onMessage([weakWait](rtc::message_variant data) {
            if (auto* text = std::get_if<std::string>(&data)) {
                LogPrintf("Message  received: %s\n", text->c_str());
            } else {
                LogPrintf("Binary message  received, size= %zu\n",
                          std::get<rtc::binary>(data).size());
            }
            SettleCommandWait(weakWait, true);
        });
        if (auto holder = weakCommand.lock()) {
            std::lock_guard<std::mutex> guard(holder->mutex);
            holder->channel = std::move(channel);
        }
    });
    // On the clock seam, looked at every step: a test runs the bound out once the link is up,
    // however long the link took to come up.
    const auto deadline = Clock().SteadyNow() + g_msCommandChannelWait;
    while (answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (Clock().SteadyNow() >= deadline) THROW_RUNTIME_ERROR("rtc connection timeout");
    }
    LogPrintf("RTC connected \n");
    if (!answered.get()) THROW_RUNTIME_ERROR("DataChannel cmd closed");
    LogPrintf("RTC connected \n");
    std::lock_guard<std::recursive_mutex> guard(mutexWebSocket);
    if (pWebSocket) pWebSocket->close();
}

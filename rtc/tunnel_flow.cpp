// The callbacks that move data through a tunnel: packets in from the tunnel stream, data in
// from the local connections, the credit that paces each session, the throttle on a backed-up
// tunnel, and closing from either side.

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/log.h"
#include "tcp_tunnel.h"
#include "tunnel_socket_read.h"

namespace {

const char* Flag(short events, short flag, const char* name) {
    return (events & flag) ? name : "";
}

}  // namespace

void Session::Session_Read_CallBack(bufferevent* buffEvent, void* arg) {
    auto* session = static_cast<Session*>(arg);
    evbuffer* input = bufferevent_get_input(buffEvent);
    size_t length = evbuffer_get_length(input);
    // A whole packet's payload where the socket holds it and credit allows, so that a bulk
    // transfer goes in full packets.
    const size_t packet =
        std::min<size_t>(kMaxPacketPayload, static_cast<size_t>(std::max(session->iSendBuff, 0)));
    if (length < packet) length += ReadWhatIsThere(buffEvent, packet - length);
    while (length > 0 && session->iSendBuff > 0) {
        length = std::min<size_t>(length, kMaxPacketPayload);
        length = std::min<size_t>(length, static_cast<size_t>(session->iSendBuff));
        session->pTunnel->Send_Packet(session->iSessionID, static_cast<uint16_t>(length),
                                      session->Take_Grant(), input);
        session->iSendBuff -= static_cast<int32_t>(length);
        session->iTotalRead += static_cast<int64_t>(length);
        length = evbuffer_get_length(input);
    }
    // Out of credit, even when the read above took exactly what it allowed: what the local
    // side sends on waits in its socket until a grant comes.
    if (session->iSendBuff <= 0) {
        LogPrintf("Session ID %d iSendBuff<=0 bufferevent_disable EV_READ\n", session->iSessionID);
        bufferevent_disable(buffEvent, EV_READ);
        return;
    }
    gettimeofday(&session->tvLastSend, nullptr);
}

void Session::Session_Output_Buffer_CallBack(evbuffer* buffer, const evbuffer_cb_info* info,
                                             void* arg) {
    if (info->n_deleted == 0) return;
    auto* session = static_cast<Session*>(arg);
    if (session->bPeerEof) {
        // Draining after the far end closed: the close goes back once everything is written.
        if (evbuffer_get_length(buffer) == 0) {
            session->pTunnel->Send_Packet(session->iSessionID, 0, -1, nullptr);
            session->pTunnel->Remove_Session(session);
        }
        return;
    }
    // The grant never exceeds what was received, so it stays within the initial credit.
    session->iRecvBuff += static_cast<int32_t>(info->n_deleted);
    if (session->iRecvBuff > kGrantThreshold) {
        session->pTunnel->Send_Packet(session->iSessionID, 0, session->Take_Grant(), nullptr);
    }
}

void Session::Session_Event_CallBack(bufferevent* buffEvent, short events, void* arg) {
    auto* session = static_cast<Session*>(arg);
    LogPrintf("Session_Event_CallBack SID %d iEvent %s%s %s%s%s%s\n", session->iSessionID,
              Flag(events, BEV_EVENT_READING, "BEV_EVENT_READING"),
              Flag(events, BEV_EVENT_WRITING, "BEV_EVENT_WRITING"),
              Flag(events, BEV_EVENT_CONNECTED, " BEV_EVENT_CONNECTED"),
              Flag(events, BEV_EVENT_EOF, " BEV_EVENT_EOF"),
              Flag(events, BEV_EVENT_ERROR, " BEV_EVENT_ERROR"),
              Flag(events, BEV_EVENT_TIMEOUT, " BEV_EVENT_TIMEOUT"));
    if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))) return;
    if (!session->bPeerEof && evbuffer_get_length(bufferevent_get_input(buffEvent)) > 0) {
        Session_Read_CallBack(buffEvent, session);
    }
    // May destroy the session.
    if (!session->IsEof()) session->SetEof();
}

void Session::SetEof() {
    iRecvBuff = -1;
    pTunnel->Send_Packet(iSessionID, 0, -1, nullptr);
    Free_Local();
    LogPrintf("Set Eof %d\n", iSessionID);
    if (bPeerEof) pTunnel->Remove_Session(this);
}

void Session::SetPeerEof() {
    bPeerEof = true;
    iSendBuff = -1;
    if (IsEof()) {
        pTunnel->Remove_Session(this);
        return;
    }
    if (!pBuffEvent || evbuffer_get_length(bufferevent_get_output(pBuffEvent)) == 0) {
        SetEof();
        return;
    }
    // Keep the session until the local connection has taken what is queued for it.
    bufferevent_set_timeouts(pBuffEvent, nullptr, &g_tvDrainWriteTimeout);
}

void EndpointTunnel::Tunnel_Read_CallBack(bufferevent* buffEvent, void* arg) {
    auto* tunnel = static_cast<EndpointTunnel*>(arg);
    evbuffer* input = bufferevent_get_input(buffEvent);
    if (evbuffer_get_length(input) < SessionHeader::kSize) {
        bufferevent_setwatermark(buffEvent, EV_READ, SessionHeader::kSize, 0);
        return;
    }
    while (evbuffer_get_length(input) >= SessionHeader::kSize) {
        unsigned char wire[SessionHeader::kSize];
        evbuffer_copyout(input, wire, sizeof(wire));
        const SessionHeader header = SessionHeader::FromWire(wire);
        const size_t whole = SessionHeader::kSize + header.iDataLen;
        const size_t have = evbuffer_get_length(input);
        if (have < whole && have + ReadWhatIsThere(buffEvent, whole - have) < whole) {
            // A socket stream comes back on its next bytes, to take all that arrived by then;
            // a pair hands over whole buffers and comes back once the packet is complete.
            if (bufferevent_getfd(buffEvent) < 0) {
                bufferevent_setwatermark(buffEvent, EV_READ, whole, 0);
            }
            return;
        }
        bufferevent_setwatermark(buffEvent, EV_READ, SessionHeader::kSize, 0);
        evbuffer_drain(input, SessionHeader::kSize);

        Session* session = tunnel->Get_Session(header.iSessionID);
        // A close never opens a session: answering it would let two ends trade closes.
        if (!session && tunnel->IsForwarding() && header.iRecvBuff >= 0) {
            LogPrintf("new session %hd, total %zu\n", static_cast<short>(header.iSessionID),
                      tunnel->mapSession.size());
            session = tunnel->Accept_Session(header);
        }
        if (!session) {
            evbuffer_drain(input, header.iDataLen);
            // A close for an id this end does not hold is dropped unanswered.
            if (header.iRecvBuff >= 0) tunnel->Send_Packet(header.iSessionID, 0, -1, nullptr);
            continue;
        }
        // Bytes past the credit this end gave break the protocol, and keeping them would let
        // the far end grow this process without bound while the local reader is slow. Once
        // the local side is gone, data is dropped anyway and there is nothing left to close.
        if (header.iDataLen > session->iPeerCredit && session->pBuffEvent) {
            LogPrintf("Session ID %d Data %d beyond credit %d, protocol error, close\n",
                      session->iSessionID, header.iDataLen, session->iPeerCredit);
            evbuffer_drain(input, header.iDataLen);
            const bool farCloses = header.iRecvBuff < 0 && !session->bPeerEof;
            // Removes the session when the far end had closed before.
            session->SetEof();
            if (farCloses) session->SetPeerEof();
            continue;
        }
        if (header.iDataLen > 0) {
            if (session->pBuffEvent) {
                session->iPeerCredit -= header.iDataLen;
                evbuffer_remove_buffer(input, bufferevent_get_output(session->pBuffEvent),
                                       header.iDataLen);
                session->iTotalWrite += header.iDataLen;
            } else {
                evbuffer_drain(input, header.iDataLen);
            }
        }
        if (header.iRecvBuff < 0) {
            session->SetPeerEof();
            continue;
        }
        // After the far end's close its credit means nothing, and must not restart reading.
        if (session->bPeerEof) continue;
        // A peer granting past 2^31 in total must not overflow the counter.
        session->iSendBuff = static_cast<int32_t>(std::min<int64_t>(
            static_cast<int64_t>(session->iSendBuff) + header.iRecvBuff, INT32_MAX));
        if (header.iRecvBuff > 0 && session->iSendBuff <= header.iRecvBuff && session->pBuffEvent) {
            bufferevent_enable(session->pBuffEvent, EV_READ);
            bufferevent_trigger(session->pBuffEvent, EV_READ, 0);
        }
    }
}

void EndpointTunnel::Tunnel_Write_CallBack(bufferevent* buffEvent, void* arg) {
    LogPrintf("Tunnel_Write_CallBack size %zu\n",
              evbuffer_get_length(bufferevent_get_output(buffEvent)));
    static_cast<EndpointTunnel*>(arg)->Enable_Session_Read();
}

void EndpointTunnel::Tunnel_Event_CallBack(bufferevent*, short events, void* arg) {
    auto* tunnel = static_cast<EndpointTunnel*>(arg);
    LogPrintf("Tunnel_Event_CallBack iEvent %s%s %s%s%s%s\n",
              Flag(events, BEV_EVENT_READING, " BEV_EVENT_READING"),
              Flag(events, BEV_EVENT_WRITING, " BEV_EVENT_WRITING"),
              Flag(events, BEV_EVENT_CONNECTED, " BEV_EVENT_CONNECTED"),
              Flag(events, BEV_EVENT_EOF, " BEV_EVENT_EOF"),
              Flag(events, BEV_EVENT_ERROR, " BEV_EVENT_ERROR"),
              Flag(events, BEV_EVENT_TIMEOUT, " BEV_EVENT_TIMEOUT"));
    // The owner may destroy the end here.
    if (tunnel->fEventCallBack) tunnel->fEventCallBack(tunnel, events, tunnel->pEventArg);
}

void EndpointTunnel::Disable_Session_Read() {
    // Every packet sent while backed up comes here, and a session opened meanwhile must stop
    // too; the log tells only the start of the pause.
    if (!bSessionsPaused) {
        LogPrintf("Disable_Session_Read %zu sessions\n", mapSession.size());
        bSessionsPaused = true;
        // The write callback tells when the backlog is down to the resume mark: the sessions
        // refill the stream while it still has that much to write.
        bufferevent_setwatermark(pBuffEvent, EV_WRITE, kTunnelResumeBacklog, 0);
        bufferevent_setcb(pBuffEvent, Tunnel_Read_CallBack, Tunnel_Write_CallBack,
                          Tunnel_Event_CallBack, this);
    }
    for (auto& entry : mapSession) {
        Session* session = entry.second.get();
        if (session->pBuffEvent) bufferevent_disable(session->pBuffEvent, EV_READ);
    }
}

void EndpointTunnel::Enable_Session_Read() {
    LogPrintf("Enable_Session_Read %zu sessions\n", mapSession.size());
    bSessionsPaused = false;
    bufferevent_setcb(pBuffEvent, Tunnel_Read_CallBack, nullptr, Tunnel_Event_CallBack, this);
    for (auto& entry : mapSession) {
        Session* session = entry.second.get();
        if (!session->pBuffEvent || session->iSendBuff <= 0 || session->bPeerEof) continue;
        bufferevent_enable(session->pBuffEvent, EV_READ);
    }
}

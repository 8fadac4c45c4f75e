/*
 * Opens and closes the sessions of a tunnel end and frames what they send. New_Session starts from
 * a local connection, Accept_Session from a packet of the far end; both enter the session in the
 * table, attach its callbacks and grant the first credit. Send_Packet appends to the tunnel
 * stream's output and pauses local reading when that grows too long. Sessions leave through
 * Remove_Session or Close, and their destructor releases the local connection.
 */
#include "tcp_tunnel.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>
#include <utility>

#include "base/log.h"

struct timeval g_tvDrainWriteTimeout = {60, 0};

// Id 5, length 300 and credit -1 become 00 05 01 2C FF FF FF FF. memcpy is used because wire may
// have any alignment.
void SessionHeader::ToWire(unsigned char* wire) const {
    uint16_t id = htons(iSessionID);
    uint16_t length = htons(iDataLen);
    uint32_t credit = htonl(static_cast<uint32_t>(iRecvBuff));
    memcpy(wire, &id, 2);
    memcpy(wire + 2, &length, 2);
    memcpy(wire + 4, &credit, 4);
}

SessionHeader SessionHeader::FromWire(const unsigned char* wire) {
    uint16_t id;
    uint16_t length;
    uint32_t credit;
    memcpy(&id, wire, 2);
    memcpy(&length, wire + 2, 2);
    memcpy(&credit, wire + 4, 4);
    SessionHeader header;
    header.iSessionID = ntohs(id);
    header.iDataLen = ntohs(length);
    header.iRecvBuff = static_cast<int32_t>(ntohl(credit));
    return header;
}

Session::Session(EndpointTunnel* tunnel, bufferevent* buffEvent, uint16_t sessionID,
                 int32_t recvBuff, int32_t sendBuff)
    : pTunnel(tunnel),
      pBuffEvent(buffEvent),
      iSessionID(sessionID),
      iRecvBuff(recvBuff),
      iSendBuff(sendBuff) {
    gettimeofday(&tvCreate, nullptr);
    LogPrintf("Session ID %d Created\n", iSessionID);
}

Session::~Session() {
    Free_Local();
    LogPrintf("Session ID %d Closed iTotalRead %" PRId64 " iTotalWrite %" PRId64 "\n", iSessionID,
              iTotalRead, iTotalWrite);
    long long sendMs = 0;
    // Still zero if no read callback ended with credit left; 0 ms is logged then. Created at 10.9
    // s and last sent at 12.1 s gives 2 * 1000 - 800 = 1200 ms.
    if (tvLastSend.tv_sec != 0 || tvLastSend.tv_usec != 0) {
        sendMs = (static_cast<long long>(tvLastSend.tv_sec) - tvCreate.tv_sec) * 1000 +
                 (static_cast<long long>(tvLastSend.tv_usec) - tvCreate.tv_usec) / 1000;
    }
    LogPrintf("Send time %zu ms\n", static_cast<size_t>(sendMs > 0 ? sendMs : 0));
}

void Session::Attach_Callbacks() {
    bufferevent_setcb(pBuffEvent, Session_Read_CallBack, nullptr, Session_Event_CallBack, this);
    pOutputCallBack =
        evbuffer_add_cb(bufferevent_get_output(pBuffEvent), Session_Output_Buffer_CallBack, this);
    // libevent writes 16 KiB per turn of the loop by default: a turn per quarter packet.
    bufferevent_set_max_single_write(pBuffEvent, kMaxSingleWrite);
    bufferevent_enable(pBuffEvent, EV_READ | EV_WRITE);
}

int32_t Session::Take_Grant() {
    const int32_t grant = iRecvBuff;
    if (grant > 0) iPeerCredit += grant;
    // Cleared so that the same bytes are not granted twice. The opening grant moves 8388608 from
    // here to iPeerCredit; later grants are the bytes the local connection has taken since.
    iRecvBuff = 0;
    return grant;
}

void Session::Free_Local() {
    if (!pBuffEvent) return;
    // The output buffer can outlive this call while libevent still holds the bufferevent
    // (freeing from inside one of its callbacks is deferred); no callback may reach a
    // destroyed session.
    if (pOutputCallBack) {
        evbuffer_remove_cb_entry(bufferevent_get_output(pBuffEvent), pOutputCallBack);
        pOutputCallBack = nullptr;
    }
    // On a pair this hands over queued data and reports an end of stream to the partner; on a
    // socket it has no effect.
    bufferevent_flush(pBuffEvent, EV_READ | EV_WRITE, BEV_FINISHED);
    bufferevent_free(pBuffEvent);
    pBuffEvent = nullptr;
}

EndpointTunnel::EndpointTunnel(std::string name) : strName(std::move(name)) {}

EndpointTunnel::~EndpointTunnel() {
    Close();
    LogPrintf("~EndpointTunnel %s\n", strName.c_str());
}

void EndpointTunnel::Set_Bufferevent(bufferevent* buffEvent, TunnelEventCallBack eventCallBack,
                                     void* arg) {
    pBuffEvent = buffEvent;
    fEventCallBack = eventCallBack;
    pEventArg = arg;
    // A socket stream takes a whole backlog per write; a pair's owner sizes its own writes.
    if (bufferevent_getfd(pBuffEvent) >= 0) {
        bufferevent_set_max_single_write(pBuffEvent, kMaxSingleWrite);
    }
    bufferevent_enable(pBuffEvent, EV_READ | EV_WRITE);
    bufferevent_setcb(pBuffEvent, Tunnel_Read_CallBack, nullptr, Tunnel_Event_CallBack, this);
    // The read callback runs only once a whole header is there.
    bufferevent_setwatermark(pBuffEvent, EV_READ, SessionHeader::kSize, 0);
    // Bytes buffered before the callbacks were set may raise no read event, so a header already
    // there is handled at once.
    if (evbuffer_get_length(bufferevent_get_input(pBuffEvent)) >= SessionHeader::kSize) {
        Tunnel_Read_CallBack(pBuffEvent, this);
    }
}

// With a maker set, an unknown id can open a session; without one it is refused. Set it before
// Set_Bufferevent, which may handle buffered packets at once.
void EndpointTunnel::SetForwardDestBuffEvent(DestBuffEventMaker destMaker) {
    fDestBuffEvent = std::move(destMaker);
}

Session* EndpointTunnel::New_Session(bufferevent* buffEvent) {
    // Tested before the insert: with 64 sessions held one more is let in, and with 65 the
    // connection is refused.
    if (mapSession.size() > kMaxListeningSessions) {
        bufferevent_free(buffEvent);
        return nullptr;
    }
    // More than 64 sessions are refused above, so a free id is always found within 65 steps.
    uint16_t id = iNextSessionID;
    while (mapSession.count(id)) ++id;
    auto owned = std::make_unique<Session>(this, buffEvent, id, kSessionInitialCredit, 0);
    Session* session = owned.get();
    mapSession[id] = std::move(owned);
    // The next search starts after this id, so a closed session's id is not reused at once; after
    // 65535 the cast wraps to 0.
    iNextSessionID = static_cast<uint16_t>(id + 1);
    // The session is in the table and reading before the packet leaves, so a pause that
    // Send_Packet starts covers it too. That empty packet opens the session at a forwarding far
    // end.
    session->Attach_Callbacks();
    Send_Packet(id, 0, session->Take_Grant(), nullptr);
    return session;
}

Session* EndpointTunnel::Accept_Session(const SessionHeader& header) {
    bufferevent* dest = fDestBuffEvent(bufferevent_get_base(pBuffEvent));
    if (!dest) {
        LogPrintf("fDestBuffEvent failed\n");
        return nullptr;
    }
    // Send credit starts at 0; the caller adds the header's grant after this returns, and that
    // starts the reading.
    auto owned = std::make_unique<Session>(this, dest, header.iSessionID, kSessionInitialCredit, 0);
    Session* session = owned.get();
    mapSession[header.iSessionID] = std::move(owned);
    Send_Packet(header.iSessionID, 0, session->Take_Grant(), nullptr);
    session->Attach_Callbacks();
    return session;
}

Session* EndpointTunnel::Get_Session(uint16_t sessionID) {
    auto found = mapSession.find(sessionID);
    return found == mapSession.end() ? nullptr : found->second.get();
}

void EndpointTunnel::Remove_Session(Session* session) {
    LogPrintf("Remove_Session %d\n", session->iSessionID);
    auto found = mapSession.find(session->iSessionID);
    // Erasing destroys the session, so callers must not touch it afterwards. The pointer check
    // spares another session under the same id.
    if (found != mapSession.end() && found->second.get() == session) mapSession.erase(found);
}

void EndpointTunnel::Send_Packet(uint16_t sessionID, uint16_t dataLen, int32_t recvBuff,
                                 evbuffer* source) {
    // Without a stream (or room in it) the payload is still taken, so that a reading loop
    // always moves on.
    if (!pBuffEvent) {
        if (dataLen > 0) evbuffer_drain(source, dataLen);
        return;
    }
    evbuffer* output = bufferevent_get_output(pBuffEvent);
    SessionHeader header;
    header.iSessionID = sessionID;
    header.iDataLen = dataLen;
    header.iRecvBuff = recvBuff;
    const size_t total = SessionHeader::kSize + dataLen;
    // One extent: header and payload leave together, and the payload is copied once.
    evbuffer_iovec extent;
    if (evbuffer_reserve_space(output, static_cast<ev_ssize_t>(total), &extent, 1) != 1) {
        LogPrintf("evbuffer_reserve_space failed\n");
        if (dataLen > 0) evbuffer_drain(source, dataLen);
        return;
    }
    auto* bytes = static_cast<unsigned char*>(extent.iov_base);
    header.ToWire(bytes);
    // The source must hold dataLen bytes, since the header already states that length; it may be
    // null only when dataLen is 0.
    if (dataLen > 0) evbuffer_remove(source, bytes + SessionHeader::kSize, dataLen);
    extent.iov_len = total;
    evbuffer_commit_space(output, &extent, 1);
    const size_t backlog = evbuffer_get_length(output);
    // Checked after the append, so a long backlog never refuses a packet: 262144 bytes pass,
    // 262145 pause the sessions.
    if (backlog > kTunnelBacklogLimit) Disable_Session_Read();
}

void EndpointTunnel::Close() {
    LogPrintf("EndpointTunnel::Close()\n");
    if (pBuffEvent) {
        bufferevent_flush(pBuffEvent, EV_READ | EV_WRITE, BEV_FINISHED);
        bufferevent_free(pBuffEvent);
        // From here on Send_Packet only drains, and a second Close, as from the destructor, skips
        // this block.
        pBuffEvent = nullptr;
    }
    // Sessions are destroyed outside the map: a destructor must not find a half-erased table.
    std::map<int, std::unique_ptr<Session>> sessions;
    sessions.swap(mapSession);
    sessions.clear();
}

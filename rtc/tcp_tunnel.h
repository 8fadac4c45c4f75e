#pragma once
// Many TCP connections carried over one ordered byte stream (the tunnel). Every packet is an
// 8-byte header and its payload; each carried connection is one session, paced by the credit
// that the other end grants. Everything here runs on the thread of the tunnel's event loop and
// takes no lock.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Credit that each side of a session grants the other when the session opens.
inline constexpr int32_t kSessionInitialCredit = 8388608;
// The largest payload of one packet: the width of the length field.
inline constexpr uint32_t kMaxPacketPayload = 65535;
// A pending grant above this goes back alone, as a credit packet.
inline constexpr int32_t kGrantThreshold = 1023;
// Tunnel output above this stops every session from reading its local connection.
inline constexpr size_t kTunnelBacklogLimit = 262144;
// Once the paused tunnel's output is down to this, the sessions read again.
inline constexpr size_t kTunnelResumeBacklog = kTunnelBacklogLimit / 2;
// The most a socket (the tunnel stream or a local connection) is written in one call.
inline constexpr size_t kMaxSingleWrite = kTunnelBacklogLimit;
// A listening end holding more sessions than this refuses the next local connection.
inline constexpr size_t kMaxListeningSessions = 64;
// The write time-out of a local connection that still has output queued after the far end
// closed. A variable so that a test can shorten it; the program never changes it.
extern struct timeval g_tvDrainWriteTimeout;

// The packet header. The fields hold host byte order; ToWire and FromWire convert the 8 bytes
// that travel, which are in network byte order.
struct SessionHeader {
    uint16_t iSessionID = 0;
    uint16_t iDataLen = 0;
    // 0 or more: further payload the receiver may send; negative: the sender's side closed.
    int32_t iRecvBuff = 0;

    static constexpr size_t kSize = 8;
    void ToWire(unsigned char* wire) const;
    static SessionHeader FromWire(const unsigned char* wire);
};

class EndpointTunnel;

// One carried TCP connection.
class Session {
  public:
    Session(EndpointTunnel* tunnel, bufferevent* buffEvent, uint16_t sessionID, int32_t recvBuff,
            int32_t sendBuff);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool IsEof() const { return iRecvBuff == -1; }
    // The local side ended: a close goes to the far end and the local connection is freed.
    void SetEof();
    bool IsPeerEof() const { return bPeerEof; }
    // The far end closed: nothing more is sent; queued output is still delivered.
    void SetPeerEof();

    static void Session_Read_CallBack(bufferevent* buffEvent, void* session);
    static void Session_Event_CallBack(bufferevent* buffEvent, short events, void* session);
    static void Session_Output_Buffer_CallBack(evbuffer* buffer, const evbuffer_cb_info* info,
                                               void* session);

    // The pending grant, for a packet about to leave: from then on the far end may send it.
    int32_t Take_Grant();

    // Installs the session's callbacks on its local connection and enables it.
    void Attach_Callbacks();

    EndpointTunnel* pTunnel;
    // The local connection; null once the local side is closed.
    bufferevent* pBuffEvent;
    uint16_t iSessionID;
    // Grant pending for the far end; -1 once the local side is closed.
    int32_t iRecvBuff;
    // Payload bytes this end may still send; -1 once the far end has closed.
    int32_t iSendBuff;
    // Payload bytes the far end may still send: every grant that left, less what arrived.
    // Counted when a grant leaves, not when the far end sees it, so a far end that keeps to
    // its credit never sends past it.
    int32_t iPeerCredit = 0;
    bool bPeerEof = false;
    // Only for the lines logged when the session goes. 64 bits: a long-lived connection
    // carries more than 2 GiB.
    int64_t iTotalRead = 0;
    int64_t iTotalWrite = 0;
    timeval tvCreate{};
    timeval tvLastSend{};

  private:
    // Frees the local connection (closing it) after detaching the output-buffer callback.
    void Free_Local();

    evbuffer_cb_entry* pOutputCallBack = nullptr;
};

using TunnelEventCallBack = void (*)(EndpointTunnel* tunnel, short events, void* arg);
// Makes the destination connection of a session that the far end opened; null on failure.
using DestBuffEventMaker = std::function<bufferevent*(event_base*)>;

// One end of a tunnel with its table of sessions.
class EndpointTunnel {
  public:
    explicit EndpointTunnel(std::string name);
    ~EndpointTunnel();
    EndpointTunnel(const EndpointTunnel&) = delete;
    EndpointTunnel& operator=(const EndpointTunnel&) = delete;

    // Takes ownership of the tunnel stream and starts reading packets from it.
    void Set_Bufferevent(bufferevent* buffEvent, TunnelEventCallBack eventCallBack, void* arg);
    void SetForwardDestBuffEvent(DestBuffEventMaker destMaker);
    bool IsForwarding() const { return static_cast<bool>(fDestBuffEvent); }

    // Listening role: opens a session for an accepted local connection, or frees the
    // connection and returns null when the table is full.
    Session* New_Session(bufferevent* buffEvent);
    // Forwarding role: opens the session that the far end opened with this header.
    Session* Accept_Session(const SessionHeader& header);
    Session* Get_Session(uint16_t sessionID);
    void Remove_Session(Session* session);
    // Appends one whole packet to the tunnel stream, taking `dataLen` payload bytes from the
    // front of `source`.
    void Send_Packet(uint16_t sessionID, uint16_t dataLen, int32_t recvBuff, evbuffer* source);
    // Ends the tunnel stream and destroys every session without sending anything.
    void Close();

    void Enable_Session_Read();
    void Disable_Session_Read();

    static void Tunnel_Read_CallBack(bufferevent* buffEvent, void* tunnel);
    static void Tunnel_Write_CallBack(bufferevent* buffEvent, void* tunnel);
    static void Tunnel_Event_CallBack(bufferevent* buffEvent, short events, void* tunnel);

    void* pEventArg = nullptr;
    TunnelEventCallBack fEventCallBack = nullptr;
    DestBuffEventMaker fDestBuffEvent;
    std::string strName;
    bufferevent* pBuffEvent = nullptr;
    std::map<int, std::unique_ptr<Session>> mapSession;
    uint16_t iNextSessionID = 0;
    // Sessions stopped reading because the tunnel's output is backed up.
    bool bSessionsPaused = false;
};

"""The device's end of the tunnel's WebRTC link for tests: an independent peer (aiortc) that
reaches the client through the signalling relay (rtc_signalling_relay.py) as the device.

Signalling is the tunnel's own: one JSON object per WebSocket text message,
  {"type": "offer" | "answer", "description": <SDP text>}
  {"type": "candidate", "candidate": <candidate text>, "mid": <media stream id>}
Frames of any other form are ignored, as the tunnel ignores them.

By default the peer answers the client's offer; with --offer it makes the offer itself, with
one data channel of its own (--channel). It takes the client's trickled candidates (its own
go inside its description, as aiortc gathers them all first), accepts every channel it is
given and, per --mode, echoes each message back as it came (text as text, bytes as bytes) or
sinks it. With --send-bytes every channel that opens also carries that many bytes of a fixed
pattern from the peer, in messages of --message-size bytes: the layer peer's own (byte i is the
low byte of i ^ (i >> 9) ^ (i >> 17)), so either end checks what the other sent. With
--expect-bytes a channel checks that what it receives is that pattern and reports when that
many bytes have come. --cmd silent never answers on the channel "cmd", --cmd close closes it as
it opens: the two ways a device fails the client's proof of the link.

With --tunnel a channel labelled "tunnel-<port>" is the far end of the tunnel instead: the
forwarding role of the tunnel's packet protocol (below), each session the client opens carried
to "127.0.0.1:<port>" in this peer's own namespace. Other channels ("cmd") keep their --mode.

Reports on standard output, one line each:
  signalling open
  state <connection state>
  channel <label> open
  text <label> <text>            (text messages up to 200 characters)
  sent <label> <bytes>
  received <label> <bytes> <sha256 hex>   (when a channel closes, over everything it carried)
  figures <label> open|sent|received <bytes> <seconds> <cpu seconds> <peak resident KiB>
          <first byte not of the pattern, or -1>
      (open: when the channel opens; sent: when --send-bytes are sent, seconds from the first
      send; received: when --expect-bytes have come, seconds from the first byte to the last)
  error <text>

Needs python3-aiortc and python3-websockets: run it with the system's /usr/bin/python3. ICE
servers are never used (aiortc would otherwise ask a public STUN server).
"""

import argparse
import asyncio
import ctypes
import hashlib
import json
import os
import re
import resource
import signal
import ssl
import struct
import sys
import time

import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def say(*words):
    print(" ".join(str(word) for word in words), flush=True)


# The pattern in blocks of 65,536 aligned bytes: inside one, byte i ^ (i >> 9) of the first
# block changes only by a constant that the block's offset gives, a byte table lookup.
_BLOCK = bytes((i ^ (i >> 9)) & 0xff for i in range(65536))
_XOR = [bytes(x ^ c for x in range(256)) for c in range(256)]


def pattern(offset, size):
    out = bytearray()
    while size > 0:
        base = offset & ~0xffff
        start = offset - base
        count = min(size, 65536 - start)
        out += _BLOCK[start:start + count].translate(_XOR[((base >> 9) ^ (base >> 17)) & 0xff])
        offset += count
        size -= count
    return bytes(out)


def first_mismatch(data, offset):
    """The index in data of the first byte not of the pattern at offset, or -1."""
    expected = pattern(offset, len(data))
    if data == expected:
        return -1
    return next(i for i, (a, b) in enumerate(zip(data, expected)) if a != b)


def figures(label, what, count, seconds, mismatch=-1):
    usage = resource.getrusage(resource.RUSAGE_SELF)
    say("figures", label, what, count, "%.6f" % seconds, "%.6f" % (usage.ru_utime + usage.ru_stime),
        usage.ru_maxrss, mismatch)


class DevicePeer:
    def __init__(self, args, websocket):
        self.args = args
        self.websocket = websocket
        self.pc = None
        self.remote_set = False
        self.early_candidates = []
        self.candidates_seen = asyncio.Event()
        self.tasks = set()

    def new_connection(self):
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @pc.on("connectionstatechange")
        def on_state():
            say("state", pc.connectionState)

        @pc.on("datachannel")
        def on_channel(channel):
            self.serve_channel(channel)

        self.pc = pc
        self.remote_set = False
        self.early_candidates = []
        self.candidates_seen = asyncio.Event()
        return pc

    def serve_channel(self, channel):
        if self.args.tunnel and channel.label.startswith("tunnel-"):
            ForwardingEnd(channel, int(channel.label[len("tunnel-"):]), self.spawn)
            return
        digest = hashlib.sha256()
        count = [0]
        # first byte's time, first byte not of the pattern
        received = {"first": None, "mismatch": -1}

        def on_open():
            say("channel", channel.label, "open")
            figures(channel.label, "open", 0, 0)
            if channel.label == "cmd" and self.args.cmd == "close":
                channel.close()
                return
            if self.args.send_bytes:
                self.spawn(self.send_pattern(channel))

        if channel.readyState == "open":
            on_open()
        else:
            channel.on("open", on_open)

        @channel.on("message")
        def on_message(message):
            data = message.encode() if isinstance(message, str) else message
            digest.update(data)
            expect = self.args.expect_bytes
            if expect:
                if received["first"] is None:
                    received["first"] = time.monotonic()
                if received["mismatch"] < 0:
                    bad = first_mismatch(data, count[0])
                    if bad >= 0:
                        received["mismatch"] = count[0] + bad
            before = count[0]
            count[0] += len(data)
            if expect and before < expect <= count[0]:
                figures(channel.label, "received", count[0],
                        time.monotonic() - received["first"], received["mismatch"])
            if isinstance(message, str) and len(message) <= 200:
                say("text", channel.label, message)
            if channel.label == "cmd" and self.args.cmd != "echo":
                return
            if self.args.mode == "echo":
                channel.send(message)

        @channel.on("close")
        def on_close():
            say("received", channel.label, count[0], digest.hexdigest())

    async def send_pattern(self, channel):
        sent = 0
        total = self.args.send_bytes
        begin = time.monotonic()
        while sent < total and channel.readyState == "open":
            size = min(self.args.message_size, total - sent)
            channel.send(pattern(sent, size))
            sent += size
            # Let aiortc's own queue drain before it grows without bound.
            while channel.bufferedAmount > 4 * 1024 * 1024:
                await asyncio.sleep(0.005)
        say("sent", channel.label, sent)
        figures(channel.label, "sent", sent, time.monotonic() - begin)

    def spawn(self, coroutine):
        task = asyncio.ensure_future(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def advertised(self, sdp):
        if self.args.max_message_size is None:
            return sdp
        return re.sub(r"a=max-message-size:\d+",
                      "a=max-message-size:%d" % self.args.max_message_size, sdp)

    async def send_description(self):
        description = self.pc.localDescription
        await self.websocket.send(json.dumps(
            {"type": description.type, "description": self.advertised(description.sdp)}))

    async def offer(self):
        pc = self.new_connection()
        self.serve_channel(pc.createDataChannel(self.args.channel))
        await pc.setLocalDescription(await pc.createOffer())
        await self.send_description()

    async def apply_candidate(self, text, mid):
        text = text.strip()
        if text.startswith("a="):
            text = text[2:]
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        if not text:
            return
        candidate = candidate_from_sdp(text)
        candidate.sdpMid = mid
        await self.pc.addIceCandidate(candidate)
        self.candidates_seen.set()

    async def await_candidates(self, sdp):
        # aiortc checks only the remote candidates it knows when its ICE starts (on the
        # answer), so a peer that trickles must have sent some by then.
        if "a=candidate:" in sdp:
            return
        try:
            await asyncio.wait_for(self.candidates_seen.wait(), 10)
        except asyncio.TimeoutError:
            return
        await asyncio.sleep(0.3)

    async def take_offer(self, sdp):
        early, self.early_candidates = self.early_candidates, []
        if self.pc is not None:
            await self.pc.close()
        self.new_connection()
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        self.remote_set = True
        early += self.early_candidates
        self.early_candidates = []
        for text, mid in early:
            await self.apply_candidate(text, mid)
        await self.await_candidates(sdp)
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        await self.send_description()

    async def take_answer(self, sdp):
        await self.await_candidates(sdp)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

    async def guarded(self, coroutine):
        try:
            await coroutine
        except Exception as error:  # a bad frame must not end the peer
            say("error", repr(error))

    async def handle(self, frame):
        if not isinstance(frame, str):
            return
        try:
            message = json.loads(frame)
        except ValueError:
            return
        if not isinstance(message, dict):
            return
        kind = message.get("type")
        description = message.get("description")
        if kind == "offer" and isinstance(description, str):
            self.spawn(self.guarded(self.take_offer(description)))
        elif kind == "answer" and isinstance(description, str) and self.pc is not None:
            self.spawn(self.guarded(self.take_answer(description)))
        elif kind == "candidate":
            text, mid = message.get("candidate"), message.get("mid")
            if not isinstance(text, str) or not isinstance(mid, str):
                return
            # The answering side knows the data channel's media id only from the offer.
            if self.pc is None or not (self.remote_set or self.args.offer):
                self.early_candidates.append((text, mid))
            else:
                await self.apply_candidate(text, mid)


# The far end of the tunnel. Every packet is an 8-byte header (session id: 2 bytes unsigned,
# payload length: 2 bytes unsigned, credit: 4 bytes signed; all big-endian) and its payload.
# The packets form one byte stream over the channel's messages: a message may hold part of a
# packet or several. The client opens each session (length 0, a grant of 8 MiB); this end
# connects the destination and answers with its own grant, or with a close when it cannot. A
# sender may have at most the credit it was granted in flight; the receiver grants bytes back
# as its connection takes them. A negative credit closes the sender's side of a session.
TUNNEL_HEADER = struct.Struct(">HHi")
TUNNEL_GRANT = 8388608
TUNNEL_MAX_PAYLOAD = 65535
# A credit packet goes alone once more than this much drained; below, it waits for a data
# packet to ride on.
TUNNEL_GRANT_ALONE = 1023
# The channel's queue at which the sessions stop reading their connections.
TUNNEL_BACKLOG = 262144
# The largest message that any WebRTC end must take.
TUNNEL_MESSAGE = 65536
# How long a connection may take the output queued for it once the client has closed.
TUNNEL_DRAIN_SECONDS = 60


class TunnelSession:
    def __init__(self, end, sid):
        self.end = end
        self.sid = sid
        self.writer = None
        self.outgoing = bytearray()  # from the client, not yet handed to the destination
        self.wake_writer = asyncio.Event()
        self.wake_reader = asyncio.Event()
        self.send_credit = 0
        self.pending_grant = 0
        self.local_closed = False
        self.peer_closed = False
        self.removed = False

    async def run(self):
        try:
            reader, self.writer = await asyncio.open_connection("127.0.0.1", self.end.port)
        except OSError:
            # No destination: the client learns it from a close in place of the grant.
            self.close_local()
            return
        if self.removed:
            self.writer.close()
            return
        if not self.peer_closed:
            self.end.send_packet(self.sid, TUNNEL_GRANT)
        await asyncio.gather(self.pump_in(reader), self.pump_out(), return_exceptions=True)

    def take(self, payload, credit):
        if payload and not self.local_closed:
            self.outgoing += payload
            self.wake_writer.set()
        if credit < 0:
            self.close_peer()
            return
        if self.peer_closed:
            return
        self.send_credit += credit
        if credit > 0:
            self.wake_reader.set()

    async def pump_in(self, reader):
        """The destination's bytes to the client, within the credit held."""
        while True:
            while self.send_credit <= 0 and not (self.peer_closed or self.local_closed):
                self.wake_reader.clear()
                await self.wake_reader.wait()
            if self.peer_closed or self.local_closed:
                return
            while self.end.channel.bufferedAmount > TUNNEL_BACKLOG and not self.end.closed:
                await asyncio.sleep(0.002)
            try:
                data = await reader.read(min(TUNNEL_MAX_PAYLOAD, self.send_credit))
            except (ConnectionError, OSError):
                data = b""
            if self.peer_closed or self.local_closed:
                return
            if not data:
                self.close_local()
                return
            self.end.send_packet(self.sid, self.pending_grant, data)
            self.pending_grant = 0
            self.send_credit -= len(data)

    async def pump_out(self):
        """The client's bytes to the destination; what the destination takes is granted back."""
        while not self.local_closed:
            if not self.outgoing:
                if self.peer_closed:
                    # Everything the client sent is handed on: close both ways.
                    self.close_local()
                    return
                self.wake_writer.clear()
                await self.wake_writer.wait()
                continue
            chunk = bytes(self.outgoing)
            self.outgoing.clear()
            self.writer.write(chunk)
            try:
                if self.peer_closed:
                    await asyncio.wait_for(self.writer.drain(), TUNNEL_DRAIN_SECONDS)
                else:
                    await self.writer.drain()
            except (ConnectionError, OSError, asyncio.TimeoutError):
                self.close_local()
                return
            if self.local_closed or self.peer_closed:
                continue
            self.pending_grant += len(chunk)
            if self.pending_grant > TUNNEL_GRANT_ALONE:
                self.end.send_packet(self.sid, self.pending_grant)
                self.pending_grant = 0

    def close_local(self):
        """This side of the session ends: the client is told; the session goes once both ended."""
        if self.local_closed:
            return
        self.local_closed = True
        self.outgoing.clear()
        self.end.send_packet(self.sid, -1)
        if self.writer is not None:
            self.writer.close()
        self.wake_writer.set()
        self.wake_reader.set()
        if self.peer_closed:
            self.end.remove(self)

    def close_peer(self):
        if self.peer_closed:
            return
        self.peer_closed = True
        self.send_credit = -1
        self.wake_reader.set()
        self.wake_writer.set()
        if self.local_closed:
            self.end.remove(self)
        # Otherwise pump_out closes once the queued bytes are handed on (or run() once the
        # destination answers).

    def drop(self):
        self.removed = True
        self.local_closed = self.peer_closed = True
        if self.writer is not None:
            self.writer.close()
        self.wake_writer.set()
        self.wake_reader.set()


class ForwardingEnd:
    def __init__(self, channel, port, spawn):
        self.channel = channel
        self.port = port
        self.spawn = spawn
        self.inbox = bytearray()
        self.sessions = {}
        self.closed = False

        def on_open():
            say("channel", channel.label, "open")

        if channel.readyState == "open":
            on_open()
        else:
            channel.on("open", on_open)
        channel.on("message", self.on_message)
        channel.on("close", self.on_close)

    def send_packet(self, sid, credit, payload=b""):
        if self.closed:
            return
        packet = TUNNEL_HEADER.pack(sid, len(payload), credit) + payload
        try:
            for start in range(0, len(packet), TUNNEL_MESSAGE):
                self.channel.send(packet[start:start + TUNNEL_MESSAGE])
        except Exception as error:  # the channel went while a session still ran
            say("error", "tunnel send", repr(error))
            self.on_close()

    def on_message(self, message):
        self.inbox += message.encode() if isinstance(message, str) else message
        offset = 0
        while len(self.inbox) - offset >= TUNNEL_HEADER.size:
            sid, length, credit = TUNNEL_HEADER.unpack_from(self.inbox, offset)
            end = offset + TUNNEL_HEADER.size + length
            if len(self.inbox) < end:
                break
            self.packet(sid, bytes(self.inbox[offset + TUNNEL_HEADER.size:end]), credit)
            offset = end
        del self.inbox[:offset]

    def packet(self, sid, payload, credit):
        session = self.sessions.get(sid)
        if session is None:
            if credit == -1:
                # A close for an id this end does not hold (its own close crossed it, or it
                # refused the session): answering it would start an endless exchange.
                return
            session = self.sessions[sid] = TunnelSession(self, sid)
            self.spawn(session.run())
        session.take(payload, credit)

    def remove(self, session):
        session.removed = True
        if self.sessions.get(session.sid) is session:
            del self.sessions[session.sid]

    def on_close(self):
        if self.closed:
            return
        self.closed = True
        for session in list(self.sessions.values()):
            session.drop()
        self.sessions.clear()


def end_with_parent():
    # A test that crashes must not leave its peers running (inside a namespace it no longer
    # deletes): the kernel sends SIGTERM when the parent ends (PR_SET_PDEATHSIG).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    if os.getppid() == 1:
        sys.exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--signalling", required=True, help="the relay's device address")
    parser.add_argument("--ca-file", help="trust anchors for a wss: relay")
    parser.add_argument("--offer", action="store_true", help="make the offer")
    parser.add_argument("--channel", default="cmd", help="the channel an offer carries")
    parser.add_argument("--mode", choices=("echo", "sink"), default="echo")
    parser.add_argument("--cmd", choices=("echo", "silent", "close"), default="echo",
                        help="on the channel \"cmd\": answer as --mode, never answer, or close "
                             "it as it opens")
    parser.add_argument("--send-bytes", type=int, default=0)
    parser.add_argument("--message-size", type=int, default=65536)
    parser.add_argument("--expect-bytes", type=int, default=0,
                        help="check that what arrives is the pattern; report when this many came")
    parser.add_argument("--max-message-size", type=int,
                        help="the largest message size this peer advertises")
    parser.add_argument("--tunnel", action="store_true",
                        help='be the far end of the tunnel on channels "tunnel-<port>"')
    args = parser.parse_args()

    context = None
    if args.signalling.startswith("wss:"):
        context = ssl.create_default_context(cafile=args.ca_file)
    async with websockets.connect(args.signalling, ssl=context, max_size=None,
                                  ping_interval=None) as websocket:
        say("signalling open")
        peer = DevicePeer(args, websocket)
        if args.offer:
            await peer.offer()
        async for frame in websocket:
            await peer.guarded(peer.handle(frame))
        if peer.pc is not None:
            # The relay went away; the link itself lives on until the test ends the peer.
            await asyncio.Future()


if __name__ == "__main__":
    end_with_parent()
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

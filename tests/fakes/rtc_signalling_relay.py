"""Signalling relay for the tunnel's tests: a WebSocket server that pairs one client with one
device peer and passes their frames both ways, unchanged and in order.

A client connects on any path that ends with the client id ("/anything/55667788"), the device
peer on "/device". Frames sent while the other side is not there yet wait for it. A newer
client or device replaces the older one, whose connection is closed. Any other path is
refused at the handshake with 404.

Needs python3-websockets: run it with the system's /usr/bin/python3. Prints "listening <port>"
once ready, then "client path <path>" for each client that connects; nothing else on standard
output, which a test may leave unread.
"""

import argparse
import asyncio
import ctypes
import http
import os
import signal
import ssl
import sys

import websockets

CLIENT_ID = "55667788"
DEVICE_PATH = "/device"


class Relay:
    def __init__(self):
        # role -> the connection in that role now
        self.sockets = {}
        # role -> frames waiting for that role to connect
        self.waiting = {"client": [], "device": []}

    @staticmethod
    def role_of(path):
        path = path.split("?", 1)[0]
        if path == DEVICE_PATH:
            return "device"
        if path.endswith(CLIENT_ID):
            return "client"
        return None

    async def refuse_unknown(self, path, _headers):
        if self.role_of(path) is None:
            return http.HTTPStatus.NOT_FOUND, [], b"no such signalling path\n"
        return None

    async def deliver(self, role, frame):
        socket = self.sockets.get(role)
        if socket is None:
            self.waiting[role].append(frame)
            return
        try:
            await socket.send(frame)
        except websockets.ConnectionClosed:
            self.waiting[role].append(frame)

    async def serve(self, websocket, path=None):
        path = path if path is not None else websocket.path
        role = self.role_of(path)
        if role == "client":
            print("client path %s" % path, flush=True)
        other = "device" if role == "client" else "client"
        older = self.sockets.get(role)
        self.sockets[role] = websocket
        if older is not None:
            await older.close(code=4000, reason="replaced")
        pending, self.waiting[role] = self.waiting[role], []
        try:
            for frame in pending:
                await websocket.send(frame)
            async for frame in websocket:
                await self.deliver(other, frame)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.sockets.get(role) is websocket:
                del self.sockets[role]


def end_with_parent():
    # A test that crashes must not leave its peers running (inside a namespace it no longer
    # deletes): the kernel sends SIGTERM when the parent ends (PR_SET_PDEATHSIG).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    if os.getppid() == 1:
        sys.exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    relay = Relay()
    # No size limit of our own and no keep-alive pings: the relay passes what it is given.
    async with websockets.serve(relay.serve, args.bind, args.port, ssl=context,
                                process_request=relay.refuse_unknown, max_size=None,
                                ping_interval=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print("listening %d" % port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    end_with_parent()
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

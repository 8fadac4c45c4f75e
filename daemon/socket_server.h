#pragma once
// The daemon's control socket: the local socket "sock" in the connection folder, through
// which the other programs read the connection's status and change its settings and tasks.
// One client at a time, one JSON request and one JSON reply per packet.

#include "base/json.h"

// The socket thread's body: binds "sock", serves clients until the run flag is cleared and
// closes the listening socket. A failed bind ends the thread at once.
void SocketThread();
// Serves clients one after another on `listening_fd` until the run flag is cleared or an
// accept fails for another reason than its one-second time-out or a signal.
void SocketHandler(int listening_fd);
// Runs one request. A request without a string "act" raises (the client is then closed
// without a reply); every failure of the act itself becomes an error reply.
Json DispatchRequest(Json request);

#pragma once
// JSON messages over local sequenced-packet sockets: one packet holds one JSON document in
// json-c's spaced form followed by a NUL byte. Time-outs are in milliseconds as poll takes
// them: -1 waits without limit, 0 looks once. Every descriptor returned belongs to the caller.

#include <optional>
#include <string>

#include "base/json.h"

// Whether `fd` has input (or can take output) within the time-out. A failed poll raises
// std::system_error with its errno (an interrupted wait as 4); an error, hang-up or invalid
// descriptor event without readiness raises std::runtime_error "POLLERR", "POLLHUP" or
// "POLLNVAL".
bool IsFDReadyToRead(int fd, int timeout);
bool IsFDReadyToWrite(int fd, int timeout);

// The process at the other end of the connected socket `fd` runs as root or as this
// process's user. Servers answer only those (anyone else who reached the socket through a
// loosened mode or a passed descriptor is turned away), and clients of a host-wide name
// trust only those (anyone may bind such a name first).
bool IsPeerTrusted(int fd);

// Replaces whatever is at `path` with a listening socket that only its owner can reach.
int BindLocalSocket(std::string path);
// Whom a server answers: processes of its own user, and root's unless it is refused too.
enum class LocalPeers { kRootOrOwnUser, kOwnUserOnly };

// Waits for a client that `peers` admits and returns its descriptor, close-on-exec; other
// clients are closed at once. Nothing acceptable within the time-out raises
// std::system_error 11.
int AcceptLocalSocket(int fd, int timeout, LocalPeers peers = LocalPeers::kRootOrOwnUser);
// Connects a non-blocking socket to `path`.
int ConnectLocalSocket(std::string path);
// ConnectLocalSocket made by a child process that runs with `user`'s ids: the path is
// resolved with the user's rights alone, and the server sees the user as its peer, not the
// calling root process. A caller that already runs as the user connects directly. Raises
// the connect's errno as std::system_error, and ENOENT for a user the database does not know.
int ConnectLocalSocketAsUser(const std::string& user, const std::string& path);

// Receives one message. No input within the time-out raises std::system_error 4 (generic
// category) "read fd timeout"; a peer that has closed raises std::runtime_error "end of fd".
Json SocketReadJson(int fd, int timeout);
// SocketReadJson for a server whose clients may connect only to see that it listens: a peer
// that closed without a message gives nothing, and no error is raised or logged for it.
std::optional<Json> SocketReadJsonOrEnd(int fd, int timeout);
void SocketWriteJson(int fd, Json json);

#pragma once
// Plain blocking sockets on the loopback address for the tunnel's tests and benchmark.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/autofd.h"

// A connected TCP socket to 127.0.0.1:port, with send and receive time-outs of `timeoutMs`,
// for the caller to own; a `receiveBuffer` above 0 is set before connecting. Raises
// std::runtime_error when the connection fails.
int ConnectLoopback(int port, int timeoutMs = 20000, int receiveBuffer = 0);
// A listening TCP socket on 127.0.0.1 with a port the system chose (into `port`), for the
// caller to own.
int ListenLoopback(int& port);
void SetTimeouts(int fd, int timeoutMs);
// Writes everything; false on a failure or time-out.
bool WriteAll(int fd, const void* data, size_t length);
// Reads exactly `length` bytes; fewer when the stream ends or a time-out passes.
std::string ReadUpTo(int fd, size_t length);
// Reads until the stream ends (or a time-out passes, when `timedOut` is given it is set).
std::string ReadToEnd(int fd, bool* timedOut = nullptr);
// True when nothing arrives and the stream does not end within `waitMs`.
bool StaysSilent(int fd, int waitMs);
// Deterministic bytes that differ per stream and per offset, so swapped or lost bytes show.
void FillPattern(uint32_t seed, uint64_t offset, unsigned char* data, size_t length);
std::vector<unsigned char> Pattern(uint32_t seed, size_t length);

#pragma once
// libevent reads a socket at most 4,096 bytes per turn of the loop, so a bulk transfer would
// cost a turn, a packet and a wake-up of the far end per 4 KiB. The tunnel takes what the
// socket already holds in one read instead.

#include <event2/bufferevent.h>

#include <cstddef>

// Appends to the input of a socket bufferevent up to `most` bytes that the socket holds now;
// returns how many. Never waits and never reads an end of stream: that stays for libevent to
// report (a reset that races this read is then reported as an end, which a session treats
// alike). A bufferevent without a socket (a pair) gets nothing.
size_t ReadWhatIsThere(bufferevent* buffEvent, size_t most);

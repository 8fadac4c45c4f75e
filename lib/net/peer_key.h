#pragma once
// A device reached before showed another public key than the one recorded for it: refused
// before anything of the request left this device. The user accepts the new key only by
// signing in to the device again.

#include "net/http_client.h"

inline constexpr char kPeerKeyChangedText[] = "the other device's key changed";

class PeerKeyChanged : public HttpException {
  public:
    PeerKeyChanged() : HttpException(CURLE_SSL_PINNEDPUBKEYNOTMATCH, kPeerKeyChangedText) {}
};

#pragma once
// What no retry settles, only the user signing in again: the service refused the connection's
// credentials, or the other device showed another key than the one its sign-in recorded. A
// connection holds on either and asks for the sign-in with auth_failed.

#include <exception>

#include "net/oauth.h"
#include "net/peer_key.h"

inline bool IsSignInRefused(const std::exception& error) {
    return dynamic_cast<const AuthFailed*>(&error) != nullptr ||
           dynamic_cast<const PeerKeyChanged*>(&error) != nullptr;
}

#pragma once
// The states of browser sign-ins: each sign-in address carries a random id that names what
// it was made for (web user, web session, service) for 10 minutes, and the landing can
// take it once. They live in "<run_dir>/tarnwell_signin/", a folder that only root reads,
// one file per id.

#include <ctime>
#include <string>

struct SigninState {
    std::string strUser;
    std::string strServiceType;
    // The SHA-1 of the web session id, as hex.
    std::string strSessionHash;
    time_t tExpires = 0;
};

// A user keeps at most this many live states; a new one past it drops the oldest.
inline constexpr size_t kSigninStatesPerUser = 32;

// The id for the user's sign-in to the service from that session: an unexpired, unused one
// made before, else a new one (128 random bits as hex). Expired ones are removed.
std::string Issue_Signin_State(const std::string& user, const std::string& sessionHash,
                               const std::string& serviceType);

// Takes the state `id` away for good and returns what it was made for; false when no such
// state is waiting (malformed, unknown, already taken), it has expired, or it was made for
// another service than `serviceType`. A state of another service stays waiting.
bool Claim_Signin_State(const std::string& id, const std::string& serviceType, SigninState& state);

#pragma once
// Every driver meets an access token that the service refuses before its recorded expiry
// (revoked, rotated, or expired early) the same way: the token is renewed once and the
// request sent again with it. Only a refusal of the renewed token, or a refused renewal, is
// left for the driver to report as AuthFailed; a connection is not stopped for a token that
// its refresh token could replace.

#include <functional>
#include <string>

#include "net/http_client.h"

class OAuth;

// Sends `attempt` (which builds a fresh request carrying `token`, performs it and returns
// it) with the connection's access token. When `refused` reads the reply as a refused token,
// renews the token (OAuth::RenewRefused) and sends once more. Returns the last reply,
// whatever it says, for the driver's own error reading.
HttpClient SendWithRenewal(OAuth& oauth,
                           const std::function<HttpClient(const std::string&)>& attempt,
                           const std::function<bool(HttpClient&)>& refused);

#pragma once
// The device-address manager's service: one request per connection on "navix_socket", signals
// of its tunnel children read from a signal descriptor, all on the main thread.

#include "base/json.h"
#include "navix/local_interfaces.h"

// The reply to one request; an entry it makes meets the host through `seams`. Raises only for a
// request without a string "act"; every other failure is carried in the reply ("success"
// false, "error_msg").
Json DispatchRequest(Json request, const NavixSeams& seams);

// Installed for SIGPIPE: a reply to a client that has gone fails its write instead of ending
// the process.
void signal_handler(int);

// The program: serves until SIGTERM or SIGINT, then ends every tunnel child. Returns the
// exit status.
int NavixManagerMain();

#pragma once
// The client of the user's device-address manager: starts it on demand and asks it where a
// device named by its Navix id can be reached. Each function acts for the named user, so the
// sync daemon (running as that user) and the web API (running as root) call it alike.

#include <string>

// What the manager hands out for a Navix id.
struct NavixAddress {
    // The base URL, without a trailing "/".
    std::string strUrl;
    // Whether TLS certificates are verified at that URL.
    bool bVerifySSL = true;
    // For an https address of the device itself, the public key its server must present
    // ("sha256//<base64>"); empty for the relay and the tunnel.
    std::string strPin;
};

// Makes sure that the user's manager runs; when it had to be started, waits (ten tries
// 100 ms apart) for its socket. Raises only when the user, the home folder or the lock cannot
// be had.
void StartNavixManager(std::string user);
// Whether the user's manager runs (start-stop-daemon's test on its pid file).
bool IsNavixManagerRunning(std::string user);
// Asks the manager for the id's address; `trustAnew` (a new sign-in) has it take the device's
// key anew where an authority vouches for it. A device that showed another key than the one
// recorded raises PeerKeyChanged; any other failure reply HttpException (code 0) with the
// manager's text; no reply within two minutes raises std::system_error 4 "read fd timeout".
NavixAddress Get_Navix_Url(std::string user, std::string navix, bool trustAnew = false);
// Asks the manager to probe the id's address again (and to search anew when it no longer
// answers). The reply is not examined.
void Check_Navix_Url(std::string user, std::string navix);

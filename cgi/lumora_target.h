#pragma once
// The target device of a sign-in to another device of the maker's line, as the web interface
// gives it: a direct address, or a Navix id the user's device-address manager resolves.

#include <string>

class LumoraAuth;

struct LumoraTarget {
    std::string strAddress;
    int iPort = 0;
    bool bHttps = false;
    bool bNavix = false;
    bool bVerifySSL = true;
};

// Reads "address", "port", "is_https", "is_navix" and "verify_ssl", in this order, and checks
// them before anything is asked or written: a missing one, or an address or port that could
// take the request elsewhere than the form shows, raises std::system_error 22 naming it.
LumoraTarget Read_Lumora_Target();

// Gives the credential the target. A Navix id that is this device's own (in any letter case),
// and "localhost" in any case, become "localhost"; a Navix target sets no port, https or
// certificate-check value.
void Apply_Lumora_Target(LumoraAuth& auth, const LumoraTarget& target);

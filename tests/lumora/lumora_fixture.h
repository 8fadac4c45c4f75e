#pragma once
// A device user with a home folder, a platform.json that this test may extend (web-server
// ports, extra trust anchors) and the path of a pending token file.

#include <string>

#include "lumora/lumora_auth.h"
#include "support/user_home.h"

class LumoraTest : public UserHome {
  protected:
    // platform.json with the user's home and `extra` members (",\"http_port\": 80", ...).
    void WritePlatform(const std::string& extra) {
        app.WritePlatformJson(R"({"home": {"users": {")" + strUser + R"(": ")" + strHome +
                              R"("}})" + extra + "}");
    }
    std::string TokenPath() const { return ConnectionsDir() + "/new_login.oauth"; }
};

// The nine keys the credential reads, as a signed-in direct connection writes them.
inline const char* kTokenFile =
    R"({"address": "10.0.0.5", "port": 8000, "navix": "", "is_https": false,)"
    R"( "account": "A", "task_id": "7", "client_id": "cid-secret-1", "hostname": "peer",)"
    R"( "service_type": "lumora", "verify_ssl": true})";

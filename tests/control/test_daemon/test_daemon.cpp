// A stand-in for the sync daemon in the control tests, started by start-stop-daemon as
// "<app>/bin/tarnwell <connection id>". It serves the control socket "sock" of its connection
// from "daemon_script.json" in the connection folder:
//   {"bind_delay_ms": 500,       wait before the socket exists
//    "silent": true,             read requests but never answer
//    "ignore_term": true,        survive SIGTERM
//    "replies": {"<act>": {...}}} the reply to each act; others get "unknow act <act>"
// Every request it reads is appended as one JSON line to "requests.log". A reply holding
// "no_task": true ends the daemon after it is sent, as the real one does.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/autofd.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/local_socket.h"
#include "config/connection_conf.h"
#include "platform/user_entry.h"

namespace {

Json ReadScript(const std::string& dir) {
    try {
        return Json::ParseFromFile(dir + "/daemon_script.json");
    } catch (const std::exception&) {
        return Json();
    }
}

Json ReplyFor(const Json& script, const std::string& act) {
    if (script.Has("replies") && script["replies"].Has(act)) return script["replies"][act];
    Json reply;
    reply.AddObject("success", Json(false));
    reply.AddObject("error_msg", Json("unknow act " + act));
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    UserEntry entry;
    if (Look_Up_User(getuid(), entry) != 0) return 2;
    const std::string dir = ConnectionConf::GetConnectionDir(entry.record.pw_name, atoi(argv[1]));
    const Json script = ReadScript(dir);
    if (script.Has("ignore_term") && script["ignore_term"].ToBoolean()) signal(SIGTERM, SIG_IGN);
    if (script.Has("bind_delay_ms")) ClockSleepMilliseconds(script["bind_delay_ms"].ToInt());
    const bool bSilent = script.Has("silent") && script["silent"].ToBoolean();

    AutoFD listening(BindLocalSocket(dir + "/sock"));
    for (;;) {
        AutoFD client;
        try {
            client.fd = AcceptLocalSocket(listening.fd, 1000);
        } catch (const std::exception&) {
            continue;
        }
        try {
            for (;;) {
                Json request = SocketReadJson(client.fd, -1);
                std::ofstream(dir + "/requests.log", std::ios::app)
                    << request.ToJsonString(false) << "\n";
                if (bSilent) continue;
                Json reply = ReplyFor(script, request["act"].ToString());
                SocketWriteJson(client.fd, reply);
                if (reply.Has("no_task") && reply["no_task"].ToBoolean()) return 0;
            }
        } catch (const std::exception&) {
            // The client closed its end.
        }
    }
}

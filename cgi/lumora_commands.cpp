/*
 * Each command takes the web user from the session, checks its parameters by raising on a bad one,
 * works on a LumoraAuth credential and prints one JSON reply as its last step. A sign-in builds a
 * fresh credential on the user's pending path, while the other two load an existing one by
 * connection id and refuse any other service. Nothing is caught here, so an exception leaves
 * before the reply is printed and the caller's failure reply stands alone on standard output.
 */
#include "cgi/lumora_commands.h"

#include <cerrno>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/throw.h"
#include "cgi/lumora_target.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "control/daemon_control.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"
#include "lumora/lumora_auth.h"
#include "net/oauth.h"
#include "platform/cgi.h"
#include "storage/file_system.h"

namespace {

constexpr int kStopTimeoutMs = 20000;

void Print_Success() {
    Json reply;
    reply.AddObject("success", Json(true));
    Print_Reply(reply);
}

// The connection's credential, which must be one of the device-to-device service. Id 0 is
// the pending sign-in.
std::unique_ptr<LumoraAuth> Lumora_Connection(const std::string& user, int connection_id) {
    std::unique_ptr<OAuth> oauth = GetOauthFromConnectionID(user, connection_id);
    if (oauth->Get_Service_Type() != LumoraAuth::kServiceType) {
        THROW_RUNTIME_ERROR("not support service type");
    }
    // The cast only borrows the pointer: when it fails, `oauth` still owns the object and frees it
    // as the exception leaves. Ownership moves only after the check.
    auto* lumora = dynamic_cast<LumoraAuth*>(oauth.get());
    if (!lumora) THROW_RUNTIME_ERROR("not support service type");
    oauth.release();
    return std::unique_ptr<LumoraAuth>(lumora);
}

}  // namespace

void Cgi_Lumora_Login() {
    const std::string user = Trevik_Cgi_Get_User();
    const LumoraTarget target = Read_Lumora_Target();
    const std::string account = Required_Param("account");
    const std::string password = Required_Param("password");
    const char* code = Trevik_Cgi_Get_Param("verifycode");
    // The verification code is optional. A null pointer must not reach std::string, so an absent
    // one becomes "".
    const std::string verifycode = code ? code : "";

    LumoraAuth auth(user, OAuth::Get_New_OAuth_Path(user));
    Apply_Lumora_Target(auth, target);
    auth.Login(account, password, verifycode);
    Print_Success();
}

void Cgi_Lumora_Reset_Connection_Info() {
    const std::string user = Trevik_Cgi_Get_User();
    // Id 0 is the pending sign-in, which has no daemon to restart.
    const int connection_id = Required_Integer_Param("connection_id");
    if (connection_id < 1) THROW_SYSTEM_ERROR_MSG(EINVAL, "connection_id");
    const LumoraTarget target = Read_Lumora_Target();

    std::unique_ptr<LumoraAuth> auth = Lumora_Connection(user, connection_id);
    Apply_Lumora_Target(*auth, target);
    // Building the driver reaches the new target with the connection's client id: a target
    // that does not answer, or does not know this device, leaves the token file as it was.
    std::unique_ptr<FileSystem> driver = GetRemoteFileSystem(auth.get(), "./", -1);
    // Stored before the restart: if stopping or starting the daemon raises, the new target is
    // already in the file though the client gets a failure.
    auth->save_auth_file();
    StopConnectionDaemon(user, connection_id, kStopTimeoutMs);
    StartConnectionDaemon(user, connection_id);
    Print_Success();
}

void Cgi_Lumora_Connection_Info() {
    const std::string user = Trevik_Cgi_Get_User();
    const int connection_id = Required_Integer_Param("connection_id");
    // Unlike the reset, 0 passes here, so the target of the pending sign-in can be shown too.
    if (connection_id < 0) THROW_SYSTEM_ERROR_MSG(EINVAL, "connection_id");

    std::unique_ptr<LumoraAuth> auth = Lumora_Connection(user, connection_id);
    auth->load_auth_file();
    const std::string navix = auth->GetNavix();
    Json reply;
    // A non-empty Navix id decides the form of the reply. Its port 0 and https true are fixed
    // fillers, not stored values: the id "localhost" is reported as address "localhost", port 0,
    // is_https true, is_navix true.
    if (navix.empty()) {
        reply.AddObject("address", Json(auth->GetAddress()));
        reply.AddObject("port", Json(auth->GetPort()));
        reply.AddObject("is_https", Json(auth->IsHttps()));
        reply.AddObject("is_navix", Json(false));
    } else {
        reply.AddObject("address", Json(navix));
        reply.AddObject("port", Json(0));
        reply.AddObject("is_https", Json(true));
        reply.AddObject("is_navix", Json(true));
    }
    reply.AddObject("account", Json(auth->GetAccount()));
    reply.AddObject("verify_ssl", Json(auth->IsVerifySSL()));
    reply.AddObject("success", Json(true));
    Print_Reply(reply);
}

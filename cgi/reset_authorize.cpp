// "reset_authorize": a new sign-in of the same account replaces an existing connection's
// token, and the connection's daemon starts again on it.

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/as_user.h"
#include "base/log.h"
#include "base/throw.h"
#include "cgi/replies.h"
#include "cgi/signin_commands.h"
#include "config/connection_conf.h"
#include "control/daemon_control.h"
#include "control/oauth_factory.h"
#include "platform/cgi.h"

namespace {

constexpr int kStopTimeoutMs = 20000;

// A mismatch is returned as a value, not raised, because the caller turns exceptions into the
// "waiting" status.
Json Mismatch(const char* message) {
    Json reply;
    reply.AddObject("success", Json(false));
    reply.AddObject("error_code", Json(5603));
    reply.AddObject("error_msg", Json(message));
    return reply;
}

// A token without a string id yields "", so two tokens that both lack one match, while "" against
// "123" does not.
std::string RootNamespace(OAuth& oauth) {
    const Json value = oauth.to_json();
    return value["root_namespace_id"].GetType() == Json::String
               ? value["root_namespace_id"].ToString()
               : "";
}

// The pending token becomes the connection's, renamed as the user inside the user's own
// folder.
void TakePendingToken(const std::string& user, int connection_id) {
    const std::string target =
        ConnectionConf::GetConnectionDir(user, connection_id) + "/login.oauth";
    const std::string pending = OAuth::Get_New_OAuth_Path(user);
    // Holds until the function returns, so the rename runs with the user's rights. It replaces an
    // existing token in one step, and the pending file is gone afterwards.
    AsUser asUser(user);
    if (rename(pending.c_str(), target.c_str()) != 0) {
        THROW_SYSTEM_ERROR_MSG(errno, "rename oauth failed");
    }
}

// The mismatch reply, or nothing once the token has been replaced and the daemon started.
std::optional<Json> Reauthorize(const std::string& user, int connection_id) {
    std::unique_ptr<OAuth> pending = GetOauthFromConnectionID(user, 0);
    std::unique_ptr<OAuth> current = GetOauthFromConnectionID(user, connection_id);
    // Both comparisons come before the daemon is touched, so a mismatch leaves the connection's
    // token and its running daemon as they were.
    if (pending->Get_Service_Type() != current->Get_Service_Type() ||
        pending->Get_Account_ID() != current->Get_Account_ID()) {
        return Mismatch("Account ID or service not match.");
    }
    if (current->Get_Service_Type() == "dropbox") {
        const std::string was = RootNamespace(*current);
        const std::string now = RootNamespace(*pending);
        LogPrintf("%s\n", was.c_str());
        LogPrintf("%s\n", now.c_str());
        if (was != now) return Mismatch("Root Namespace ID isn't match.");
    }
    // The daemon is stopped first, so the token is not exchanged under a running one, and it
    // starts only once the new token is in place.
    StopConnectionDaemon(user, connection_id, kStopTimeoutMs);
    TakePendingToken(user, connection_id);
    StartConnectionDaemon(user, connection_id);
    return std::nullopt;
}

}  // namespace

void Cgi_Reset_Authorize() {
    const std::string user = Trevik_Cgi_Get_User();
    int connection_id = 0;
    // Id 0 is refused because it names the pending sign-in, which would then be compared with
    // itself and match. This raises outside the try below, so a bad id gets a failure reply, not
    // "waiting".
    if (Trevik_Cgi_Get_Integer_Param("connection_id", &connection_id) != 0 || connection_id < 1) {
        THROW_SYSTEM_ERROR_MSG(EINVAL, "connection_id");
    }
    const char* status = "finish";
    try {
        if (std::optional<Json> mismatch = Reauthorize(user, connection_id)) {
            Print_Reply(*mismatch);
            return;
        }
    } catch (const std::exception&) {
        // Any std::exception from loading, stopping, renaming or starting ends here: the client
        // reads success true with "waiting", and the error's text is dropped.
        status = "waiting";
    }
    Json reply;
    reply.AddObject("status", Json(status));
    reply.AddObject("success", Json(true));
    Print_Reply(reply);
}

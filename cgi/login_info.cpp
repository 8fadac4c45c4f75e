// "get_login_info": the pending sign-in with a proposed connection setting, or one sign-in
// address per service whose state binds it to this web user, session and service.

#include <unistd.h>

#include <map>
#include <memory>

#include "base/as_user.h"
#include "base/log.h"
#include "base/throw.h"
#include "cgi/checks.h"
#include "cgi/params.h"
#include "cgi/replies.h"
#include "cgi/signin_commands.h"
#include "cgi/signin_states.h"
#include "config/connection_conf.h"
#include "control/import.h"
#include "control/oauth_factory.h"
#include "control/remote_file_system.h"
#include "control/service_types.h"
#include "net/service_settings.h"
#include "platform/cgi.h"
#include "yandex/yandex_errors.h"

namespace {

const std::map<std::string, std::string> kDisplayNames = {
    {"googledrive", "Google Drive"},
    {"onedrive", "OneDrive"},
    {"dropbox", "Dropbox"},
    {"lumora", "Lumora"},
    {"baidu", "Baidu"},
    {"yandex", "Yandex"},
};

// The services offered, in this order, each once this build has its row in the service-type
// table (which gives its credential class).
struct LoginService {
    const char* pType;
    bool bImport;
};

const LoginService kLoginServices[] = {
    {"googledrive", true}, {"onedrive", true}, {"dropbox", true},
    {"baidu", false},      {"yandex", true},
};

Json AccountInUse() {
    Json reply;
    reply.AddObject("success", Json(false));
    reply.AddObject("error_code", Json(5008));
    reply.AddObject("error_msg", Json("Account Exist."));
    return reply;
}

// The reply about the pending sign-in; raises when there is none that can be offered.
Json PendingReply(const std::string& user) {
    std::unique_ptr<OAuth> pending = GetOauthFromConnectionID(user, 0);
    const std::string type = pending->Get_Service_Type();
    // Building the driver asks for the account's kind, which Yandex Disk may refuse.
    if (type == "yandex") GetRemoteFileSystem(pending.get(), "./", -1);
    for (const ConnectionConf& connection : ConnectionConf::GetUserConnectionList(user)) {
        std::unique_ptr<OAuth> existing = GetOauthFromConnectionID(user, connection.iConnectionID);
        if (existing->Get_Service_Type() == type &&
            existing->Get_Account_ID() == pending->Get_Account_ID()) {
            LogPrintf("%d %s %s\n", connection.iConnectionID, pending->Get_Account_ID().c_str(),
                      existing->Get_Account_ID().c_str());
            return AccountInUse();
        }
    }
    ConnectionConf proposed;
    proposed.strConnectionName = kDisplayNames.at(type);
    Json status;
    status.AddObject("service_type", Json(type));
    status.AddObject("connection_setting", proposed.GetJson());
    Json reply;
    reply.AddObject("login_status", status);
    reply.AddObject("login", Json(true));
    reply.AddObject("success", Json(true));
    return reply;
}

// A pending Yandex sign-in of an account kind the service does not serve goes for good.
void DropPendingSignIn(const std::string& user) {
    try {
        GetOauthFromConnectionID(user, 0)->Revoke_Token();
    } catch (const std::exception&) {
        // The pending file goes all the same.
    }
    try {
        const std::string pending = OAuth::Get_New_OAuth_Path(user);
        AsUser asUser(user);
        unlink(pending.c_str());
    } catch (const std::exception&) {
        // An unknown user has no pending file to remove.
    }
}

Json SignInAddresses(const std::string& user) {
    const std::string session = GetSHA1(Required_Param("sid"));
    Json info;
    for (const LoginService& service : kLoginServices) {
        const ServiceTypeRow* row = FindServiceTypeRow(service.pType);
        // An address whose code the sign-in would refuse is not handed out.
        if (!row || !row->bLogin) continue;
        // Nor one of a service that this device has no client registration for: it could
        // not be built, and one unconfigured service must not cost the others their address.
        if (Service_Settings(service.pType)->strClientId.empty()) {
            LogPrintf("%s has no client registration in %s: not offered\n", service.pType,
                      Services_Settings_Path().c_str());
            continue;
        }
        std::unique_ptr<OAuth> oauth = row->MakeOauth(user, "");
        Json entry;
        if (service.bImport) entry.AddObject("import", Json(CheckImport(user, service.pType)));
        const std::string state = Issue_Signin_State(user, session, service.pType);
        entry.AddObject("login_url", Json(oauth->Get_Login_Url() + "&state=service_type%3D" +
                                          service.pType + "%26id%3D" + state));
        info.AddObject(service.pType, entry);
    }
    Json reply;
    reply.AddObject("login", Json(false));
    reply.AddObject("login_info", info);
    reply.AddObject("success", Json(true));
    return reply;
}

}  // namespace

void Cgi_Get_Login_Info() {
    const std::string user = Trevik_Cgi_Get_User();
    Json reply(nullptr);
    try {
        reply = PendingReply(user);
    } catch (const YandexAccountTypeError&) {
        DropPendingSignIn(user);
        throw;
    } catch (const std::exception&) {
        // No sign-in that can be offered: the addresses for a new one.
    }
    if (!reply) reply = SignInAddresses(user);
    Print_Reply(reply);
}
